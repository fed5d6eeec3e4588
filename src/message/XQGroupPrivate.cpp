#include "src/message/XQGroupPrivate.h"

#include <utility>

namespace tenvik {

XQGroupPrivate::~XQGroupPrivate() {
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  mProtocolSide.reset();
}

XQGroupPrivate::ProtocolSide* XQGroupPrivate::protocolSide() const {
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  return mProtocolSide.get();
}

void XQGroupPrivate::setProtocolSide(std::unique_ptr<ProtocolSide> side) {
  std::unique_ptr<ProtocolSide> old;
  {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    old = std::exchange(mProtocolSide, std::move(side));
  }
}

}  // namespace tenvik

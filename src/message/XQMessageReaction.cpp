#include "src/message/XQMessageReaction.h"

#include <algorithm>

namespace tenvik {

XQMessageReaction::XQMessageReaction(std::string reaction, uint16_t count,
                                     std::vector<std::string> userList, bool state)
    : mReaction(std::move(reaction)), mCount(count), mUserList(std::move(userList)), mState(state) {}

void XQMessageReaction::addSelf(const std::string& userName) {
  ++mCount;
  mUserList.push_back(userName);
  mState = true;
}

void XQMessageReaction::removeSelf(const std::string& userName) {
  if (mState) {
    mState = false;
    // A count the server gave as 0 beside the own flag stays 0 rather than wrapping to 65535.
    if (mCount > 0) --mCount;
  }
  auto it = std::find(mUserList.begin(), mUserList.end(), userName);
  if (it != mUserList.end()) {
    mUserList.erase(it);
  }
}

}  // namespace tenvik

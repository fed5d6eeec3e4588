// Payloads of group events: arbitrary bytes as the JSON text of an uploaded shared file, of a
// member-attribute change and of a details change applied to a group with settings.
// Nothing may crash; a shared-file record is made only with an id, a name, an owner and a time.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "src/group/XQGroupManager.h"

namespace tenvik::test {

class XQGroupManagerPeer {
 public:
  static bool applySpecificationChange(XQGroupManager& manager, const std::shared_ptr<XQGroup>& group,
                                       const std::string& text) {
    return manager.applySpecificationChange(group, text);
  }
};

}  // namespace tenvik::test

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::shared_ptr<tenvik::XQMucSharedFile> file = tenvik::XQGroupManager::sharedFileFromJsonString(text);
  if (file && (file->mFileId.empty() || file->mFileName.empty() || file->mFileOwner.empty() || file->mCreateTime == 0)) {
    std::abort();
  }
  std::string user;
  tenvik::XQGroupManager::convertEventInfoExtToMap(text, user);

  static tenvik::XQGroupManager manager(nullptr, nullptr, nullptr, nullptr);
  auto group = std::make_shared<tenvik::XQGroup>("g1");
  group->mucPrivate().setSetting(std::make_shared<tenvik::XQMucSetting>(2, 100, false, ""));
  tenvik::test::XQGroupManagerPeer::applySpecificationChange(manager, group, text);
  const int style = group->groupSetting()->mStyle;
  if (style < 0 || style > 3) std::abort();
  return 0;
}

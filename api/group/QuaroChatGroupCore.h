#pragma once
// What the public group model holds inside the library: the core group record and the core
// shared-file record, shared with the core's caches, and the conversions between the public
// values and the core's.
#include <memory>
#include <optional>

#include "quarochat/QuaroChatGroup.h"
#include "quarochat/QuaroChatGroupOptions.h"
#include "quarochat/QuaroChatGroupSharedFile.h"
#include "src/message/XQGroup.h"
#include "src/message/XQMucSetting.h"
#include "src/message/XQMucSharedFile.h"

namespace quarochat {

struct QuaroChatGroup::Core {
  std::shared_ptr<tenvik::XQGroup> impl;
};

struct QuaroChatGroupSharedFile::Core {
  std::shared_ptr<tenvik::XQMucSharedFile> ptr;
};

}  // namespace quarochat

namespace quaro {

// A new public group over |impl|, or null when |impl| is null.
std::shared_ptr<quarochat::QuaroChatGroup> groupWithCoreImpl(const std::shared_ptr<tenvik::XQGroup>& impl);
// A new public shared file over |ptr|, or null when |ptr| is null.
std::shared_ptr<quarochat::QuaroChatGroupSharedFile> fileWithSharedFilePtr(
    const std::shared_ptr<tenvik::XQMucSharedFile>& ptr);
// The core settings for creating a group with |options|: without options style 0, 200 members,
// invitations confirmed and no extension; otherwise the options' values, style and limit cut to
// 32 bits, unchecked.
tenvik::XQMucSetting translateGroupSetting(const std::optional<quarochat::QuaroChatGroupOptions>& options);
// The public options of the core |setting|, filled through the setters (a limit below 4 reads 3).
quarochat::QuaroChatGroupOptions groupOptionsOfSetting(const tenvik::XQMucSetting& setting);

}  // namespace quaro

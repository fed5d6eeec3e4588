// Small operations of the group manager that the handling of group events relies on: shared-file
// records of upload events, the per-field gate of details changes, the member count.
#include "foundation/XQJsonReader.h"
#include "foundation/XQLog.h"
#include "src/group/XQGroupManager.h"
#include "src/group/XQMucChangeTimes.h"

namespace tenvik {

// Builds shared-file records from JSON text, passes details changes through a time check, and sets
// a group's member count under the record's lock. The three work independently, and bad input ends
// in a null record or an unchanged count.
std::shared_ptr<XQMucSharedFile> XQGroupManager::sharedFileFromJsonString(const std::string& json) {
  XQJsonReader::Document document;
  if (!XQJsonReader::parse(json, document)) return nullptr;
  const rapidjson::Value* data = XQJsonReader::member(document.root(), "data");
  if (data == nullptr || !data->IsObject()) return nullptr;
  std::string fileId;
  std::string fileName;
  std::string owner;
  uint64_t created = 0;
  uint64_t size = 0;
  XQJsonReader::getString(*data, "file_id", fileId);
  XQJsonReader::getString(*data, "file_name", fileName);
  XQJsonReader::getString(*data, "file_owner", owner);
  XQJsonReader::getUint64(*data, "created", created);
  XQJsonReader::getUint64(*data, "file_size", size);
  // Size is not tested, so a file of 0 bytes still gets a record, while a creation time of 0 does
  // not.
  if (fileId.empty() || fileName.empty() || owner.empty() || created == 0) return nullptr;
  return std::make_shared<XQMucSharedFile>(fileId, fileName, owner, created, size);
}

// applySpecificationChange asks this once for each key it finds in the change text, passing time 0
// when the text has no "last_modified".
bool XQGroupManager::checkAndSaveSpecificationChangedTimestamp(const std::string& groupId, std::string field,
                                                               unsigned long long time) {
  return admitMucChangeTime<uint64_t>(mSpecificationChangeTimes, groupId, field, time);
}

void XQGroupManager::changeGroupMemberCount(std::shared_ptr<XQGroup> group, int count) {
  if (!group) return;
  // Zero is a valid count; -1 is logged and the old count stays.
  if (count < 0) {
    XQLog::error() << "params error,changeGroupMemberCount() count = " << count;
    return;
  }
  XQMucPrivate& record = group->mucPrivate();
  // The mutex is recursive, so a thread already holding this record's lock can call in without
  // deadlocking.
  std::lock_guard<std::recursive_mutex> lock(record.mMutex);
  record.mMembersCount = count;
}

}  // namespace tenvik

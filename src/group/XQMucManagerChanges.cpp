// The REST changes of a group's or room's attributes and of its member, mute, block and allow
// lists; each reply handler writes what the server confirmed into the record.
#include "foundation/XQLog.h"
#include "src/group/XQMucManager.h"
#include "src/group/XQMucManagerInternal.h"

namespace tenvik {


namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// The returned key serves twice: changeMucAttribute sends the new value under it, and
// processChangeAttributeResponse looks for the server's confirmation under the same name. Both
// callers must handle null, which stands for a type with no key here.
const char* attributeKey(XQMucManager::MucAttributeType type) {
  switch (type) {
    case XQMucManager::NAME:
      return "name";
    case XQMucManager::DESCRIPTION:
      return "description";
    case XQMucManager::EXTENSION:
      return "custom";
  }
  return nullptr;
}

// Takes |user| out of the admin set when an admin, else out of the member set.
void dropMember(XQMucPrivate* muc, const std::string& user) {
  // The two sets are exclusive here: an admin is taken out of the admin set only. The caller
  // counts one departure whichever branch ran, so the member count is not adjusted in this helper.
  if (muc->isAdmin(user)) {
    muc->removeAdmin(user);
  } else {
    muc->removeMember(user);
  }
}

}  // namespace

// Sends the new value in a PUT whose body has a single member, and leaves the record alone until
// the reply is read. For NAME and "Team" the body holds name = "Team", and the reply has to carry
// name = true inside its data object before mMucSubject changes.
void XQMucManager::changeMucAttribute(XQMucPrivate* muc, MucAttributeType type, const std::string& value,
                                      XQError& error, std::shared_ptr<XQRequestReport> report) {
  const char* key = attributeKey(type);
  // An unsupported type is refused before the record is looked at or a request is built, so
  // nothing is sent for it.
  if (key == nullptr) {
    error.setErrorCode(XQError::USER_ILLEGAL_ARGUMENT, "");
    return;
  }
  if (!checkMuc(muc, error)) return;
  RestCall call;
  call.path = getUrlAppendMultiResource(mucPath(muc, "?version=v3"));
  call.method = "PUT";
  call.timeout = mTimeouts.shortRequest;
  call.reportName = "changeAttribute";
  call.body[key] = XQAttributeValue(value);
  call.logLine = [type](long status) {
    return "changeMucAttribute:: type: " + std::to_string(type) + " retCode: " + std::to_string(status);
  };
  // The value is captured by copy because the reply confirms it only with a boolean; what ends up
  // in the record is the text that was sent, not text read back.
  call.reader = [this, muc, type, value](const std::string& response) {
    return processChangeAttributeResponse(muc, response, type, value);
  };
  run(call, error, std::move(report));
}

// Applies a confirmed attribute change. The key of the type must be present in the data object as
// the boolean true; a reply that does not parse, lacks data or holds false is logged, returns
// SERVER_UNKNOWN_ERROR and leaves the record as it was.
int XQMucManager::processChangeAttributeResponse(XQMucPrivate* muc, const std::string& response,
                                                 MucAttributeType type, const std::string& value) {
  XQJsonReader::Document document;
  const rapidjson::Value* data = nullptr;
  // The pointer stays null when parsing fails, so the one check below covers both a broken reply
  // and a missing data object. It points into the document, which therefore has to stay in scope
  // while data is used.
  if (XQJsonReader::parse(response, document)) data = mucrest::dataObject(document);
  const char* key = attributeKey(type);
  if (data == nullptr || key == nullptr || !mucrest::isTrue(*data, key)) {
    return mucrest::refuse("processChangeAttributeResponse", response);
  }
  // Taken only once the reply has been accepted, so parsing and logging do not hold up other users
  // of the record.
  Lock lock(muc->mMutex);
  switch (type) {
    case NAME:
      muc->mMucSubject = value;
      break;
    case DESCRIPTION:
      muc->mMucDescription = value;
      break;
    case EXTENSION:
      // A record without settings yet gets settings holding only the confirmed extension.
      if (muc->mMucSetting) {
        muc->mMucSetting->setExt(value);
      } else {
        muc->setSetting(std::make_shared<XQMucSetting>(0, 0, false, value));
      }
      break;
  }
  return XQError::EM_NO_ERROR;
}

// Appends the names to a path that already ends in its folder, separated by commas. With "/users/"
// and the names ann and bob the result is "/users/ann,bob". Each name is escaped by itself, so the
// separators are added as plain commas.
void XQMucManager::addUrlMemeberList(std::string& url, const std::vector<std::string>& members) {
  for (const std::string& member : members) url += XQStringUtil::urlPathSegment(member) + ",";
  // Removes the comma after the last name. An empty list adds nothing, so "/users/" still ends in
  // a slash and is left unchanged.
  if (!url.empty() && url.back() == ',') url.pop_back();
}

// Translates one list operation into a REST call: additions are POSTs with the names in the body,
// removals are DELETEs with the names in the path. The reason is used by ADD_MEMBERS alone, as the
// welcome text. The replies all go to processMucOccupantsResponse, which needs the operation to
// know which list to change.
void XQMucManager::mucProcessOccupants(XQMucPrivate* muc, const std::vector<std::string>& members,
                                       MucListOperationType operation, XQError& error,
                                       std::shared_ptr<XQRequestReport> report, const std::string& reason) {
  RestCall call;
  std::string suffix;
  switch (operation) {
    case ADD_MEMBERS:
      call.method = "POST";
      suffix = "/invite?version=v3";
      call.body["usernames"] = XQAttributeValue(members);
      call.body["welcome"] = XQAttributeValue(reason);
      call.reportName = "updateOccupants_addMembers";
      break;
    case REMOVE_MEMBERS:
      call.method = "DELETE";
      suffix = "/users/";
      // The names have to be appended before the query is added, since they belong to the path:
      // ann and bob give "/users/ann,bob?version=v3". The other DELETE cases build their suffix in
      // the same order.
      addUrlMemeberList(suffix, members);
      suffix += "?version=v3";
      call.reportName = "updateOccupants_removeMembers";
      break;
    case UNMUTE_MEMBERS:
      call.method = "DELETE";
      suffix = "/mute/";
      addUrlMemeberList(suffix, members);
      suffix += "?version=v3";
      call.reportName = "updateOccupants_removeMutes";
      break;
    case BLOCK_MEMBERS:
      call.method = "POST";
      suffix = "/blocks/users?version=v3";
      call.body["usernames"] = XQAttributeValue(members);
      call.reportName = "updateOccupants_addBans";
      break;
    case UNBLOCK_MEMBERS:
      call.method = "DELETE";
      suffix = "/blocks/users/";
      addUrlMemeberList(suffix, members);
      suffix += "?version=v3";
      call.reportName = "updateOccupants_removeBans";
      break;
    case REMOVE_WHITELIST:
      call.method = "DELETE";
      suffix = "/white/users/";
      addUrlMemeberList(suffix, members);
      suffix += "?version=v3";
      call.reportName = "updateOccupants_removeWhiteList";
      break;
    // MUTE_MEMBERS and ADD_WHITELIST also land here. They are sent by muteOccupants and
    // addWhiteList, which share only the reply reader with this method.
    default:
      error.setErrorCode(XQError::USER_ILLEGAL_ARGUMENT, "");
      return;
  }
  // The switch above fills only local values, so the record is first needed here, for its path. An
  // unsupported operation is thus reported as an illegal argument before the record is checked.
  if (!checkMuc(muc, error)) return;
  call.path = getUrlAppendMultiResource(mucPath(muc, suffix));
  call.timeout = mTimeouts.longRequest;
  call.logLine = [operation](long status) {
    return "mucProcessOccupants:: type: " + std::to_string(operation) + " retCode: " + std::to_string(status);
  };
  call.reader = [this, muc, operation](const std::string& response) {
    return processMucOccupantsResponse(muc, response, operation);
  };
  run(call, error, std::move(report));
}

// Separate from mucProcessOccupants because a mute also sends a duration. That duration is not
// kept locally: the reader stores the expire value the server returns for each user.
void XQMucManager::muteOccupants(XQMucPrivate* muc, const std::vector<std::string>& members, int64_t muteDuration,
                                 XQError& error, std::shared_ptr<XQRequestReport> report) {
  if (!checkMuc(muc, error)) return;
  RestCall call;
  call.path = getUrlAppendMultiResource(mucPath(muc, "/mute?version=v3"));
  call.method = "POST";
  call.timeout = mTimeouts.longRequest;
  call.reportName = "muteOccupants";
  call.body["usernames"] = XQAttributeValue(members);
  call.body["mute_duration"] = XQAttributeValue(static_cast<long long>(muteDuration));
  call.logLine = [](long status) { return "muteOccupants:: retCode: " + std::to_string(status); };
  call.reader = [this, muc](const std::string& response) {
    return processMucOccupantsResponse(muc, response, MUTE_MEMBERS);
  };
  run(call, error, std::move(report));
}

void XQMucManager::addWhiteList(XQMucPrivate* muc, const std::vector<std::string>& members, XQError& error,
                                std::shared_ptr<XQRequestReport> report) {
  if (!checkMuc(muc, error)) return;
  RestCall call;
  call.path = mucPath(muc, "/white/users?version=v3");
  call.method = "POST";
  call.timeout = mTimeouts.longRequest;
  call.reportName = "addWhiteList";
  call.body["usernames"] = XQAttributeValue(members);
  call.logLine = [](long status) { return "addWhiteList:: retCode: " + std::to_string(status); };
  call.reader = [this, muc](const std::string& response) {
    return processMucOccupantsResponse(muc, response, ADD_WHITELIST);
  };
  run(call, error, std::move(report));
}

// Applies a reply that holds one element per user. Elements are judged one by one, so a partial
// success counts as success: of three elements with one result false, two are applied and
// EM_NO_ERROR is returned. Only an unreadable reply or a missing or empty data array is refused.
int XQMucManager::processMucOccupantsResponse(XQMucPrivate* muc, const std::string& response,
                                              MucListOperationType operation) {
  XQJsonReader::Document document;
  const rapidjson::Value* data = nullptr;
  if (XQJsonReader::parse(response, document)) data = mucrest::dataArray(document);
  if (data == nullptr || data->Empty()) return mucrest::refuse("processMucOccupantsResponse", response);
  Lock lock(muc->mMutex);
  int added = 0;
  int removed = 0;
  for (const auto& element : data->GetArray()) {
    std::string user;
    // A user the server did not confirm, or an element without a user name, is passed over and
    // changes neither a list nor the counters.
    if (!mucrest::isTrue(element, "result") || !XQJsonReader::getString(element, "user", user)) continue;
    switch (operation) {
      case ADD_MEMBERS:
        // This break leaves only the switch. When invitations need confirming, an accepted
        // invitation is not yet a membership, so the user is neither added nor counted. A record
        // without settings is treated as needing no confirmation.
        if (muc->mMucSetting && muc->mMucSetting->mInviteNeedConfirm) break;
        muc->addMember(user);
        ++added;
        break;
      case REMOVE_MEMBERS:
        dropMember(muc, user);
        ++removed;
        break;
      case MUTE_MEMBERS: {
        uint64_t expire = 0;
        // An element without a readable expire adds no mute, because an entry is stored together
        // with its end.
        if (XQJsonReader::getUint64(element, "expire", expire)) muc->addMute({user, expire});
        break;
      }
      case UNMUTE_MEMBERS:
        muc->removeMute(user);
        break;
      case BLOCK_MEMBERS:
        muc->addBan(user);
        // Blocking also ends the membership, so the user leaves the admin or member set and counts
        // as removed. Unblocking below does not reverse this: it clears the ban and leaves the
        // count alone.
        dropMember(muc, user);
        ++removed;
        break;
      case UNBLOCK_MEMBERS:
        muc->removeBan(user);
        break;
      case ADD_WHITELIST:
        muc->addWhiteListMember(user);
        break;
      case REMOVE_WHITELIST:
        muc->removeWhiteList(user);
        break;
    }
  }
  // The difference is applied once, under the same lock as the list changes. The operation is
  // fixed for the whole reply, so at most one counter is non-zero: three confirmed additions give
  // +3, two confirmed blocks give -2.
  muc->mMembersCount += added - removed;
  return XQError::EM_NO_ERROR;
}

// Muting and unmuting everyone use the same path and differ in the method, POST here and DELETE in
// unmuteAllMembers. Neither presumes the outcome; both hand the reply to
// processMuteAllMembersResponse.
void XQMucManager::muteAllMembers(XQMucPrivate* muc, XQError& error, std::shared_ptr<XQRequestReport> report) {
  if (!checkMuc(muc, error)) return;
  RestCall call;
  call.path = mucPath(muc, "/ban?version=v3");
  call.method = "POST";
  call.timeout = mTimeouts.shortRequest;
  call.reportName = "muteAllMembers";
  call.logLine = [](long status) { return "muteAllMembers:: retCode: " + std::to_string(status); };
  call.reader = [this, muc](const std::string& response) { return processMuteAllMembersResponse(muc, response); };
  run(call, error, std::move(report));
}

void XQMucManager::unmuteAllMembers(XQMucPrivate* muc, XQError& error, std::shared_ptr<XQRequestReport> report) {
  if (!checkMuc(muc, error)) return;
  RestCall call;
  call.path = mucPath(muc, "/ban?version=v3");
  call.method = "DELETE";
  call.timeout = mTimeouts.shortRequest;
  call.reportName = "unmuteAllMembers";
  call.logLine = [](long status) { return "unmuteAllMembers:: retCode: " + std::to_string(status); };
  call.reader = [this, muc](const std::string& response) { return processMuteAllMembersResponse(muc, response); };
  run(call, error, std::move(report));
}

// Stores the state the server reports rather than the one requested, which is why one reader can
// serve both directions. A mute member that is missing or not a boolean refuses the reply and
// keeps the old state.
int XQMucManager::processMuteAllMembersResponse(XQMucPrivate* muc, const std::string& response) {
  XQJsonReader::Document document;
  const rapidjson::Value* data = nullptr;
  if (XQJsonReader::parse(response, document)) data = mucrest::dataObject(document);
  bool mute = false;
  if (data == nullptr || !mucrest::getBool(*data, "mute", mute)) {
    return mucrest::refuse("processMuteAllMembersResponse", response);
  }
  Lock lock(muc->mMutex);
  muc->mAllMembersMuted = mute;
  return XQError::EM_NO_ERROR;
}

}  // namespace tenvik

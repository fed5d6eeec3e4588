// The REST reads of one group or chat room: details, members, block list, mutes, allow
// list, and whether the current user is on the allow list or muted.
#include "foundation/XQLog.h"
#include "src/config/XQConfigManager.h"
#include "src/group/XQMucManager.h"
#include "src/group/XQMucManagerInternal.h"

namespace tenvik {


namespace {

// The string elements of the array |data|.
std::vector<std::string> stringsOf(const rapidjson::Value& data) {
  // data must be an array, since GetArray requires one; the callers check that first. Elements of
  // other types are skipped rather than failing the whole reply.
  std::vector<std::string> out;
  for (const auto& element : data.GetArray()) {
    if (element.IsString()) out.push_back(XQJsonReader::text(element));
  }
  return out;
}

// The "&pagenum=...&pagesize=..." query when both are above 0, else empty.
std::string pageQuery(int pageNum, int pageSize) {
  if (pageNum <= 0 || pageSize <= 0) return {};
  return "&pagenum=" + std::to_string(pageNum) + "&pagesize=" + std::to_string(pageSize);
}

}  // namespace

// Reads the details of one group or room and stores them in muc itself; the caller gets only the
// error. An unusable muc ends the call before a request is built.
void XQMucManager::fetchMucSpecification(XQMucPrivate* muc, XQError& error, std::shared_ptr<XQRequestReport> report) {
  if (!checkMuc(muc, error)) return;
  RestCall call;
  call.path = getUrlAppendMultiResource(mucPath(muc, "?version=v3"));
  call.timeout = mTimeouts.shortRequest;
  call.reportName = "fetchSpecification";
  call.logLine = mucrest::retCodeLine("fetchMucSpecification");
  call.reader = [this, muc](const std::string& response) {
    constexpr const char* kName = "processFetchOwnerAndAdminResponse";
    XQJsonReader::Document document;
    if (!XQJsonReader::parse(response, document)) return mucrest::refuse(kName, response);
    const rapidjson::Value* data = mucrest::dataArray(document);
    // The details come as an array of which only the first element is used, so it must be tested
    // for emptiness before index 0 is read.
    if (data == nullptr || data->Empty()) return mucrest::refuse(kName, response);
    const rapidjson::Value& first = (*data)[0];
    // The general fields are stored before the roles are looked at, so a reply refused further
    // down for its missing roles has already updated muc.
    if (!updateFromJsonObject(muc, first)) return mucrest::refuse(kName, response);
    const rapidjson::Value* roles = XQJsonReader::arrayMember(first, "roles");
    std::vector<std::string> admins;
    if (roles != nullptr) {
      for (const auto& element : roles->GetArray()) {
        std::string admin;
        // Role entries without an "admin" string are passed over; they do not make the reply fail.
        if (XQJsonReader::getString(element, "admin", admin)) admins.push_back(std::move(admin));
      }
    }
    // Replaces the whole admin list, so admins who lost the role disappear. With no "roles" array
    // the list becomes empty and the reply is refused on the next line.
    muc->setAdmins(std::move(admins));
    return roles != nullptr ? static_cast<int>(XQError::EM_NO_ERROR) : mucrest::refuse(kName, response);
  };
  run(call, error, std::move(report));
}

// Reads one page of members into both the caller's vector and muc. cursor works in both
// directions: it selects the page to ask for and then receives the cursor of the next one, empty
// at the end.
void XQMucManager::fetchMucMembersWithCursor(XQMucPrivate* muc, std::string& cursor, int pageSize,
                                             std::vector<std::string>& members, XQError& error,
                                             std::shared_ptr<XQRequestReport> report) {
  if (!checkMuc(muc, error)) return;
  RestCall call;
  call.path = getUrlAppendMultiResource(mucPath(muc, "/users?version=v3"));
  // A limit of 50 with an empty cursor sends only "&limit=50". Without a page size the cursor is
  // not sent either.
  if (pageSize > 0) {
    call.path += "&limit=" + std::to_string(pageSize);
    if (!cursor.empty()) call.path += "&cursor=" + XQStringUtil::urlEncode(cursor);
  }
  // Must be settled before the request, because the reader overwrites cursor. It is true only for
  // a paged read from the start, and it decides whether the members in muc are replaced or
  // extended.
  const bool firstPage = pageSize > 0 && cursor.empty();
  call.timeout = mTimeouts.longRequest;
  call.reportName = "fetchMembersWithCursor";
  call.logLine = mucrest::retCodeLine("fetchMucMembersWithCursor");
  call.reader = [muc, firstPage, &cursor, &members](const std::string& response) {
    XQJsonReader::Document document;
    const rapidjson::Value* data = nullptr;
    // Takes "data" of any type: one that is not an array adds no members but still succeeds, and
    // the cursor is read all the same. Only a missing "data" is refused.
    if (XQJsonReader::parse(response, document)) data = XQJsonReader::member(document.root(), "data");
    if (data == nullptr) return mucrest::refuse("processFetchCursorMembersResponse", response);
    if (data->IsArray()) {
      for (std::string& member : stringsOf(*data)) members.push_back(std::move(member));
      if (firstPage) {
        // Hands over a copy, since members is also the caller's result. It holds whatever the
        // caller had in it before plus this page, so start the first page with an empty vector.
        muc->setMembers(std::vector<std::string>(members));
      } else {
        muc->addMembers(members);
      }
    }
    if (!XQJsonReader::getString(document.root(), "cursor", cursor)) cursor.clear();
    return static_cast<int>(XQError::EM_NO_ERROR);
  };
  run(call, error, std::move(report));
}

// Reads a page of the block list, appends it to bans and mirrors it in muc. Reading page 1 first
// and the others after it gives muc the complete list.
void XQMucManager::fetchMucBans(XQMucPrivate* muc, int pageNum, int pageSize, std::vector<std::string>& bans,
                                XQError& error, std::shared_ptr<XQRequestReport> report) {
  if (!checkMuc(muc, error)) return;
  RestCall call;
  call.path = getUrlAppendMultiResource(mucPath(muc, "/blocks/users?version=v3")) + pageQuery(pageNum, pageSize);
  call.timeout = mTimeouts.longRequest;
  call.reportName = "fetchBans";
  call.logLine = mucrest::retCodeLine("fetchMucBans");
  call.reader = [muc, pageNum, &bans](const std::string& response) {
    XQJsonReader::Document document;
    const rapidjson::Value* data = nullptr;
    if (XQJsonReader::parse(response, document)) data = mucrest::dataArray(document);
    if (data == nullptr) return mucrest::refuse("processFetchBansResponse", response);
    for (std::string& user : stringsOf(*data)) bans.push_back(std::move(user));
    // Pages below 2 count as the first: page 0 or 1 replaces the block list in muc, and page 2
    // adds to it. Starting at page 2 would therefore keep old entries.
    if (pageNum < 2) {
      muc->setBans(std::vector<std::string>(bans));
    } else {
      muc->addBans(bans);
    }
    return static_cast<int>(XQError::EM_NO_ERROR);
  };
  run(call, error, std::move(report));
}

// Reads a page of mutes as pairs of user and expiry, with the same replace or extend rule by page
// number as the block list.
void XQMucManager::fetchMucMutes(XQMucPrivate* muc, int pageNum, int pageSize,
                                 std::vector<std::pair<std::string, int64_t>>& mutes, XQError& error,
                                 std::shared_ptr<XQRequestReport> report) {
  if (!checkMuc(muc, error)) return;
  RestCall call;
  call.path = getUrlAppendMultiResource(mucPath(muc, "/mute?version=v3")) + pageQuery(pageNum, pageSize);
  call.timeout = mTimeouts.longRequest;
  call.reportName = "fetchMutes";
  call.logLine = mucrest::retCodeLine("fetchMucMutes");
  call.reader = [muc, pageNum, &mutes](const std::string& response) {
    XQJsonReader::Document document;
    const rapidjson::Value* data = nullptr;
    if (XQJsonReader::parse(response, document)) data = mucrest::dataArray(document);
    if (data == nullptr) return mucrest::refuse("processFetchMutesResponse", response);
    for (const auto& element : data->GetArray()) {
      std::string user;
      int64_t expire = 0;
      // An entry needs a user and an expiry of 0 or more. One with expire -1, or with either field
      // missing, is skipped while the rest of the page is kept.
      if (XQJsonReader::getString(element, "user", user) && XQJsonReader::getInt64(element, "expire", expire) &&
          expire >= 0) {
        mutes.emplace_back(std::move(user), expire);
      }
    }
    if (pageNum < 2) {
      muc->setMutes(std::vector<std::pair<std::string, int64_t>>(mutes));
    } else {
      muc->addMutes(mutes);
    }
    return static_cast<int>(XQError::EM_NO_ERROR);
  };
  run(call, error, std::move(report));
}

// Reads the whole allow list in one request, without paging.
void XQMucManager::fetchMucWhiteList(XQMucPrivate* muc, std::vector<std::string>& whiteList, XQError& error,
                                     std::shared_ptr<XQRequestReport> report) {
  if (!checkMuc(muc, error)) return;
  RestCall call;
  call.path = mucPath(muc, "/white/users?version=v3");
  call.timeout = mTimeouts.longRequest;
  call.reportName = "fetchWhiteList";
  call.logLine = mucrest::retCodeLine("fetchMucWhiteList");
  call.reader = [muc, &whiteList](const std::string& response) {
    XQJsonReader::Document document;
    const rapidjson::Value* data = nullptr;
    if (XQJsonReader::parse(response, document)) data = mucrest::dataArray(document);
    if (data == nullptr) return mucrest::refuse("processFetchWhiteListResponse", response);
    for (std::string& user : stringsOf(*data)) whiteList.push_back(std::move(user));
    // The names are added to those muc already has, not put in their place, so this read does not
    // drop a user who has left the list.
    muc->addWhitelistMembers(whiteList);
    return static_cast<int>(XQError::EM_NO_ERROR);
  };
  run(call, error, std::move(report));
}

// Asks whether the current user is on the allow list; the user is part of the path, and the answer
// goes into result.
void XQMucManager::fetchMucIsMemberInWhiteList(XQMucPrivate* muc, bool& result, XQError& error,
                                               std::shared_ptr<XQRequestReport> report) {
  if (!checkMuc(muc, error)) return;
  RestCall call;
  call.path = mucPath(muc, "/white/users/" + XQStringUtil::urlPathSegment(currentUser()) + "?version=v3");
  call.timeout = mTimeouts.shortRequest;
  call.reportName = "fetchIsMemberInWhiteList";
  call.logLine = mucrest::retCodeLine("fetchMucIsMemberInWhiteList");
  call.reader = [&result](const std::string& response) {
    XQJsonReader::Document document;
    const rapidjson::Value* data = nullptr;
    if (XQJsonReader::parse(response, document)) data = mucrest::dataObject(document);
    if (data == nullptr) return mucrest::refuse("processFetchIsMemberInWhiteListResponse", response);
    // The outcome of getBool is not looked at, so a data object without a usable "white" still
    // ends as a success. Give result a definite value before the call.
    mucrest::getBool(*data, "white", result);
    return static_cast<int>(XQError::EM_NO_ERROR);
  };
  run(call, error, std::move(report));
}

// Asks whether the current user is muted. Its path is the only one among these reads with "/sdk"
// in front of the group path.
void XQMucManager::fetchMucIsMemberInMuteList(XQMucPrivate* muc, bool& result, XQError& error,
                                              std::shared_ptr<XQRequestReport> report) {
  if (!checkMuc(muc, error)) return;
  RestCall call;
  call.path = "/sdk" + mucPath(muc, "/mute/" + XQStringUtil::urlPathSegment(currentUser()) + "?version=v3");
  call.timeout = mTimeouts.shortRequest;
  call.reportName = "fetchIsMemberInMuteList";
  call.logLine = mucrest::retCodeLine("fetchMucIsMemberInMuteList");
  call.reader = [&result](const std::string& response) {
    XQJsonReader::Document document;
    // Here "data" is itself the boolean, not an object around it, and a reply without it is
    // refused.
    if (!XQJsonReader::parse(response, document) || !mucrest::getBool(document.root(), "data", result)) {
      return mucrest::refuse("processFetchIsMemberInMuteListResponse", response);
    }
    return static_cast<int>(XQError::EM_NO_ERROR);
  };
  run(call, error, std::move(report));
}

}  // namespace tenvik

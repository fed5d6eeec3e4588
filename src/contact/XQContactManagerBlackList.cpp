// The block list: the cache, the stored rows and the server's list, with blocking and unblocking
// over REST.
#include <algorithm>
#include <chrono>

#include "foundation/XQJsonReader.h"
#include "foundation/XQLog.h"
#include "foundation/XQStringUtil.h"
#include "foundation/XQTimeUtil.h"
#include "src/config/XQLoginUserCheck.h"
#include "src/contact/XQContactManager.h"
#include "src/contact/XQContactManagerRestCall.h"
#include "src/contact/XQJsonUtils.h"

namespace tenvik {
namespace {

using Clock = std::chrono::steady_clock;

// A 404 of block or unblock: 204 when the reply's "exception" names a missing user, else 303
// with |description|.
bool notFound(long status, const std::string& response, const std::string& description, XQError& error) {
  // Any other status returns false with the error untouched, so the caller knows it was not
  // handled here.
  if (status != 404) return false;
  // A substring match, so a qualified exception name that ends in this class name counts too.
  if (XQJsonUtils::getErrorException(response).find("UserNotFoundException") != std::string::npos) {
    error.setErrorCode(XQError::USER_NOT_FOUND, "");
  } else {
    error.setErrorCode(XQError::SERVER_UNKNOWN_ERROR, description);
  }
  return true;
}

}  // namespace

// Appends to |names| without clearing it, so the caller passes an empty list. The error is set on
// each path. A reply {"data":["a","",7,"b"]} gives a and b.
void XQContactManager::readBlockListReply(const std::string& response, std::vector<std::string>& names,
                                          XQError& error) {
  XQJsonReader::Document document;
  const rapidjson::Value* data = nullptr;
  // The order of the tests matters: |data| is assigned only after a successful parse, and
  // IsArray() is reached only when the member was found.
  if (!XQJsonReader::parse(response, document) || !(data = XQJsonReader::member(document.root(), "data")) ||
      !data->IsArray()) {
    error.setErrorCode(XQError::SERVER_UNKNOWN_ERROR, "");
    return;
  }
  // Set before the entries are read, so an empty array is a success with an empty list, not a
  // failure.
  error.setErrorCode(XQError::EM_NO_ERROR, "");
  for (const auto& entry : data->GetArray()) {
    if (entry.IsString() && entry.GetStringLength() > 0) names.push_back(XQJsonReader::text(entry));
  }
}

std::vector<std::string> XQContactManager::blacklist(XQError& error) {
  XQLog::debug() << "blacklist()";
  if (!loggedIn()) {
    error.setErrorCode(XQError::USER_NOT_LOGIN, "");
    return {};
  }
  // Until something has marked the cache loaded, the answer comes from the store, and that read
  // fills the cache for later calls. Success leaves |error| as the caller passed it.
  if (!mBlackListLoaded) return getBlackListFromDB(error);
  return mBlackList.copy();
}

std::vector<std::string> XQContactManager::getBlackListFromDB(XQError& error) {
  XQLog::debug() << "getBlackListFromDB()";
  if (!loggedIn()) {
    error.setErrorCode(XQError::USER_NOT_LOGIN, "");
    return {};
  }
  mBlackListLoaded.exchange(true);
  const std::vector<std::string> stored = mDatabase->getBlackList();
  // Clearing and refilling share one runLocked call, so that other work run under the same lock
  // finds either the old list or the new one, not a part of it.
  mBlackList.runLocked([&] {
    mBlackList.clear();
    for (const std::string& name : stored) mBlackList.XQVector<std::string>::push_back(name);
  });
  return mBlackList.copy();
}

// Needs only a login, not the live connection that handleError waits for in the two changing
// operations. The list is returned only after the guarded write below went through.
std::vector<std::string> XQContactManager::getBlackListFromServer(XQError& error) {
  XQLog::debug() << "getBlackListFromServer()";
  error.setErrorCode(XQError::EM_NO_ERROR, "");
  const auto start = Clock::now();
  auto report = std::make_shared<XQRequestReport>(XQReportEvent::ROSTER_BLACKLIST);
  if (!loggedIn()) {
    error.setErrorCode(XQError::USER_NOT_LOGIN, "");
    report->reportOperationInfo(XQTimeUtil::millisecondsSince(start), error.mErrorCode, error.mDescription);
    return {};
  }
  // Taken before the request, so that the later write is checked against the login that asked, not
  // one that began while the reply was under way.
  const XQLoginUserCheck login(mConfigManager);
  std::vector<std::string> names;
  RestCall call;
  call.path = ownUserPath() + "/blocks/users";
  call.jsonHeaders = false;
  call.stepName = "Roster_GetBlackList";
  call.failurePrefix = "getBlackListFromServer ret: ";
  // Only fills the local list. Store and cache wait until the whole call is known to have
  // succeeded, while block and unblock write from inside their onSuccess.
  call.onSuccess = [&](const std::string& response, XQError& e) {
    XQLog::debug() << "getBlackListFromServer response: " << response;
    readBlockListReply(response, names, e);
  };
  runRestCall(call, error, report);
  // Leaving here keeps the stored list and the cache after a failed request or an unreadable
  // reply.
  if (error.mErrorCode != XQError::EM_NO_ERROR) {
    report->reportOperationInfo(XQTimeUtil::millisecondsSince(start), error.mErrorCode, error.mDescription);
    return {};
  }

  // The stored list is emptied and refilled in one transaction: a list the store refuses (a full
  // disk) leaves the stored one and the cache as they were, and the caller hears of it. Without an
  // open store (one that could not open at login) the list is only cached. A login that ended
  // while the answer was read gets neither.
  login.writeIfCurrent(mLoginEndMutex, error, call.stepName, [&] {
    if (!mDatabase->replaceBlackList(names) && mDatabase->isOpen()) {
      const std::string description = XQDatabase::refusedWriteText("block list");
      XQLog::error() << "getBlackListFromServer: " << description;
      error.setErrorCode(XQError::DATABASE_ERROR, description);
      // Leaves only the lambda, so the operation is still reported below, with the database error.
      return;
    }
    // Also reached when no store is open; from here on blacklist() answers from the cache and does
    // not go to the store.
    mBlackListLoaded.exchange(true);
    mBlackList.runLocked([&] {
      mBlackList.clear();
      for (const std::string& name : names) mBlackList.XQVector<std::string>::push_back(name);
    });
  });
  // Reported after the write, so that the report carries an error the write has set and not just
  // the outcome of the request.
  report->reportOperationInfo(XQTimeUtil::millisecondsSince(start), error.mErrorCode, error.mDescription);
  if (error.mErrorCode != XQError::EM_NO_ERROR) return {};
  return names;
}

void XQContactManager::saveBlackList(const std::vector<std::string>& users, XQError& error) {
  XQLog::debug() << "saveBlackList()";
  const auto start = Clock::now();
  auto report = std::make_shared<XQRequestReport>(XQReportEvent::ROSTER_BAN);
  if (!handleError(error, report)) {
    report->reportOperationInfo(XQTimeUtil::millisecondsSince(start), error.mErrorCode, error.mDescription);
    return;
  }
  // Tested after the connection, so an empty list passed while logged out gives the login error,
  // not the invalid name.
  if (users.empty()) {
    error.setErrorCode(XQError::INVALID_USER_NAME, "");
    report->reportOperationInfo(XQTimeUtil::millisecondsSince(start), error.mErrorCode, error.mDescription);
    return;
  }
  const XQLoginUserCheck login(mConfigManager);
  RestCall call;
  call.path = "/sdk/user/" + XQStringUtil::urlPathSegment(ownUser()) + "/blocks";
  call.withResource = true;
  call.method = "POST";
  // The names go out as given, empty strings included; onSuccess filters those out for the local
  // copy.
  call.body.insert_or_assign("usernames", XQAttributeValue(users));
  call.stepName = "Roster_SaveBlackList";
  call.failurePrefix = "saveBlackList() ret: ";
  // A 400 is told apart by the wording of its description alone: with the quoted phrase it is the
  // service limit, otherwise an unknown server error. What neither this nor notFound takes returns
  // false.
  call.onStatus = [](long status, const std::string& response, const std::string& description, XQError& e) {
    if (status == 400) {
      const bool limit = description.find("almost reached or been greater than the upper range") != std::string::npos;
      e.setErrorCode(limit ? XQError::EXCEED_SERVICE_LIMIT : XQError::SERVER_UNKNOWN_ERROR, description);
      return true;
    }
    return notFound(status, response, description, e);
  };
  call.onSuccess = [&](const std::string& response, XQError& e) {
    XQLog::debug() << "saveBlackList() response: " << response;
    // A 2xx status alone does not count as a block: without "data" in the reply, nothing is
    // written locally.
    if (!XQJsonUtils::hasMember(response, "data")) {
      e.setErrorCode(XQError::SERVER_UNKNOWN_ERROR, "");
      return;
    }
    std::vector<std::string> names;
    for (const std::string& name : users) {
      if (!name.empty()) names.push_back(name);
    }
    // The server blocked them, but a block the store refused (a full disk) would be gone at the
    // next login: it is reported, and neither the stored list nor the cache takes any of them.
    // A logout since the request leaves the next login's list alone.
    login.writeIfCurrent(mLoginEndMutex, e, call.stepName, [&] {
      // Unlike the download, this makes no exception for a store that is not open: each false
      // result is an error.
      if (!mDatabase->addToBlackList(names)) {
        e.setErrorCode(XQError::DATABASE_ERROR, XQDatabase::refusedWriteText("block list (blocked on the server)"));
        return;
      }
      // The loaded flag stays as it is. If the cache was not loaded yet, the next blacklist()
      // rebuilds it from the store, which already holds these names.
      for (const std::string& name : names) mBlackList.push_back(name);
    });
  };
  runRestCall(call, error, report);
  // Closes the report with the final outcome; the single attempts were recorded in it by
  // runRestCall.
  report->reportOperationInfo(XQTimeUtil::millisecondsSince(start), error.mErrorCode, error.mDescription);
}

void XQContactManager::addToBlackList(std::string user, bool, XQError& error) {
  XQLog::debug() << "single addToBlackList(): " << user;
  // The checks, the report and the local write all happen in there, so none is repeated here.
  saveBlackList(std::vector<std::string>{user}, error);
}

void XQContactManager::removeFromBlackList(std::string user, XQError& error) {
  XQLog::debug() << "removeFromBlackList(): " << user;
  const auto start = Clock::now();
  auto report = std::make_shared<XQRequestReport>(XQReportEvent::ROSTER_ALLOW);
  if (!handleError(error, report)) {
    report->reportOperationInfo(XQTimeUtil::millisecondsSince(start), error.mErrorCode, error.mDescription);
    return;
  }
  // The name is the last segment of the path, so an empty one would leave a URL ending in
  // "/blocks/" that names no user.
  if (user.empty()) {
    error.setErrorCode(XQError::INVALID_USER_NAME, "");
    report->reportOperationInfo(XQTimeUtil::millisecondsSince(start), error.mErrorCode, error.mDescription);
    return;
  }
  const XQLoginUserCheck login(mConfigManager);
  RestCall call;
  // Both names are escaped separately, so a slash inside a name cannot split it into two path
  // segments.
  call.path = "/sdk/user/" + XQStringUtil::urlPathSegment(ownUser()) + "/blocks/" + XQStringUtil::urlPathSegment(user);
  call.withResource = true;
  call.method = "DELETE";
  call.stepName = "Roster_RemoveFromBlackList";
  call.failurePrefix = "removeFromBlackList() ret: ";
  // A 404 is the one status read here; there is no limit case as there is for blocking.
  call.onStatus = [](long status, const std::string& response, const std::string& description, XQError& e) {
    return notFound(status, response, description, e);
  };
  call.onSuccess = [&](const std::string& response, XQError& e) {
    XQLog::debug() << "removeFromBlackList() response: " << response;
    // An unblock is confirmed by "entities", where a block is confirmed by "data".
    if (!XQJsonUtils::hasMember(response, "entities")) {
      e.setErrorCode(XQError::SERVER_UNKNOWN_ERROR, "");
      return;
    }
    // As for a block: an unblock the store refused is reported and leaves the list as it was.
    login.writeIfCurrent(mLoginEndMutex, e, call.stepName, [&] {
      if (!mDatabase->removeFromBlackList(user)) {
        e.setErrorCode(XQError::DATABASE_ERROR, XQDatabase::refusedWriteText("block list (unblocked on the server)"));
        return;
      }
      // std::remove moves the kept names forward and erase cuts the tail: removing a from [a, b,
      // a, c] leaves [b, c], and an absent name changes nothing. Both run under one lock because a
      // change in between would invalidate the iterators.
      mBlackList.runLocked(
          [&] { mBlackList.erase(std::remove(mBlackList.begin(), mBlackList.end(), user), mBlackList.end()); });
    });
  };
  runRestCall(call, error, report);
  report->reportOperationInfo(XQTimeUtil::millisecondsSince(start), error.mErrorCode, error.mDescription);
}

}  // namespace tenvik

// Friend invitations and removal: the four REST operations that change a friendship on the
// server. None of them touches the contact list; the roster events that follow do.
#include <chrono>

#include "foundation/XQJsonReader.h"
#include "foundation/XQLog.h"
#include "foundation/XQStringUtil.h"
#include "foundation/XQTimeUtil.h"
#include "src/contact/XQContactManager.h"
#include "src/contact/XQContactManagerRestCall.h"
#include "src/contact/XQJsonUtils.h"

namespace tenvik {
namespace {

using Clock = std::chrono::steady_clock;

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// A 404: 204 when the reply's "exception" names a missing user, else 303 with |description|.
void notFound(const std::string& response, const std::string& description, XQError& error) {
  // The text is searched for the name rather than compared whole, so a longer exception string
  // containing it still gives USER_NOT_FOUND. A reply that does not parse yields an empty
  // exception and takes the other branch.
  if (contains(XQJsonUtils::getErrorException(response), "UserNotFoundException")) {
    error.setErrorCode(XQError::USER_NOT_FOUND, "");
  } else {
    error.setErrorCode(XQError::SERVER_UNKNOWN_ERROR, description);
  }
}

// Selects how invitationRequest reads replies and statuses; it is derived there from the report
// type, so a new operation needs both a report type and a mapping.
enum class Kind { Invite, Delete, Accept, Decline };

}  // namespace

// Looks for the invited user in the array "applyContacts" inside "data". Anything else in a 2xx
// reply, such as unparsable text, a missing array or a list without the user, counts as not
// confirmed, and the invitation then ends with SERVER_UNKNOWN_ERROR.
bool XQContactManager::invitationConfirmed(const std::string& response, const std::string& loweredUser) {
  XQJsonReader::Document document;
  if (!XQJsonReader::parse(response, document)) return false;
  const rapidjson::Value* data = XQJsonReader::member(document.root(), "data");
  const rapidjson::Value* applied = data && data->IsObject() ? XQJsonReader::member(*data, "applyContacts") : nullptr;
  if (!applied || !applied->IsArray()) return false;
  for (const auto& entry : applied->GetArray()) {
    // The comparison is exact and only the caller's side is lowercased: inviting "Bob" looks for
    // "bob", which an entry "Bob" would not match. Non-string entries are skipped.
    if (entry.IsString() && XQJsonReader::text(entry) == loweredUser) return true;
  }
  return false;
}

void XQContactManager::inviteContact(const std::string& user, const std::string& reason, XQError& error) {
  if (user.empty()) {
    error.setErrorCode(XQError::INVALID_USER_NAME, "");
    return;
  }
  XQMap<std::string, XQAttributeValue> body;
  body.insert_or_assign("usernames", XQAttributeValue(std::vector<std::string>{user}));
  body.insert_or_assign("reason", XQAttributeValue(reason));
  // The empty method together with a body makes this a POST; the user travels in the body, so the
  // path needs no escaping.
  invitationRequest(user, "/contacts/apply", "", body, "Roster_Invite_Contact", XQReportEvent::ROSTER_ADD, true,
                    error);
}

void XQContactManager::deleteContact(const std::string& user, XQError& error, bool keepConversation) {
  if (user.empty()) {
    error.setErrorCode(XQError::INVALID_USER_NAME, "");
    return;
  }
  // The name becomes part of the path, so it is encoded as one segment; a slash in it must not
  // split the path.
  invitationRequest(user, "/contacts/users/" + XQStringUtil::urlPathSegment(user), "DELETE", XQMap<std::string, XQAttributeValue>(),
                    "Roster_Delete_Contact", XQReportEvent::ROSTER_REMOVE, false, error);
  // The server removed the contact either way; a conversation the store refuses to remove (a full
  // disk) is still there with its messages, so the caller hears of it.
  if (error.mErrorCode == XQError::EM_NO_ERROR && !keepConversation && mChatManager &&
      !mChatManager->removeStoredConversation(user, true, false)) {
    XQLog::error() << "deleteContact: the conversation with " << user << " was not removed";
    error.setErrorCode(XQError::DATABASE_ERROR,
                       XQDatabase::refusedWriteText("conversation (the contact was removed on the server)"));
  }
}

void XQContactManager::acceptInvitation(const std::string& user, XQError& error) {
  if (user.empty()) {
    error.setErrorCode(XQError::INVALID_USER_NAME, "");
    return;
  }
  invitationRequest(user, "/contacts/accept/users/" + XQStringUtil::urlPathSegment(user), "POST", XQMap<std::string, XQAttributeValue>(),
                    "Roster_Accept_Invitation", XQReportEvent::ROSTER_ACCEPT, false, error);
}

void XQContactManager::declineInvitation(const std::string& user, XQError& error) {
  if (user.empty()) {
    error.setErrorCode(XQError::INVALID_USER_NAME, "");
    return;
  }
  invitationRequest(user, "/contacts/decline/users/" + XQStringUtil::urlPathSegment(user), "POST", XQMap<std::string, XQAttributeValue>(),
                    "Roster_Decline_Invitation", XQReportEvent::ROSTER_DECLINE, false, error);
}

// Common frame of the four operations: check, request, reply mapping, report. |type| decides the
// error mapping as well as the report, so it must agree with |path| and |method|.
void XQContactManager::invitationRequest(const std::string& user, const std::string& path, const std::string& method,
                                         const XQMap<std::string, XQAttributeValue>& body,
                                         const std::string& stepName, XQReportEvent::OperationType type,
                                         bool isInvite, XQError& error) {
  const auto start = Clock::now();
  auto report = std::make_shared<XQRequestReport>(type);
  // A failed check ends the operation before any request, but its error is still reported.
  if (!handleError(error, report)) {
    report->reportOperationInfo(XQTimeUtil::millisecondsSince(start), error.mErrorCode, error.mDescription);
    return;
  }
  // Used for the self check and for finding the user in the reply; the request itself carries the
  // name as the caller wrote it.
  const std::string lowered = XQStringUtil::lowercaseString(user);
  if (isInvite && lowered == ownUser()) {
    // Inviting oneself is refused before any request; the report is dropped unsent.
    error.setErrorCode(XQError::INVALID_USER_NAME, "");
    return;
  }
  // Invite is the default, so a report type not listed below would be handled as an invitation.
  Kind kind = Kind::Invite;
  if (type == XQReportEvent::ROSTER_REMOVE) kind = Kind::Delete;
  if (type == XQReportEvent::ROSTER_ACCEPT) kind = Kind::Accept;
  if (type == XQReportEvent::ROSTER_DECLINE) kind = Kind::Decline;

  RestCall call;
  call.path = ownUserPath() + path;
  call.withResource = true;
  call.method = method;
  call.body = body;
  call.stepName = stepName;
  // An invitation's success handler writes the code in both outcomes, EM_NO_ERROR included. The
  // other handlers write only failures, so an error left by the first host must be cleared or a
  // good answer from the second would still look failed.
  call.resetEachAttempt = kind != Kind::Invite;
  call.otherStatusCode =
      kind == Kind::Invite || kind == Kind::Accept ? XQError::CONTACT_ADD_FAILED : XQError::SERVER_NOT_REACHABLE;
  // Both handlers capture locals by reference, so they must not be kept beyond this function.
  call.onSuccess = [&](const std::string& response, XQError& e) {
    if (kind == Kind::Invite) {
      e.setErrorCode(invitationConfirmed(response, lowered) ? XQError::EM_NO_ERROR : XQError::SERVER_UNKNOWN_ERROR, "");
      return;
    }
    // A 2xx status alone is not enough: a removal must answer with "entities", an accept or
    // decline with "data".
    const char* expected = kind == Kind::Delete ? "entities" : "data";
    if (!XQJsonUtils::hasMember(response, expected)) e.setErrorCode(XQError::SERVER_UNKNOWN_ERROR, "");
  };
  call.onStatus = [&](long status, const std::string& response, const std::string& description, XQError& e) {
    if (status == 404) {
      notFound(response, description, e);
      return true;
    }
    // A full contact list is told apart by the description text, the inviter's side first. A 403
    // on a removal or decline is left to the frame, which sets SERVER_NOT_REACHABLE and tries the
    // other host.
    if (status == 403 && (kind == Kind::Invite || kind == Kind::Accept)) {
      if (contains(description, "Inviter's contact max count")) {
        e.setErrorCode(XQError::CONTACT_REACH_LIMIT, description);
      } else if (contains(description, "Invitee's contact max count")) {
        e.setErrorCode(XQError::CONTACT_REACH_LIMIT_PEER, description);
      } else {
        e.setErrorCode(kind == Kind::Invite ? XQError::CONTACT_ADD_FAILED : XQError::SERVER_NOT_REACHABLE, description);
      }
      return true;
    }
    // For example, a 500 on an accept comes here: the frame sets CONTACT_ADD_FAILED from
    // |otherStatusCode| and tries the other host.
    return false;
  };
  runRestCall(call, error, report);
  report->reportOperationInfo(XQTimeUtil::millisecondsSince(start), error.mErrorCode, error.mDescription);
}

}  // namespace tenvik

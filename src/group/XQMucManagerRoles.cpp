// The REST role changes, creation and destruction, the online admins of a room, the message
// block, and the membership requests (invitations, applications, leaving, applying).
#include "foundation/XQLog.h"
#include "src/config/XQConfigManager.h"
#include "src/group/XQMucManager.h"
#include "src/group/XQMucManagerInternal.h"

namespace tenvik {


namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

}  // namespace

// Sends one role change and, through the reader, applies it to muc after the server has confirmed
// it. The switch settles method, path suffix and body; the rest is common to all types.
void XQMucManager::mucRoleOperation(XQMucPrivate* muc, MucRoleOperationType type, const std::string& user,
                                    XQError& error, std::shared_ptr<XQRequestReport> report) {
  RestCall call;
  std::string suffix;
  switch (type) {
    case ASSIGN_OWNER:
      call.method = "PUT";
      suffix = "?version=v3";
      call.body["newowner"] = XQAttributeValue(user);
      call.reportName = "updateRole_assignOwner";
      break;
    case ADD_ADMIN:
      call.method = "POST";
      suffix = "/admin?version=v3";
      call.body["newadmin"] = XQAttributeValue(user);
      call.reportName = "updateRole_addAdmin";
      break;
    case REMOVE_ADMIN:
      // The user to demote is named in the path instead of the body, so the name has to be encoded
      // as a path segment.
      call.method = "DELETE";
      suffix = "/admin/" + XQStringUtil::urlPathSegment(user) + "?version=v3";
      call.reportName = "updateRole_removeAdmin";
      break;
    // Other types end here without a request. This comes before the check of muc, so an
    // unsupported type reports USER_ILLEGAL_ARGUMENT whatever muc is.
    default:
      error.setErrorCode(XQError::USER_ILLEGAL_ARGUMENT, "");
      return;
  }
  if (!checkMuc(muc, error)) return;
  call.path = getUrlAppendMultiResource(mucPath(muc, suffix));
  call.timeout = mTimeouts.shortRequest;
  call.logLine = [type](long status) {
    return "mucRoleOperation:: type: " + std::to_string(type) + " retCode: " + std::to_string(status);
  };
  // type and user are copied into the reader, because the reply is checked against what was asked
  // for.
  call.reader = [this, muc, type, user](const std::string& response) {
    return processRoleOperationResponse(muc, response, type, user);
  };
  run(call, error, std::move(report));
}

// Checks that the reply confirms exactly the requested change and then repeats that change in the
// local lists of muc. Each check comes before the first edit, so a refused reply leaves muc as it
// was.
int XQMucManager::processRoleOperationResponse(XQMucPrivate* muc, const std::string& response,
                                               MucRoleOperationType type, const std::string& user) {
  constexpr const char* kName = "processRoleOperationResponse";
  XQJsonReader::Document document;
  const rapidjson::Value* data = nullptr;
  if (XQJsonReader::parse(response, document)) data = mucrest::dataObject(document);
  if (data == nullptr) return mucrest::refuse(kName, response);
  std::string text;
  switch (type) {
    case ASSIGN_OWNER: {
      if (!mucrest::isTrue(*data, "newowner")) return mucrest::refuse(kName, response);
      // Held over the whole change, so that code taking the same mutex does not see a group with
      // the owner already replaced but the lists not yet adjusted. The mutex is recursive, so the
      // thread may lock it again further in.
      Lock lock(muc->mMutex);
      // Whoever hands the group to someone else is a plain member afterwards; handing it to
      // oneself keeps the current role.
      if (user != currentUser()) muc->mMemberType = XQMucPrivate::ROLE_MEMBER;
      // The old owner must be added to the members before setOwner replaces mMucOwner, or the name
      // would be lost. With owner "a" and admin "b" as the new owner, "a" becomes a member, "b"
      // the owner, and "b" leaves the admins.
      muc->addMember(muc->mMucOwner);
      muc->setOwner(user);
      // The new owner is taken out of the one list that held the name, admins or members, so that
      // nobody is listed both as owner and in a lower role.
      if (muc->isAdmin(user)) {
        muc->removeAdmin(user);
        if (mIsChatroom) muc->removeOnlineAdmin(user);
      } else {
        muc->removeMember(user);
      }
      return XQError::EM_NO_ERROR;
    }
    case ADD_ADMIN: {
      // The name in the reply has to equal the requested user; a confirmation for someone else
      // counts as a refusal.
      if (!XQJsonReader::getString(*data, "newadmin", text) || text != user) return mucrest::refuse(kName, response);
      Lock lock(muc->mMutex);
      muc->addAdmin(user);
      muc->removeMember(user);
      // A room reports its admins from the online admins; the server makes only a member, who is
      // in the room, an admin, so the new admin is one of them from now on.
      if (mIsChatroom) muc->addOnlineAdmin(user);
      return XQError::EM_NO_ERROR;
    }
    case REMOVE_ADMIN: {
      std::string oldAdmin;
      // Both parts are needed: "result" must be the string "success", and "oldadmin" must name the
      // requested user.
      if (!XQJsonReader::getString(*data, "result", text) || text != "success" ||
          !XQJsonReader::getString(*data, "oldadmin", oldAdmin) || oldAdmin != user) {
        return mucrest::refuse(kName, response);
      }
      Lock lock(muc->mMutex);
      // The reverse of adding an admin: the user moves from admins to members under one lock, and
      // in a room also leaves the online admins.
      muc->removeAdmin(user);
      muc->addMember(user);
      if (mIsChatroom) muc->removeOnlineAdmin(user);
      return XQError::EM_NO_ERROR;
    }
  }
  // Reached for types without a case above. mucRoleOperation turns those away before sending, so
  // this guards against other callers and types added later.
  return mucrest::refuse(kName, response);
}

// Creates a group or room owned by the current user and puts the new id into mucId. The arguments
// are checked first, so a wrong member count or style costs no request.
void XQMucManager::mucCreate(const std::string& subject, const std::string& description, const XQMucSetting& setting,
                             const std::vector<std::string>& members, const std::string& welcome, std::string& mucId,
                             XQError& error, std::shared_ptr<XQRequestReport> report) {
  // Both sides are widened to 64 bits so that a signed limit is not compared with an unsigned
  // size. With a limit of 200, 200 initial members pass and 201 give GROUP_MEMBERS_FULL. The owner
  // is sent separately and not counted here.
  if (static_cast<int64_t>(members.size()) > static_cast<int64_t>(setting.mMaxUsers)) {
    error.setErrorCode(XQError::GROUP_MEMBERS_FULL, "");
    return;
  }
  RestCall call;
  // The style becomes "public" plus one flag that depends on it: "allowinvites" for private
  // styles, "membersonly" for public ones. PUBLIC_OPEN_JOIN, for example, sends public true and
  // membersonly false.
  switch (setting.mStyle) {
    case XQMucSetting::PRIVATE_OWNER_INVITE:
    case XQMucSetting::PRIVATE_MEMBER_CAN_INVITE:
      call.body["public"] = XQAttributeValue(false);
      call.body["allowinvites"] = XQAttributeValue(setting.mStyle == XQMucSetting::PRIVATE_MEMBER_CAN_INVITE);
      break;
    case XQMucSetting::PUBLIC_JOIN_NEED_APPROVAL:
    case XQMucSetting::PUBLIC_OPEN_JOIN:
      call.body["public"] = XQAttributeValue(true);
      call.body["membersonly"] = XQAttributeValue(setting.mStyle == XQMucSetting::PUBLIC_JOIN_NEED_APPROVAL);
      break;
    default:
      error.setErrorCode(XQError::USER_ILLEGAL_ARGUMENT, "");
      return;
  }
  call.body["name"] = XQAttributeValue(subject);
  call.body["description"] = XQAttributeValue(description);
  call.body["maxusers"] = XQAttributeValue(static_cast<int>(setting.mMaxUsers));
  call.body["welcome"] = XQAttributeValue(welcome);
  call.body["invite_need_confirm"] = XQAttributeValue(setting.mInviteNeedConfirm);
  // "custom" is left out when there is no extension text, while the name, description and welcome
  // text are sent even when empty.
  if (const std::string ext = setting.ext(); !ext.empty()) call.body["custom"] = XQAttributeValue(ext);
  call.body["owner"] = XQAttributeValue(currentUser());
  call.body["members"] = XQAttributeValue(members);
  call.path = getUrlAppendMultiResource(mIsChatroom ? "/chatrooms?version=v3" : "/chatgroups?version=v3");
  call.method = "POST";
  call.timeout = mTimeouts.shortRequest;
  call.reportName = "create";
  call.logLine = mucrest::retCodeLine("mucCreate");
  // The reader writes into the caller's mucId by reference, so mucId has to stay alive until run
  // is done with it.
  call.reader = [this, &mucId](const std::string& response) {
    return processMucCreateOrDestroyResponse(response, mucId);
  };
  run(call, error, std::move(report));
}

// Pulls the id out of a creation or destruction reply. Creation hands it to the caller;
// destruction compares it with the id it asked to remove.
int XQMucManager::processMucCreateOrDestroyResponse(const std::string& response, std::string& mucId) {
  XQJsonReader::Document document;
  const rapidjson::Value* data = nullptr;
  if (XQJsonReader::parse(response, document)) data = mucrest::dataObject(document);
  if (data == nullptr || !XQJsonReader::getString(*data, "id", mucId)) {
    return mucrest::refuse("processMucCreateOrDestroyResponse", response);
  }
  return XQError::EM_NO_ERROR;
}

// Deletes the group or room on the server and accepts the reply only if it names the same id. The
// reader does not change muc.
void XQMucManager::mucDestroy(XQMucPrivate* muc, XQError& error, std::shared_ptr<XQRequestReport> report) {
  if (!checkMuc(muc, error)) return;
  std::string id;
  {
    // The id is copied under the lock before the request, so the later comparison neither needs
    // muc nor depends on changes made to it meanwhile.
    Lock lock(muc->mMutex);
    id = muc->mMucId;
  }
  RestCall call;
  call.path = getUrlAppendMultiResource(mucPath(muc, "?version=v3"));
  call.method = "DELETE";
  call.timeout = mTimeouts.shortRequest;
  call.reportName = "destroy";
  call.logLine = mucrest::retCodeLine("mucDestroy");
  call.reader = [this, id](const std::string& response) {
    std::string replied;
    const int code = processMucCreateOrDestroyResponse(response, replied);
    if (code != XQError::EM_NO_ERROR) return code;
    // A well-formed reply for a different id is an error, not a success.
    return replied == id ? code : static_cast<int>(XQError::SERVER_UNKNOWN_ERROR);
  };
  run(call, error, std::move(report));
}

// Asks for the roles in a group or room, from which the reader keeps the admins who are online.
void XQMucManager::mucFetchRoleStatus(XQMucPrivate* muc, XQError& error, std::shared_ptr<XQRequestReport> report) {
  if (!checkMuc(muc, error)) return;
  RestCall call;
  call.path = getUrlAppendMultiResource(mucPath(muc, "/roles?version=v3"));
  call.timeout = mTimeouts.shortRequest;
  call.reportName = "fetchRoleStatus";
  call.logLine = mucrest::retCodeLine("mucFetchRoleStatus");
  call.reader = [this, muc](const std::string& response) { return processFetchRolesStatusResponse(muc, response); };
  run(call, error, std::move(report));
}

// Rebuilds the list of online admins from the reply. An entry with role "admin" and online true is
// kept, while an offline admin or an online member is not.
int XQMucManager::processFetchRolesStatusResponse(XQMucPrivate* muc, const std::string& response) {
  XQJsonReader::Document document;
  const rapidjson::Value* data = nullptr;
  if (XQJsonReader::parse(response, document)) data = mucrest::dataArray(document);
  if (data == nullptr) return mucrest::refuse("processFetchRolesStatusResponse", response);
  std::vector<std::string> online;
  for (const auto& element : data->GetArray()) {
    // Skips elements that are not objects, as the field lookups below are meant for objects.
    if (!element.IsObject()) continue;
    std::string role;
    std::string name;
    XQJsonReader::getString(element, "role", role);
    XQJsonReader::getString(element, "username", name);
    if (role == "admin" && mucrest::isTrue(element, "online")) online.push_back(std::move(name));
  }
  // Replaces the list instead of extending it, so admins who went offline drop out and an empty
  // array clears it.
  muc->setOnlineAdmins(std::move(online));
  return XQError::EM_NO_ERROR;
}

// Switches the message block on with POST or off with DELETE on the same path; block is passed on
// so the reader knows which state to store.
void XQMucManager::mucBlockMessageOperation(XQMucPrivate* muc, bool block, XQError& error,
                                            std::shared_ptr<XQRequestReport> report) {
  if (!checkMuc(muc, error)) return;
  RestCall call;
  call.path = getUrlAppendMultiResource(mucPath(muc, "/shield?version=v3"));
  call.method = block ? "POST" : "DELETE";
  call.timeout = mTimeouts.shortRequest;
  call.reportName = "blockMessage";
  call.logLine = mucrest::retCodeLine("mucBlockMessageOperation");
  call.reader = [this, muc, block](const std::string& response) {
    return processMucBlockMessageResponse(muc, response, block);
  };
  run(call, error, std::move(report));
}

int XQMucManager::processMucBlockMessageResponse(XQMucPrivate* muc, const std::string& response, bool block) {
  XQJsonReader::Document document;
  const rapidjson::Value* data = nullptr;
  if (XQJsonReader::parse(response, document)) data = mucrest::dataObject(document);
  if (data == nullptr) return mucrest::refuse("processMucBlockMessageResponse", response);
  // The local flag follows the request only when the server reports true. Any other "result"
  // leaves the flag alone and still returns success, so the caller cannot tell from the code alone
  // that the state changed.
  if (mucrest::isTrue(*data, "result")) {
    Lock lock(muc->mMutex);
    muc->mMessageBlocked = block;
  }
  return XQError::EM_NO_ERROR;
}

// Answers an invitation for the current user, who is sent as "invitee"; accept travels as
// "verifyResult".
void XQMucManager::mucInviteDisposeOperation(XQMucPrivate* muc, bool accept, XQError& error,
                                             std::shared_ptr<XQRequestReport> report, std::string reason) {
  if (!checkMuc(muc, error)) return;
  RestCall call;
  call.path = getUrlAppendMultiResource(mucPath(muc, "/invite_verify?version=v3"));
  call.method = "POST";
  call.timeout = mTimeouts.shortRequest;
  call.reportName = "inviteDispose";
  call.body["invitee"] = XQAttributeValue(currentUser());
  call.body["verifyResult"] = XQAttributeValue(accept);
  // A reason goes along only with a refusal; one given together with an acceptance is dropped
  // silently.
  if (!accept && !reason.empty()) call.body["reason"] = XQAttributeValue(reason);
  call.logLine = mucrest::retCodeLine("mucInviteDisposeOperation");
  call.reader = [this](const std::string& response) { return processMucResultResponse(response); };
  run(call, error, std::move(report));
}

// Answers another user's request to join. It differs from the answer to an invitation in its path
// and in naming the applicant instead of the current user.
void XQMucManager::mucJoinApplicationOperation(XQMucPrivate* muc, const std::string& applicant, bool accept,
                                               XQError& error, std::shared_ptr<XQRequestReport> report,
                                               std::string reason) {
  if (!checkMuc(muc, error)) return;
  RestCall call;
  call.path = getUrlAppendMultiResource(mucPath(muc, "/apply_verify?version=v3"));
  call.method = "POST";
  call.timeout = mTimeouts.shortRequest;
  call.reportName = "joinApplication";
  call.body["applicant"] = XQAttributeValue(applicant);
  call.body["verifyResult"] = XQAttributeValue(accept);
  if (!accept && !reason.empty()) call.body["reason"] = XQAttributeValue(reason);
  call.logLine = mucrest::retCodeLine("mucJoinApplicationOperation");
  call.reader = [this](const std::string& response) { return processMucResultResponse(response); };
  run(call, error, std::move(report));
}

// Leaves the group or room on the server. The reader only checks the reply, so updating local
// state is left to the caller.
void XQMucManager::mucQuit(XQMucPrivate* muc, XQError& error, std::shared_ptr<XQRequestReport> report) {
  if (!checkMuc(muc, error)) return;
  RestCall call;
  call.path = getUrlAppendMultiResource(mucPath(muc, "/quit?version=v3"));
  call.method = "DELETE";
  call.timeout = mTimeouts.shortRequest;
  call.reportName = "quit";
  call.logLine = mucrest::retCodeLine("mucQuit");
  call.reader = [this](const std::string& response) { return processMucResultResponse(response); };
  run(call, error, std::move(report));
  // The lock covers only the copy of the id, so it is not held while the log line is written. The
  // line is logged for failures too, with the error that run left behind.
  std::string id;
  {
    Lock lock(muc->mMutex);
    id = muc->mMucId;
  }
  XQLog::info() << (mIsChatroom ? "mucQuit:: leaveChatroom: chatroom id : " : "mucQuit:: leaveGroup: group id : ")
                << id << "errorCode : " << error.mErrorCode << "errorDetail" << error.mDescription;
}

// Applies to join a group or room; whether the application was taken is reported through error and
// the log line at the end.
void XQMucManager::mucApply(XQMucPrivate* muc, std::string nickname, std::string message, XQError& error,
                            std::shared_ptr<XQRequestReport> report) {
  if (!checkMuc(muc, error)) return;
  RestCall call;
  call.path = getUrlAppendMultiResource(mucPath(muc, "/apply?version=v3"));
  call.method = "POST";
  call.timeout = mTimeouts.shortRequest;
  call.reportName = "apply";
  // Empty texts are left out of the body instead of being sent as empty strings.
  if (!nickname.empty()) call.body["nickname"] = XQAttributeValue(nickname);
  if (!message.empty()) call.body["message"] = XQAttributeValue(message);
  call.logLine = mucrest::retCodeLine("mucApply");
  call.reader = [this](const std::string& response) { return processMucResultResponse(response); };
  run(call, error, std::move(report));
  std::string id;
  {
    Lock lock(muc->mMutex);
    id = muc->mMucId;
  }
  XQLog::info() << (mIsChatroom ? "mucApply:: joinChatroom: chatroom id : " : "mucApply:: joinGroup: group id : ")
                << id << "errorCode : " << error.mErrorCode << "errorDetail" << error.mDescription;
}

// Common check for the replies to invitations, applications, leaving and applying. A "result" that
// is not true is refused here, unlike in the message block reply, where it passes as success.
int XQMucManager::processMucResultResponse(const std::string& response) {
  XQJsonReader::Document document;
  const rapidjson::Value* data = nullptr;
  if (XQJsonReader::parse(response, document)) data = mucrest::dataObject(document);
  if (data == nullptr || !mucrest::isTrue(*data, "result")) return mucrest::refuse("processMucResultResponse", response);
  return XQError::EM_NO_ERROR;
}

}  // namespace tenvik

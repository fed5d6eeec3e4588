/*
 * Checks how errors of the core library become the API's error values, and how those values behave
 * once built. A core error with code 0, or none at all, converts to nothing; the other codes tried
 * here keep their number, while their text is kept only if it is valid UTF-8. A helper with one
 * case per enumerator turns a code into its name, and the last test uses it to show that a raw
 * number and a named constant reach the same enumerator.
 */
#include "api/utils/QuaroChatCoreError.h"

#include <gtest/gtest.h>

#include "foundation/XQError.h"
#include "quarochat/QuaroChatError.h"

namespace quaro {
namespace {

TEST(QuaroChatErrorTest, CoreErrorsKeepTheirCodeAndText) {
  // Success comes in two forms, a null pointer and an error whose code is 0, and both must convert
  // to no error. The text plays no part in that: code 0 with "all fine" still gives nothing.
  EXPECT_EQ(errorFromCore(std::shared_ptr<tenvik::XQError>()), std::nullopt);
  EXPECT_EQ(errorFromCore(tenvik::XQError(0, "all fine")), std::nullopt);

  // The description is cleared by hand because an error built from a code alone takes the core's
  // default text, as the first row below expects.
  tenvik::XQError noText(303);
  noText.mDescription.clear();
  // Each row pairs a core error with the text the API error must carry. An empty text stays empty
  // and is not filled with a default, and a negative code passes like the others. The byte 0xff
  // cannot occur in UTF-8, so that text is dropped as a whole instead of being cut at the bad
  // byte; its code 110 still arrives.
  const std::vector<std::pair<tenvik::XQError, std::string>> cases = {
      {tenvik::XQError(201), tenvik::XQError::defaultDescription(201)},  // the core's default text
      {tenvik::XQError(700, "Chat room ID is invalid"), "Chat room ID is invalid"},
      {noText, ""},
      {tenvik::XQError(-5, "negative"), "negative"},
      {tenvik::XQError(110, "bad \xff text"), ""},
  };
  for (const auto& [core, text] : cases) {
    const auto error = errorFromCore(core);
    // Stops the test before the optional is dereferenced, which would be undefined if it were
    // empty.
    ASSERT_TRUE(error.has_value()) << core.mErrorCode;
    // Comparing the raw number means a row does not need an enumerator for its code.
    EXPECT_EQ(error->rawCode(), core.mErrorCode);
    EXPECT_EQ(error->errorDescription(), text) << core.mErrorCode;
  }
  // The pointer form must convert a real error just as the value form does, not only handle null.
  EXPECT_EQ(errorFromCore(std::make_shared<tenvik::XQError>(4, "limit"))->rawCode(), 4);
}

TEST(QuaroChatErrorTest, AnErrorIsAValueOfItsOwnThatItsSettersChange) {
  using quarochat::QuaroChatError;
  using quarochat::QuaroChatErrorCode;
  std::string text = "Param is error";
  QuaroChatError error = QuaroChatError::errorWithDescription(text, QuaroChatErrorCode::InvalidParam);
  // The source string changes after the error was built from it. The comparison below passes only
  // if the error holds a copy of its own: it must still read "Param is error", not "Param is error
  // later".
  text += " later";
  EXPECT_EQ(error, QuaroChatError(QuaroChatErrorCode::InvalidParam, "Param is error"));
  // The setters replace the code and the text separately, and the result is compared with an error
  // built afresh from the new pair.
  error.setCode(QuaroChatErrorCode::UserNotLogin);
  error.setErrorDescription("Not login");
  EXPECT_EQ(error, QuaroChatError(QuaroChatErrorCode::UserNotLogin, "Not login"));
  // A core code keeps its number, also one the enumeration does not name.
  EXPECT_EQ(QuaroChatError::translateErrorCode(303), QuaroChatErrorCode::ServerUnknownError);
  // The cast back to a number makes this check independent of enumerator names: -5 goes in and -5
  // must come out.
  EXPECT_EQ(static_cast<int32_t>(QuaroChatError::translateErrorCode(-5)), -5);
}

// The name of |code|: one case per enumerator and no default, so this compiles only while every
// number has a single enumerator (two names of one number are a duplicate case) and, with the
// switch warning an error, only while it names them all.
const char* errorCodeName(quarochat::QuaroChatErrorCode code) {
  using Code = quarochat::QuaroChatErrorCode;
  // An enumerator added to the public list needs its case and its name here. A code can also hold
  // a number that no enumerator has, because numbers are translated without being refused; such a
  // value matches no case and falls through to the return after the switch.
  switch (code) {
    case Code::GeneralError: return "GeneralError";
    case Code::NetworkError: return "NetworkError";
    case Code::DatabaseError: return "DatabaseError";
    case Code::ExceedServiceLimit: return "ExceedServiceLimit";
    case Code::ServiceArrearages: return "ServiceArrearages";
    case Code::PushActionFailed: return "PushActionFailed";
    case Code::RequestPartialFailure: return "RequestPartialFailure";
    case Code::AppActiveNumberReachLimitation: return "AppActiveNumberReachLimitation";
    case Code::InvalidAppKey: return "InvalidAppKey";
    case Code::InvalidUserName: return "InvalidUserName";
    case Code::InvalidPassword: return "InvalidPassword";
    case Code::InvalidUrl: return "InvalidUrl";
    case Code::InvalidToken: return "InvalidToken";
    case Code::UserNameTooLong: return "UserNameTooLong";
    case Code::ChannelSyncNotOpen: return "ChannelSyncNotOpen";
    case Code::InvalidConversation: return "InvalidConversation";
    case Code::TokenExpired: return "TokenExpired";
    case Code::TokenWillExpire: return "TokenWillExpire";
    case Code::InvalidParam: return "InvalidParam";
    case Code::OperationUnsupported: return "OperationUnsupported";
    case Code::InvalidParamExceedsMaximum: return "InvalidParamExceedsMaximum";
    case Code::UserAlreadyLogin: return "UserAlreadyLogin";
    case Code::UserNotLogin: return "UserNotLogin";
    case Code::UserAuthenticationFailed: return "UserAuthenticationFailed";
    case Code::UserAlreadyExist: return "UserAlreadyExist";
    case Code::UserNotFound: return "UserNotFound";
    case Code::UserIllegalArgument: return "UserIllegalArgument";
    case Code::UserLoginAnotherDevice: return "UserLoginAnotherDevice";
    case Code::UserRemoved: return "UserRemoved";
    case Code::UserRegFailed: return "UserRegFailed";
    case Code::UpdateAPNsConfigsFailed: return "UpdateAPNsConfigsFailed";
    case Code::UserPermissionDenied: return "UserPermissionDenied";
    case Code::UserBindDeviceTokenFailed: return "UserBindDeviceTokenFailed";
    case Code::UserUnbindDeviceTokenFailed: return "UserUnbindDeviceTokenFailed";
    case Code::UserBindAnotherDevice: return "UserBindAnotherDevice";
    case Code::UserLoginTooManyDevices: return "UserLoginTooManyDevices";
    case Code::UserMuted: return "UserMuted";
    case Code::UserKickedByChangePassword: return "UserKickedByChangePassword";
    case Code::UserKickedByOtherDevice: return "UserKickedByOtherDevice";
    case Code::UserAlreadyLoginAnother: return "UserAlreadyLoginAnother";
    case Code::UserMutedByAdmin: return "UserMutedByAdmin";
    case Code::UserDeviceChanged: return "UserDeviceChanged";
    case Code::UserNotFriend: return "UserNotFriend";
    case Code::ServerNotReachable: return "ServerNotReachable";
    case Code::ServerTimeout: return "ServerTimeout";
    case Code::ServerBusy: return "ServerBusy";
    // Core code 303 translates to this enumerator.
    case Code::ServerUnknownError: return "ServerUnknownError";
    case Code::ServerGetDnsListFailed: return "ServerGetDnsListFailed";
    case Code::ServerServingDisabled: return "ServerServingDisabled";
    case Code::ServerDecryptionFailed: return "ServerDecryptionFailed";
    case Code::ServerGetRestUrlFailed: return "ServerGetRestUrlFailed";
    case Code::ServerDataIllegal: return "ServerDataIllegal";
    case Code::FileNotFound: return "FileNotFound";
    // A refused token is named here too, because its constant has the same number, 401.
    case Code::FileInvalid: return "FileInvalid";
    case Code::FileUploadFailed: return "FileUploadFailed";
    case Code::FileDownloadFailed: return "FileDownloadFailed";
    case Code::FileDeleteFailed: return "FileDeleteFailed";
    case Code::FileTooLarge: return "FileTooLarge";
    case Code::FileContentImproper: return "FileContentImproper";
    case Code::FileExpired: return "FileExpired";
    case Code::MessageInvalid: return "MessageInvalid";
    case Code::MessageIncludeIllegalContent: return "MessageIncludeIllegalContent";
    case Code::MessageRecallTimeLimit: return "MessageRecallTimeLimit";
    case Code::ServiceNotEnabled: return "ServiceNotEnabled";
    case Code::MessageExpired: return "MessageExpired";
    case Code::MessageExternalLogicBlockedWhitelist: return "MessageExternalLogicBlockedWhitelist";
    case Code::MessageExternalLogicBlocked: return "MessageExternalLogicBlocked";
    case Code::MessageCurrentLimiting: return "MessageCurrentLimiting";
    case Code::MessageSizeLimit: return "MessageSizeLimit";
    case Code::MessageEditFailed: return "MessageEditFailed";
    case Code::GroupInvalidId: return "GroupInvalidId";
    case Code::GroupAlreadyJoined: return "GroupAlreadyJoined";
    case Code::GroupNotJoined: return "GroupNotJoined";
    case Code::GroupPermissionDenied: return "GroupPermissionDenied";
    case Code::GroupMembersFull: return "GroupMembersFull";
    case Code::GroupSharedFileInvalidid: return "GroupSharedFileInvalidid";
    case Code::GroupNotExist: return "GroupNotExist";
    case Code::GroupDisabled: return "GroupDisabled";
    case Code::GroupNameViolation: return "GroupNameViolation";
    case Code::GroupMemberAttributesReachLimit: return "GroupMemberAttributesReachLimit";
    case Code::GroupMemberAttributesUpdateFailed: return "GroupMemberAttributesUpdateFailed";
    case Code::GroupMemberAttributesKeyReachLimit: return "GroupMemberAttributesKeyReachLimit";
    case Code::GroupMemberAttributesValueReachLimit: return "GroupMemberAttributesValueReachLimit";
    case Code::GroupUserInBlocklist: return "GroupUserInBlocklist";
    case Code::ChatroomInvalidId: return "ChatroomInvalidId";
    case Code::ChatroomAlreadyJoined: return "ChatroomAlreadyJoined";
    case Code::ChatroomNotJoined: return "ChatroomNotJoined";
    case Code::ChatroomPermissionDenied: return "ChatroomPermissionDenied";
    case Code::ChatroomMembersFull: return "ChatroomMembersFull";
    case Code::ChatroomNotExist: return "ChatroomNotExist";
    case Code::ChatroomOwnerNotAllowLeave: return "ChatroomOwnerNotAllowLeave";
    case Code::ChatroomUserInBlocklist: return "ChatroomUserInBlocklist";
    case Code::CallInvalidId: return "CallInvalidId";
    case Code::CallBusy: return "CallBusy";
    case Code::CallRemoteOffline: return "CallRemoteOffline";
    case Code::CallConnectionError: return "CallConnectionError";
    case Code::CallInvalidCameraIndex: return "CallInvalidCameraIndex";
    case Code::CallCancel: return "CallCancel";
    case Code::CallPermissionDenied: return "CallPermissionDenied";
    case Code::CallNotJoined: return "CallNotJoined";
    case Code::CallJoinFailed: return "CallJoinFailed";
    case Code::CallCreateFailed: return "CallCreateFailed";
    case Code::CallUnsubscribeFailed: return "CallUnsubscribeFailed";
    case Code::CallConferenceNotExist: return "CallConferenceNotExist";
    case Code::CallSpeakersFull: return "CallSpeakersFull";
    case Code::UserCountExceed: return "UserCountExceed";
    case Code::UserInfoDatalengthExceed: return "UserInfoDatalengthExceed";
    case Code::ContactAddFailed: return "ContactAddFailed";
    case Code::ContactReachLimit: return "ContactReachLimit";
    case Code::ContactReachLimitPeer: return "ContactReachLimitPeer";
    case Code::PresenceParamLengthExceed: return "PresenceParamLengthExceed";
    case Code::PresenceCannotSubscribeYourself: return "PresenceCannotSubscribeYourself";
    case Code::TranslateParamInvalid: return "TranslateParamInvalid";
    case Code::TranslateServiceNotEnabled: return "TranslateServiceNotEnabled";
    case Code::TranslateUsageLimit: return "TranslateUsageLimit";
    case Code::TranslateMessageFailed: return "TranslateMessageFailed";
    case Code::ModerationFailed: return "ModerationFailed";
    case Code::ThirdServerFailed: return "ThirdServerFailed";
    case Code::ThreadNotExist: return "ThreadNotExist";
    case Code::ThreadAlreadyExist: return "ThreadAlreadyExist";
    case Code::ThreadCreateMessageIllegal: return "ThreadCreateMessageIllegal";
  }
  // Reached by numbers without an enumerator, such as 9999 in the test below. Without this return
  // the function would run off its end for them, which is undefined.
  return "unnamed";
}

// The token refusal is a constant beside the enumeration, not a second enumerator for 401, which
// would give the switch above two cases with one value. Code that switches over the enumeration
// therefore meets a refused token as FileInvalid and cannot tell the two apart by number.
TEST(QuaroChatErrorTest, ASwitchNamesEveryCodeOnceAndTheTokenRefusalIsTheFileCode) {
  EXPECT_EQ(static_cast<int32_t>(quarochat::kTokenRefused), 401);
  // EXPECT_STREQ compares the characters; EXPECT_EQ on two C strings would compare their
  // addresses.
  EXPECT_STREQ(errorCodeName(quarochat::kTokenRefused), "FileInvalid");
  // Here 401 goes in as a plain integer, and it must end at the same enumerator as the constant.
  EXPECT_STREQ(errorCodeName(quarochat::QuaroChatError(401, "refused").code()), "FileInvalid");
  // An error can be built from a number the enumeration does not know. It is neither refused nor
  // mapped to a general code, so the helper finds no name for it.
  EXPECT_STREQ(errorCodeName(quarochat::QuaroChatError(9999, "new").code()), "unnamed");
}

}  // namespace
}  // namespace quaro

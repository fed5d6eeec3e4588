#pragma once
// The error of the whole public API: a code and a description, a plain value. Almost every error
// comes from the core with its code and text unchanged; the API makes its own only for the checks
// it runs before calling the core. Operations that can fail return QuaroChatResult<T> or, when
// they return nothing, std::optional<QuaroChatError> (empty on success).
#include <cstdint>
#include <string>
#include <utility>

namespace quarochat {

// Every code the library reports. The numbers are fixed: the server and the core use the same
// ones, and a code the library does not name here still arrives unchanged.
enum class QuaroChatErrorCode : int32_t {
  GeneralError = 1,
  NetworkError = 2,
  DatabaseError = 3,
  ExceedServiceLimit = 4,
  ServiceArrearages = 5,
  PushActionFailed = 6,
  RequestPartialFailure = 7,
  AppActiveNumberReachLimitation = 8,
  InvalidAppKey = 100,
  InvalidUserName = 101,
  InvalidPassword = 102,
  InvalidUrl = 103,
  InvalidToken = 104,
  UserNameTooLong = 105,
  ChannelSyncNotOpen = 106,
  InvalidConversation = 107,
  TokenExpired = 108,
  // Delegate code only: the login's token expires within half of its lifetime.
  TokenWillExpire = 109,
  InvalidParam = 110,
  OperationUnsupported = 111,
  InvalidParamExceedsMaximum = 112,
  UserAlreadyLogin = 200,
  UserNotLogin = 201,
  UserAuthenticationFailed = 202,
  UserAlreadyExist = 203,
  UserNotFound = 204,
  UserIllegalArgument = 205,
  UserLoginAnotherDevice = 206,
  UserRemoved = 207,
  UserRegFailed = 208,
  UpdateAPNsConfigsFailed = 209,
  UserPermissionDenied = 210,
  UserBindDeviceTokenFailed = 211,
  UserUnbindDeviceTokenFailed = 212,
  UserBindAnotherDevice = 213,
  UserLoginTooManyDevices = 214,
  UserMuted = 215,
  UserKickedByChangePassword = 216,
  UserKickedByOtherDevice = 217,
  UserAlreadyLoginAnother = 218,
  UserMutedByAdmin = 219,
  UserDeviceChanged = 220,
  UserNotFriend = 221,
  ServerNotReachable = 300,
  ServerTimeout = 301,
  ServerBusy = 302,
  ServerUnknownError = 303,
  ServerGetDnsListFailed = 304,
  ServerServingDisabled = 305,
  ServerDecryptionFailed = 306,
  ServerGetRestUrlFailed = 308,
  ServerDataIllegal = 309,
  FileNotFound = 400,
  // Also kTokenRefused (below).
  FileInvalid = 401,
  FileUploadFailed = 402,
  FileDownloadFailed = 403,
  FileDeleteFailed = 404,
  FileTooLarge = 405,
  FileContentImproper = 406,
  FileExpired = 407,
  MessageInvalid = 500,
  MessageIncludeIllegalContent = 501,
  MessageRecallTimeLimit = 504,
  ServiceNotEnabled = 505,
  MessageExpired = 506,
  MessageExternalLogicBlockedWhitelist = 507,
  MessageExternalLogicBlocked = 508,
  MessageCurrentLimiting = 509,
  MessageSizeLimit = 510,
  MessageEditFailed = 511,
  GroupInvalidId = 600,
  GroupAlreadyJoined = 601,
  GroupNotJoined = 602,
  GroupPermissionDenied = 603,
  GroupMembersFull = 604,
  GroupSharedFileInvalidid = 605,
  GroupNotExist = 606,
  GroupDisabled = 607,
  GroupNameViolation = 608,
  GroupMemberAttributesReachLimit = 609,
  GroupMemberAttributesUpdateFailed = 610,
  GroupMemberAttributesKeyReachLimit = 611,
  GroupMemberAttributesValueReachLimit = 612,
  GroupUserInBlocklist = 613,
  ChatroomInvalidId = 700,
  ChatroomAlreadyJoined = 701,
  ChatroomNotJoined = 702,
  ChatroomPermissionDenied = 703,
  ChatroomMembersFull = 704,
  ChatroomNotExist = 705,
  ChatroomOwnerNotAllowLeave = 706,
  ChatroomUserInBlocklist = 707,
  CallInvalidId = 800,
  CallBusy = 801,
  CallRemoteOffline = 802,
  CallConnectionError = 803,
  CallInvalidCameraIndex = 804,
  CallCancel = 805,
  CallPermissionDenied = 806,
  CallNotJoined = 807,
  CallJoinFailed = 808,
  CallCreateFailed = 809,
  CallUnsubscribeFailed = 810,
  CallConferenceNotExist = 816,
  CallSpeakersFull = 823,
  UserCountExceed = 900,
  UserInfoDatalengthExceed = 901,
  ContactAddFailed = 1000,
  ContactReachLimit = 1001,
  ContactReachLimitPeer = 1002,
  PresenceParamLengthExceed = 1100,
  PresenceCannotSubscribeYourself = 1101,
  TranslateParamInvalid = 1110,
  TranslateServiceNotEnabled = 1111,
  TranslateUsageLimit = 1112,
  TranslateMessageFailed = 1113,
  ModerationFailed = 1200,
  ThirdServerFailed = 1299,
  ThreadNotExist = 1400,
  ThreadAlreadyExist = 1401,
  ThreadCreateMessageIllegal = 1402,
};

// 401 has a second meaning: as the code QuaroChatClientDelegate::tokenDidExpire gets, the server
// refused the login's REST token (HTTP 401). The enum names each number once, so that a switch
// over the codes compiles; this second name stands beside it.
inline constexpr QuaroChatErrorCode kTokenRefused = QuaroChatErrorCode::FileInvalid;

class QuaroChatError {
 public:
  // An error with |code| and |description|.
  QuaroChatError(QuaroChatErrorCode code, std::string description)
      : mCode(code), mDescription(std::move(description)) {}
  // The same from a raw |code| as the server or the core gives it.
  QuaroChatError(int32_t code, std::string description)
      : QuaroChatError(static_cast<QuaroChatErrorCode>(code), std::move(description)) {}

  // An error with |description| (copied) and |code|.
  static QuaroChatError errorWithDescription(std::string description, QuaroChatErrorCode code) {
    return QuaroChatError(code, std::move(description));
  }
  // The API code of a core error code: the same number.
  static QuaroChatErrorCode translateErrorCode(int32_t coreCode) { return static_cast<QuaroChatErrorCode>(coreCode); }

  QuaroChatErrorCode code() const { return mCode; }
  void setCode(QuaroChatErrorCode code) { mCode = code; }
  // The code as a number, for logs and for codes the enum does not name.
  int32_t rawCode() const { return static_cast<int32_t>(mCode); }
  const std::string& errorDescription() const { return mDescription; }
  void setErrorDescription(std::string description) { mDescription = std::move(description); }

  friend bool operator==(const QuaroChatError&, const QuaroChatError&) = default;

 private:
  QuaroChatErrorCode mCode;
  std::string mDescription;
};

}  // namespace quarochat

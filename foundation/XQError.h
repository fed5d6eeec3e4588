#pragma once
// The one error value of the core: a code (0 = success) and a text. Every core operation that
// can fail reports through it, as an out-parameter, a shared pointer or a callback argument; an
// error made without a text of its own takes its code's default English text.
#include <map>
#include <mutex>
#include <string>

#include "foundation/XQBaseObject.h"

namespace tenvik {

class XQError : private XQBaseObject {
 public:
  // Every code the core raises; the numbers are fixed, the host application sees them as they are.
  enum XQErrorCode : int {
    EM_NO_ERROR = 0,
    GENERAL_ERROR = 1,
    NETWORK_ERROR = 2,
    DATABASE_ERROR = 3,
    EXCEED_SERVICE_LIMIT = 4,
    SERVICE_ARREARAGES = 5,
    PUSH_ACTION_FAILED = 6,
    REQUEST_PARTIAL_FAILURE = 7,
    APP_ACTIVE_NUMBER_REACH_LIMITATION = 8,
    INVALID_APP_KEY = 100,
    INVALID_USER_NAME = 101,
    INVALID_PASSWORD = 102,
    INVALID_URL = 103,
    INVALID_TOKEN = 104,
    USER_NAME_TOO_LONG = 105,
    CHANNEL_SYNC_NOT_OPEN = 106,
    INVALID_CONVERSATION = 107,
    TOKEN_EXPIRED = 108,
    INVALID_PARAM = 110,
    OPERATION_UNSUPPORTED = 111,
    INVALID_PARAM_EXCEEDS_MAXIMUM = 112,
    USER_ALREADY_LOGIN = 200,
    USER_NOT_LOGIN = 201,
    USER_AUTHENTICATION_FAILED = 202,
    USER_ALREADY_EXIST = 203,
    USER_NOT_FOUND = 204,
    USER_ILLEGAL_ARGUMENT = 205,
    USER_LOGIN_ANOTHER_DEVICE = 206,
    USER_REMOVED = 207,
    USER_REG_FAILED = 208,
    UPDATE_APNS_CONFIGS_FAILED = 209,
    USER_PERMISSION_DENIED = 210,
    USER_BIND_DEVICETOKEN_FAILED = 211,
    USER_UNBIND_DEVICETOKEN_FAILED = 212,
    USER_BIND_ANOTHER_DEVICE = 213,
    USER_LOGIN_TOO_MANY_DEVICES = 214,
    USER_MUTED = 215,
    USER_KICKED_BY_CHANGE_PASSWORD = 216,
    USER_KICKED_BY_OTHER_DEVICE = 217,
    USER_ALREADY_LOGIN_ANOTHER = 218,
    USER_MUTED_BY_ADMIN = 219,
    USER_DEVICE_CHANGED = 220,
    USER_NOT_FRIEND = 221,
    SERVER_NOT_REACHABLE = 300,
    SERVER_TIMEOUT = 301,
    SERVER_BUSY = 302,
    SERVER_UNKNOWN_ERROR = 303,
    SERVER_GET_DNSLIST_FAILED = 304,
    SERVER_SERVING_DISABLED = 305,
    SERVER_DECRYPTION_FAILED = 306,
    SERVER_GET_RESTURL_FAILED = 308,
    SERVER_DATA_ILLEGAL = 309,
    FILE_NOT_FOUND = 400,
    FILE_INVALID = 401,
    FILE_UPLOAD_FAILED = 402,
    FILE_DOWNLOAD_FAILED = 403,
    FILE_DELETE_FAILED = 404,
    FILE_TOO_LARGE = 405,
    FILE_CONTENT_IMPROPER = 406,
    FILE_EXPIRED = 407,
    MESSAGE_INVALID = 500,
    MESSAGE_INCLUDE_ILLEGAL_CONTENT = 501,
    MESSAGE_RECALL_TIME_LIMIT = 504,
    SERVICE_NOT_ENABLED = 505,
    MESSAGE_EXPIRED = 506,
    MESSAGE_EXTERNAL_LOGIC_BLOCKED_WHITELIST = 507,
    MESSAGE_EXTERNAL_LOGIC_BLOCKED = 508,
    MESSAGE_CURRENT_LIMITING = 509,
    MESSAGE_SIZE_LIMIT = 510,
    MESSAGE_EDIT_FAILED = 511,
    GROUP_INVALID_ID = 600,
    GROUP_ALREADY_JOINED = 601,
    GROUP_NOT_JOINED = 602,
    GROUP_PERMISSION_DENIED = 603,
    GROUP_MEMBERS_FULL = 604,
    GROUP_SHAREDFILE_INVALIDID = 605,
    GROUP_NOT_EXIST = 606,
    GROUP_DISABLED = 607,
    GROUP_NAME_VIOLATION = 608,
    GROUP_MEMBER_ATTRIBUTES_REACH_LIMIT = 609,
    GROUP_MEMBER_ATTRIBUTES_UPDATE_FAILED = 610,
    GROUP_MEMBER_ATTRIBUTES_KEY_REACH_LIMIT = 611,
    GROUP_MEMBER_ATTRIBUTES_VALUE_REACH_LIMIT = 612,
    GROUP_USER_IN_BLOCKLIST = 613,
    CHATROOM_INVALID_ID = 700,
    CHATROOM_ALREADY_JOINED = 701,
    CHATROOM_NOT_JOINED = 702,
    CHATROOM_PERMISSION_DENIED = 703,
    CHATROOM_MEMBERS_FULL = 704,
    CHATROOM_NOT_EXIST = 705,
    CHATROOM_OWNER_NOT_ALLOW_LEAVE = 706,
    CHATROOM_USER_IN_BLOCKLIST = 707,
    CALL_INVALID_ID = 800,
    CALL_BUSY = 801,
    CALL_REMOTE_OFFLINE = 802,
    CALL_CONNECTION_ERROR = 803,
    CALL_INVALID_CAMERA_INDEX = 804,
    CALL_CANCEL = 805,
    CALL_PERMISSION_DENIED = 806,
    CALL_NOT_JOINED = 807,
    CALL_JOIN_FAILED = 808,
    CALL_CREATE_FAILED = 809,
    CALL_UNSUB_FAILED = 810,
    CALL_CONFERENCE_NOT_EXIST = 816,
    CALL_SPEAKERS_FULL = 823,
    USER_COUNT_EXCEED = 900,
    USER_INFO_DATALENGTH_EXCEED = 901,
    CONTACT_ADD_FAILED = 1000,
    CONTACT_REACH_LIMIT = 1001,
    CONTACT_REACH_LIMIT_PEER = 1002,
    PRESENCE_PARAM_LENGTH_EXCEED = 1100,
    PRESENCE_CANNOT_SUBSCRIBE_YOURSELF = 1101,
    TRANSLATE_PARAM_INVALID = 1110,
    TRANSLATE_SERVICE_NOT_ENABLED = 1111,
    TRANSLATE_USAGE_LIMIT = 1112,
    TRANSLATE_MESSAGE_FAILED = 1113,
    MODERATION_FAILED = 1200,
    THIRD_SERVER_FAILED = 1299,
    THREAD_NOT_EXIST = 1400,
    THREAD_ALREADY_EXIST = 1401,
    THREAD_CREATE_MESSAGE_ILLEGAL = 1402,
  };

  // Makes an error with |code| (stored as given, negative too) and |description|, or with the
  // code's default text (empty when it has none) when |description| is empty.
  explicit XQError(int code = EM_NO_ERROR, const std::string& description = std::string());

  // Copies |other|'s code and text unchanged, without any look-up.
  XQError(const XQError& other) = default;
  XQError& operator=(const XQError& other) = default;
  ~XQError() override = default;

  // Stores |code| and |description|, or |code|'s default text when |description| is empty; a
  // negative |code| changes nothing.
  void setErrorCode(int code, const std::string& description = std::string());

  // Returns the default text of |code|, empty when the code has none.
  static std::string defaultDescription(int code);

  int mErrorCode;
  std::string mDescription;
};

// The default texts by code, filled before any error can be made and never changed afterwards.
extern const std::map<int, std::string>& g_defaultErrorDescriptions;
// Taken around every read of g_defaultErrorDescriptions.
extern std::mutex g_ErrorDescriptionLock;

}  // namespace tenvik

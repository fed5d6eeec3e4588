/*
 * Pairs error codes with texts and supplies the default text when a caller gives none. The
 * constructor and setErrorCode both turn to defaultDescription, which searches one table built on
 * first use and shared by the whole process. The global mutex covers look-ups in that table only;
 * the code and text inside an XQError have no lock, so an object changed by one thread while
 * another uses it needs locking by its users.
 */
#include "foundation/XQError.h"

namespace tenvik {
namespace {

// A function-local table, so that an error made while another library object is being
// constructed at load time still finds its texts; never destroyed, so that an error made on a
// worker thread while the process exits still finds them. The texts are exact, blanks included.
const std::map<int, std::string>& defaultErrorTable() {
  // The static is a reference to a heap object, so no destructor runs for the map at exit. Its
  // initialisation is thread-safe: when several threads make the first error at once, one builds
  // the map and the others wait. Some codes of XQErrorCode, such as 105 and 406, have no entry,
  // and several share a text (110 and 205 are both "Invalid parameter"), so a text does not
  // identify its code.
  static const std::map<int, std::string>& table = *new const std::map<int, std::string>{
    {0, "No error"},
    {1, "General error"},
    {2, "Network is unavailable"},
    {3, "Database operation failed"},
    {4, "Service limit is exceeded"},
    {5, "To use this service, you need to top up your account. "},
    {6, "Report push action failed"},
    {7, "Request success but had some error value"},
    {8, "application user active number reach limitation."},
    {100, "App Key is invalid"},
    {101, "User ID is invalid"},
    {102, "Password is Invalid"},
    {103, "URL is invalid"},
    {104, "Token is invalid"},
    {107, "Invalid conversation"},
    {108, "Token expired"},
    {110, "Invalid parameter"},
    {111, "Unsupported operation"},
    {112, "The value of a query parameter exceeds the maximum."},
    {200, "The user is already logged in"},
    {201, "User is not logged in"},
    {202, "User authentication failed"},
    {203, "User already exist"},
    {204, "User does not exist"},
    {205, "Invalid parameter"},
    {206, "User is already logged in on another device"},
    {207, "User is already removed from the server"},
    {208, "Registration failed"},
    {209, "Failed to update push configurations"},
    {210, "User has no permission for this operation"},
    {211, "Failed to bind the device token "},
    {212, "Failed to unbind the device token "},
    {213, " Another device is bound "},
    {214, "User is logged in to too many devices"},
    {215, "User is muted"},
    {216, "User has changed the password"},
    {217, " User is forced to log out on another device "},
    {218, "Another user is already logged in"},
    {219, "User is muted by admin"},
    {220, "User is logged into a different device than last time and needs to log in again"},
    {221, "User is not on your contact list and you cannot send messages"},
    {300, "Server is unreachable"},
    {301, "Server response timeout"},
    {302, "Server is busy"},
    {303, "Unknown server error"},
    {304, "Failed to get server configurations"},
    {305, "Service is disabled"},
    {306, "Transfer decryption failed"},
    {308, "No matching server URL"},
    {309, "Server data is illegal"},
    {400, "File is not found"},
    {401, "Invalid file"},
    {402, "Failed to upload the file"},
    {403, "Failed to download the file"},
    {404, "Failed to delete the file"},
    {405, "File too large"},
    {407, "File is expired"},
    {500, "Message is invalid"},
    {501, "Message contains illegal content"},
    {504, "User exceeds the time limit for recalling the message"},
    {505, "Service is not enabled"},
    {507, "User is not in the allow list of the group or chat room "},
    {508, "Message blocked by external logic"},
    {509, " The maximum frequency of sending messages is exceeded"},
    {510, "Message body exceeds limit"},
    {511, "Message body edit failed"},
    {600, "Group ID is invalid"},
    {601, "User already joined the group"},
    {602, "User has not joined the group"},
    {603, "User has no permission for this operation"},
    {604, "The group member capacity is reached"},
    {605, " The ID of the group shared file is invalid "},
    {606, "Group does not exist"},
    {607, "Group is disabled"},
    {608, "Illegal group name "},
    {609, "Group member's attributes reach limit count."},
    {610, "Group member's attributes update failed."},
    {611, "Group member set attribute's key reach byte limit."},
    {612, "Group member set attribute's value reach byte limit."},
    {613, "User is in the group blocklist"},
    {700, "Chat room ID is invalid"},
    {701, "User already joined the chat room"},
    {702, "User has not joined the chat room"},
    {703, "User has no permission for this operation"},
    {704, "The chat room member capacity is reached"},
    {705, "Chat room does not exist"},
    {706, "Do not allow chat room owner to leave"},
    {707, "User is in the room blocklist"},
    {800, "Call id is invalid"},
    {801, "Calling in progress"},
    {802, "The peer user is offline"},
    {803, "Failed to establish the connection"},
    {804, "Invalid camera index"},
    {805, "Call cancel operation"},
    {806, "Call permission denied"},
    {807, "Call not joined"},
    {808, "Failed to join the call"},
    {809, "Call create failed"},
    {810, "Call unsub failed"},
    {816, "Conference room not exist"},
    {823, "Call speakers is full"},
    {900, " The maximum number of user IDs is exceeded."},
    {901, "User info exceeds the data length"},
    {1000, "Failed to add a contact"},
    {1001, "The inviter has exceeded the maximum number of contacts."},
    {1002, "The invitee has exceeded the maximum number of contacts "},
    {1100, "Presence parameter length is exceeded"},
    {1101, "User cannot subscribe to his or her own presence state"},
    {1110, "Translation parameter error"},
    {1111, "Translation service not enabled"},
    {1112, "Translation usage limit is exceeded"},
    {1113, "Failed to translate the message "},
    {1200, "Moderation failed"},
    {1299, "Third-party service failed"},
    {1400, "Message thread does not exist"},
    {1401, "Message thread ID already exists"},
    {1402, "The message id for creating a thread is invalid"},
  };
  return table;
}

}  // namespace

// Bound while the library loads, so code that runs earlier in another source file could find this
// reference not yet set. Look-ups in this file therefore call defaultErrorTable() directly.
const std::map<int, std::string>& g_defaultErrorDescriptions = defaultErrorTable();
// std::mutex has a constexpr constructor, so it is ready before any load-time code runs, and
// defaultDescription can lock it that early.
std::mutex g_ErrorDescriptionLock;

// Unlike setErrorCode, this accepts a negative code: XQError(-1) keeps -1 with an empty text, as
// the table has no such entry. XQError(301) gets "Server response timeout", while XQError(301,
// "late") keeps "late".
XQError::XQError(int code, const std::string& description)
    : mErrorCode(code),
      mDescription(description.empty() ? defaultDescription(code) : description) {}

void XQError::setErrorCode(int code, const std::string& description) {
  // Returning before either field is touched keeps code and text a matching pair: an error holding
  // 3 still holds 3 and its text after setErrorCode(-5, "x").
  if (code < 0) {
    return;
  }
  mErrorCode = code;
  // An earlier text never survives a call without a description; the new code's default replaces
  // it, even when that is empty. The conditional builds a separate string first, so passing this
  // object's own mDescription works.
  mDescription = description.empty() ? defaultDescription(code) : description;
}

std::string XQError::defaultDescription(int code) {
  // Fetched before the lock is taken, so the first-use build runs under the static's own guard and
  // not under the mutex.
  const std::map<int, std::string>& table = defaultErrorTable();
  std::lock_guard<std::mutex> lock(g_ErrorDescriptionLock);
  auto it = table.find(code);
  // Returns a copy, made while the lock is still held, so the caller keeps nothing that points
  // into the table. An unknown code gives an empty string and adds no entry, which operator[]
  // would do.
  return it == table.end() ? std::string() : it->second;
}

}  // namespace tenvik

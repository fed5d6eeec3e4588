#pragma once
// Text and path helpers of the public API: the conversions between public strings and the
// core's byte strings, the app-key test, trimming, the attachment buffer folder and its file
// names, the re-rooting of stored absolute paths and random UUID text. Every API class uses it.
#include <rapidjson/fwd.h>

#include <optional>
#include <string>
#include <vector>

#include "foundation/XQJsonReader.h"
#include "quarochat/QuaroChatValue.h"

namespace quaro {

// The public models this file uses.
using quarochat::QuaroChatValue;

class QuaroChatStringUtil {
 public:
  // The name of the default work folder, under the application-support folder.
  static constexpr char kDefaultWorkFolderName[] = "SorvaneSDK";
  // The folders of a home folder that hold applications' own files, as resetLocalPath knows them.
  static constexpr const char* kHomeApplicationFolders[] = {"/.local/share/", "/.cache/"};

  QuaroChatStringUtil() = delete;

  // The core text of |text| (its UTF-8 bytes, unchanged).
  static std::string toStdString(const std::string& text) { return text; }
  // The core text of |text|; a null pointer gives the empty text.
  static std::string toStdString(const char* text) { return text ? std::string(text) : std::string(); }
  // The core text of a string |value|; null and every other kind give the empty text.
  static std::string toStdString(const QuaroChatValue& value) { return value.stringValue(); }
  // |text| when it is valid UTF-8, else the empty string (never a broken string).
  static std::string stdToNSString(const std::string& text);
  // stdToNSString of each of |texts|, in order.
  static std::vector<std::string> stdToNSStrings(const std::vector<std::string>& texts);
  // The core text of the C string |text|; a null pointer gives the empty text.
  static std::string charToStdString(const char* text) { return toStdString(text); }
  // Whether |text| is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
  static bool isValidUtf8(const std::string& text);
  // Whether every string and member name inside the parsed JSON |json| is valid UTF-8: a JSON text
  // that is UTF-8 may still hold the escape of a lone surrogate (DC00, say), which decodes to
  // bytes no UTF-8 text holds. A text read as JSON passes both checks or counts as not JSON.
  static bool decodedJsonIsUtf8(const rapidjson::Value& json);
  // Parses the JSON text |text| into |document| as every JSON text from a peer or the server is
  // read: false when |text| is not UTF-8, does not parse (the reader's rules), or holds an escape
  // that decodes to text that is not UTF-8, so no key or value read from it is ever broken text.
  static bool parseUtf8Json(const std::string& text, tenvik::XQJsonReader::Document& document);
  static bool parseUtf8Json(const std::string& text, rapidjson::Document& document);

  // The bytes of the Base64 in |text| (QuaroChatDataUtil::dataWithBase64EncodedString).
  static std::optional<std::string> base64DecodedData(const std::string& text);

  // Whether |text| is not empty and splits on "#" into exactly two parts (either may be empty).
  static bool isAppkey(const std::string& text);
  // |text| without leading and trailing white space and line breaks (Unicode ones included).
  static std::string trimWhiteSpace(const std::string& text);

  // The work folder the client runs in; the client sets it from its options when it starts.
  static void setWorkPath(const std::string& path);
  static std::string workPath();
  // The folder where bodies made from bytes keep their files until sent: the work folder and
  // "/chatbuffer", made with its parents when missing (a failure there is ignored). "" while no
  // work folder is set (the client has not started), so nothing lands at the file-system root.
  static std::string dataBufferPath();
  // A new file path in dataBufferPath() named by the current time in milliseconds since 1970
  // ("thumb_" before the number when |thumbnail|). Creates no file. A number is never handed out
  // twice in one process: a call in the millisecond of the previous one takes the next number.
  // "" while dataBufferPath() is "".
  static std::string cacheFilePath(bool thumbnail);
  // The folder that stands for the platform's application-support folder: $XDG_DATA_HOME, else
  // the home folder's ".local/share".
  static std::string applicationSupportPath();
  // The current user's home folder ($HOME, else the password database's entry).
  static std::string homePath();
  // |path| stored by an earlier run, re-rooted when the user's folders moved (a new home folder
  // or data folder): unchanged when empty, inside the work folder or naming a file that exists;
  // from its last "/SorvaneSDK/" (the default work folder) on under the current
  // application-support folder; else from its last per-user application folder
  // ("/.local/share/" or "/.cache/") on under the current home folder; else unchanged.
  static std::string resetLocalPath(const std::string& path);

  // 36 characters of random UUID text (lower-case hex in the 8-4-4-4-12 layout).
  static std::string generateRandomUuid();
};

}  // namespace quaro

#include "api/utils/QuaroChatStringUtil.h"

#include <openssl/rand.h>
#include <pwd.h>
#include <rapidjson/document.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>

#include "api/utils/QuaroChatDataUtil.h"
#include "foundation/XQJsonReader.h"
#include "foundation/XQLog.h"
#include "foundation/XQPathUtil.h"
#include "foundation/XQStringUtil.h"

namespace quaro {

namespace {

std::mutex& workPathMutex() {
  static std::mutex mutex;
  return mutex;
}

// Never destroyed: a callback thread may still ask for the work folder while the process exits.
std::string& workPathValue() {
  static std::string& path = *new std::string;
  return path;
}

// Length of the Unicode white space or line break that starts |text| at |pos|, 0 when none.
size_t spaceAt(const std::string& text, size_t pos) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char c = byte(pos);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  const size_t left = text.size() - pos;
  if (c == 0xc2 && left >= 2 && (byte(pos + 1) == 0x85 || byte(pos + 1) == 0xa0)) return 2;
  if (left < 3) return 0;
  const unsigned char c1 = byte(pos + 1), c2 = byte(pos + 2);
  if (c == 0xe1 && c1 == 0x9a && c2 == 0x80) return 3;                  // U+1680
  if (c == 0xe2 && c1 == 0x80 && (c2 <= 0x8a || c2 == 0xa8 || c2 == 0xa9 || c2 == 0xaf)) {
    return 3;                                                           // U+2000-200A, 2028, 2029, 202F
  }
  if (c == 0xe2 && c1 == 0x81 && c2 == 0x9f) return 3;                  // U+205F
  if (c == 0xe3 && c1 == 0x80 && c2 == 0x80) return 3;                  // U+3000
  return 0;
}

// Length of the white space that ends |text| before |end|, 0 when none.
size_t spaceBefore(const std::string& text, size_t end) {
  for (size_t length = 1; length <= 3 && length <= end; ++length) {
    if (spaceAt(text, end - length) == length) return length;
  }
  return 0;
}

}  // namespace

bool QuaroChatStringUtil::isValidUtf8(const std::string& text) { return tenvik::XQStringUtil::isValidUtf8(text); }

bool QuaroChatStringUtil::decodedJsonIsUtf8(const rapidjson::Value& json) {
  // The reader has refused texts nested deeper than its limit, so this recursion is bounded.
  if (json.IsString()) return isValidUtf8(tenvik::XQJsonReader::text(json));
  if (json.IsArray()) {
    for (const auto& element : json.GetArray()) {
      if (!decodedJsonIsUtf8(element)) return false;
    }
  }
  if (json.IsObject()) {
    for (const auto& member : json.GetObject()) {
      if (!decodedJsonIsUtf8(member.name) || !decodedJsonIsUtf8(member.value)) return false;
    }
  }
  return true;
}

bool QuaroChatStringUtil::parseUtf8Json(const std::string& text, tenvik::XQJsonReader::Document& document) {
  return isValidUtf8(text) && tenvik::XQJsonReader::parse(text, document) && decodedJsonIsUtf8(document.root());
}

bool QuaroChatStringUtil::parseUtf8Json(const std::string& text, rapidjson::Document& document) {
  return isValidUtf8(text) && tenvik::XQJsonReader::parse(text, document) && decodedJsonIsUtf8(document);
}

std::string QuaroChatStringUtil::stdToNSString(const std::string& text) {
  return isValidUtf8(text) ? text : std::string();
}

std::vector<std::string> QuaroChatStringUtil::stdToNSStrings(const std::vector<std::string>& texts) {
  std::vector<std::string> result;
  result.reserve(texts.size());
  for (const std::string& text : texts) result.push_back(stdToNSString(text));
  return result;
}

std::optional<std::string> QuaroChatStringUtil::base64DecodedData(const std::string& text) {
  return QuaroChatDataUtil::dataWithBase64EncodedString(text);
}

bool QuaroChatStringUtil::isAppkey(const std::string& text) {
  if (text.empty()) return false;
  const size_t first = text.find('#');
  return first != std::string::npos && text.find('#', first + 1) == std::string::npos;
}

std::string QuaroChatStringUtil::trimWhiteSpace(const std::string& text) {
  size_t begin = 0;
  while (begin < text.size()) {
    const size_t length = spaceAt(text, begin);
    if (length == 0) break;
    begin += length;
  }
  size_t end = text.size();
  while (end > begin) {
    const size_t length = spaceBefore(text, end);
    if (length == 0 || end - length < begin) break;
    end -= length;
  }
  return text.substr(begin, end - begin);
}

void QuaroChatStringUtil::setWorkPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(workPathMutex());
  workPathValue() = path;
}

std::string QuaroChatStringUtil::workPath() {
  std::lock_guard<std::mutex> lock(workPathMutex());
  return workPathValue();
}

std::string QuaroChatStringUtil::dataBufferPath() {
  const std::string work = workPath();
  // Before the client has started there is no work folder, and "/chatbuffer" would put the host's
  // bytes at the root of the file system: no buffer folder then.
  if (work.empty()) {
    tenvik::XQLog::warning() << "No work folder yet: bytes for a message body are not kept on disk.";
    return std::string();
  }
  const std::string path = work + "/chatbuffer";
  if (!tenvik::XQPathUtil::isDirectory(path)) tenvik::XQPathUtil::makeDirectory(path);
  return path;
}

std::string QuaroChatStringUtil::cacheFilePath(bool thumbnail) {
  // Two bodies made within one millisecond must not share a file (the second would replace the
  // first one's picture), so a number is never handed out twice: a call in the same millisecond
  // as the previous one takes the next number.
  static std::mutex mutex;
  static long long lastIssued[2] = {0, 0};
  const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  long long ms;
  {
    std::lock_guard<std::mutex> lock(mutex);
    long long& last = lastIssued[thumbnail ? 1 : 0];
    ms = now > last ? now : last + 1;
    last = ms;
  }
  char name[40];
  std::snprintf(name, sizeof(name), thumbnail ? "thumb_%lld" : "%lld", ms);
  const std::string buffer = dataBufferPath();
  return buffer.empty() ? std::string() : buffer + "/" + name;
}

std::string QuaroChatStringUtil::homePath() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return home;
  const passwd* entry = getpwuid(getuid());
  return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

std::string QuaroChatStringUtil::applicationSupportPath() {
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  if (dataHome != nullptr && *dataHome == '/') return dataHome;
  return homePath() + "/.local/share";
}

std::string QuaroChatStringUtil::resetLocalPath(const std::string& path) {
  const std::string work = workPath();
  if (path.empty() || (!work.empty() && path.find(work) != std::string::npos)) return path;
  // A file still where it was stored has not moved, whatever folders its path names.
  std::error_code ignored;
  if (std::filesystem::exists(path, ignored)) return path;
  // The library's default work folder of an earlier run: the same place under today's data folder.
  const std::string defaultFolder = std::string("/") + kDefaultWorkFolderName + "/";
  size_t at = path.rfind(defaultFolder);
  if (at != std::string::npos) return applicationSupportPath() + path.substr(at);
  // The per-user application folders of an earlier home folder: the same place under today's.
  at = std::string::npos;
  for (const char* folder : kHomeApplicationFolders) {
    const size_t last = path.rfind(folder);
    if (last != std::string::npos && (at == std::string::npos || last > at)) at = last;
  }
  if (at != std::string::npos) return homePath() + path.substr(at);
  return path;
}

std::string QuaroChatStringUtil::generateRandomUuid() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) {
    static const char kAlphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device device;
    std::uniform_int_distribution<size_t> pick(0, sizeof(kAlphabet) - 2);
    for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(kAlphabet[pick(device)]);
  }
  std::string text;
  text.reserve(36);
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < sizeof(bytes); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0f]);
  }
  return text;
}

}  // namespace quaro

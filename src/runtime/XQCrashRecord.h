#pragma once
// The field form of a crash record, one line of "crash_records.csv": the crash monitor writes its
// texts with appendCrashRecordText inside the crash's signal handler, and the runtime reads the
// line back with splitCrashRecord at the next start. Fields are parted by "|" and a record ends
// at its line end, so a text (a work folder, a user name) holding either would move every later
// field or cut the record in two: inside a text "\" is written "\\", "|" "\x7c", a line feed
// "\x0a" and a carriage return "\x0d". A record written before texts were escaped reads as it
// was unless it holds one of those forms.
#include <string>
#include <vector>

#include "foundation/XQSignalSafeWriter.h"

namespace tenvik {

namespace crash_record {

inline constexpr char kSeparator = '|';

// The escaped form of the byte |c|, or null when it is written as it is.
inline const char* escapeOf(char c) {
  switch (c) {
    case '\\':
      return "\\\\";
    case kSeparator:
      return "\\x7c";
    case '\n':
      return "\\x0a";
    case '\r':
      return "\\x0d";
    default:
      return nullptr;
  }
}

// |field| read back from the field form: only the forms escapeOf gives are undone, any other
// backslash stays as it is.
inline std::string unescape(const std::string& field) {
  std::string text;
  text.reserve(field.size());
  size_t i = 0;
  while (i < field.size()) {
    size_t taken = 0;
    if (field[i] == '\\') {
      for (const char c : {'\\', kSeparator, '\n', '\r'}) {
        const std::string form = escapeOf(c);
        if (field.compare(i, form.size(), form) == 0) {
          text.push_back(c);
          taken = form.size();
          break;
        }
      }
    }
    if (taken == 0) {
      text.push_back(field[i]);
      taken = 1;
    }
    i += taken;
  }
  return text;
}

}  // namespace crash_record

// Appends |text| (up to its zero byte; nothing for null) to |writer| in the field form. Safe
// inside a signal handler: it neither allocates nor locks.
inline void appendCrashRecordText(XQSignalSafeWriter& writer, const char* text) {
  if (text == nullptr) return;
  for (; *text != '\0'; ++text) {
    const char* escaped = crash_record::escapeOf(*text);
    if (escaped != nullptr) {
      writer.text(escaped);
    } else {
      writer.text(text, 1);
    }
  }
}

// The fields of the record |line| (without its line end), each read back from the field form.
inline std::vector<std::string> splitCrashRecord(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t end = line.find(crash_record::kSeparator, start);
    const size_t length = end == std::string::npos ? std::string::npos : end - start;
    fields.push_back(crash_record::unescape(line.substr(start, length)));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return fields;
}

}  // namespace tenvik

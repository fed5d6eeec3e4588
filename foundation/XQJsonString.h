#pragma once
// A string that holds JSON text. As a typed attribute value it is a kind of its own, so that JSON
// text is never mistaken for ordinary text; it does not check that its text is JSON.
#include <string>

namespace tenvik {

class XQJsonString : public std::string {
 public:
  XQJsonString() = default;
  // Holds a copy of the JSON text |json|.
  explicit XQJsonString(const std::string& json) : std::string(json) {}
  XQJsonString(const XQJsonString&) = default;
  XQJsonString& operator=(const XQJsonString&) = default;
  virtual ~XQJsonString() = default;

  // Replaces the text with |json|.
  XQJsonString& operator=(const std::string& json) {
    std::string::operator=(json);
    return *this;
  }
  // Replaces the text with the zero-terminated |json|.
  XQJsonString& operator=(const char* json) {
    std::string::operator=(json);
    return *this;
  }

  // The JSON text.
  const std::string& get() const { return *this; }
};

}  // namespace tenvik

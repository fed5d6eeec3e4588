#pragma once
// One log line under construction: values are appended with <<, and when the stream is
// destroyed the line is stamped with the local time and handed to its log. Obtained by value
// from the XQLog getters; a stream filtered out by the log level is inert and costs nothing.
#include <memory>
#include <sstream>
#include <string>

namespace tenvik {

class Logstream {
 public:
  // An inert stream: everything appended is dropped.
  Logstream() = default;
  // A live stream of the log |logIndex| (0 the SDK log, 1 the message log).
  explicit Logstream(int logIndex);
  Logstream(Logstream&& other) noexcept = default;
  Logstream& operator=(Logstream&&) = delete;
  Logstream(const Logstream&) = delete;
  Logstream& operator=(const Logstream&) = delete;
  // Ends the line: prefixes the local time and hands it to the log.
  ~Logstream();

  // Appends the standard text form of |value| (booleans as 0 and 1).
  template <typename T>
  Logstream& operator<<(const T& value) {
    if (mBuffer) {
      *mBuffer << value;
    }
    return *this;
  }
  // Appends |text|; a null pointer appends nothing.
  Logstream& operator<<(const char* text) {
    if (mBuffer && text != nullptr) {
      *mBuffer << text;
    }
    return *this;
  }
  Logstream& operator<<(char* text) { return *this << static_cast<const char*>(text); }

  // Whether the stream keeps what is appended (false when filtered out by the level).
  bool isLive() const { return mBuffer != nullptr; }

 private:
  std::unique_ptr<std::ostringstream> mBuffer;
  int mLogIndex = 0;
};

}  // namespace tenvik

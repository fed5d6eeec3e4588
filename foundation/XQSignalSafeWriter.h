#pragma once
// Text built in a caller's fixed buffer without allocating, locking or calling the C library's
// formatting, so that it can run inside a signal handler: the crash-dump facility and the crash
// monitor write their records with it. Like snprintf, it keeps at most capacity - 1 characters
// followed by a zero byte and drops whatever does not fit.
#include <cstddef>
#include <cstdint>

namespace tenvik {

class XQSignalSafeWriter {
 public:
  // Writes into the |capacity| bytes at |buffer| (at least 1), starting empty.
  XQSignalSafeWriter(char* buffer, size_t capacity) : mBuffer(buffer), mCapacity(capacity) { mBuffer[0] = '\0'; }
  XQSignalSafeWriter(const XQSignalSafeWriter&) = delete;
  XQSignalSafeWriter& operator=(const XQSignalSafeWriter&) = delete;

  // Appends |text| up to its zero byte; a null |text| appends nothing.
  XQSignalSafeWriter& text(const char* text) {
    if (text == nullptr) return *this;
    while (*text != '\0') put(*text++);
    return *this;
  }
  // Appends the first |length| characters of |text|.
  XQSignalSafeWriter& text(const char* text, size_t length) {
    for (size_t i = 0; i < length; ++i) put(text[i]);
    return *this;
  }
  // Appends |value| in decimal, with a leading '-' when negative.
  XQSignalSafeWriter& decimal(int64_t value) {
    if (value < 0) {
      put('-');
      // Negating in unsigned arithmetic keeps the most negative value exact.
      return unsignedDecimal(0 - static_cast<uint64_t>(value));
    }
    return unsignedDecimal(static_cast<uint64_t>(value));
  }
  // Appends |value| in decimal.
  XQSignalSafeWriter& unsignedDecimal(uint64_t value) { return digits(value, 10); }
  // Appends |value| in lower-case hexadecimal, without a prefix.
  XQSignalSafeWriter& hex(uint64_t value) { return digits(value, 16); }

  // The characters kept so far (zero-terminated).
  const char* c_str() const { return mBuffer; }
  size_t size() const { return mSize; }

 private:
  void put(char c) {
    if (mSize + 1 >= mCapacity) return;
    mBuffer[mSize++] = c;
    mBuffer[mSize] = '\0';
  }
  XQSignalSafeWriter& digits(uint64_t value, unsigned base) {
    char reversed[24];
    size_t count = 0;
    do {
      reversed[count++] = "0123456789abcdef"[value % base];
      value /= base;
    } while (value != 0);
    while (count > 0) put(reversed[--count]);
    return *this;
  }

  char* mBuffer;
  size_t mCapacity;
  size_t mSize = 0;
};

}  // namespace tenvik

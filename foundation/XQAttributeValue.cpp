#include "foundation/XQAttributeValue.h"

#include <sqlite3.h>

#include <charconv>
#include <cmath>
#include <type_traits>

#include "foundation/XQStringUtil.h"

namespace tenvik {

namespace {

// The shortest decimal text that reads back to exactly |value| ("3", "0.1", "1234567.89",
// "1e-05"): a floating value keeps every digit it has. Texts in the older six-digit form
// ("1.23457e+06") still read back, as any decimal or exponent text does.
template <typename Floating>
std::string shortestText(Floating value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value);
  if (ec != std::errc()) {
    return XQStringUtil::convert2String(value);
  }
  return std::string(buffer, end);
}

// Whole numbers other than the character types, whose stream text is the character itself.
template <typename T>
constexpr bool kDecimalInteger = std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                 !std::is_same_v<T, char> && !std::is_same_v<T, unsigned char>;

template <typename T>
std::string textOf(const T& value) {
  if constexpr (std::is_floating_point_v<T>) {
    return shortestText(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    return value ? "1" : "0";  // as a stream writes it
  } else if constexpr (kDecimalInteger<T>) {
    // The same digits a stream writes, without the cost of making one.
    char buffer[24];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value);
    return std::string(buffer, end);
  } else {
    return XQStringUtil::convert2String(value);
  }
}

// The value a default input stream reads from |text|. The texts values keep are plain decimal
// numbers, which std::from_chars reads to the same value far faster; any other text (white
// space, a "+", trailing characters, a number out of range or not finite) goes to the stream.
template <typename T>
T read(const std::string& text) {
  if constexpr (kDecimalInteger<T> || std::is_floating_point_v<T>) {
    T value{};
    const char* end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, value);
    bool exact = !text.empty() && ec == std::errc() && stop == end;
    if constexpr (std::is_floating_point_v<T>) {
      exact = exact && std::isfinite(value);
    }
    if (exact) {
      return value;
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    return read<long long>(text) != 0;  // any integer but 0, as XQStringUtil reads a flag
  }
  return XQStringUtil::convertFromString<T>(text);
}

}  // namespace

XQAttributeValue::XQAttributeValue(const XQAttributeValue& other) {
  std::lock_guard<std::mutex> lock(other.mMutex);
  mText = other.mText;
  mType = other.mType;
  mList = other.mList;
}

XQAttributeValue::XQAttributeValue(XQAttributeValue&& other) noexcept {
  std::lock_guard<std::mutex> lock(other.mMutex);
  mText = std::move(other.mText);
  mType = other.mType;
  mList = std::move(other.mList);
}

XQAttributeValue& XQAttributeValue::operator=(const XQAttributeValue& other) {
  if (this == &other) {
    return *this;
  }
  // Copied under |other|'s lock, installed under this one's: never both at once.
  std::string text;
  int32_t type;
  std::vector<std::string> list;
  {
    std::lock_guard<std::mutex> lock(other.mMutex);
    text = other.mText;
    type = other.mType;
    list = other.mList;
  }
  replace(std::move(text), type, std::move(list));
  return *this;
}

XQAttributeValue& XQAttributeValue::operator=(XQAttributeValue&& other) noexcept {
  if (this == &other) {
    return *this;
  }
  std::string text;
  int32_t type;
  std::vector<std::string> list;
  {
    std::lock_guard<std::mutex> lock(other.mMutex);
    text = std::move(other.mText);
    type = other.mType;
    list = std::move(other.mList);
  }
  replace(std::move(text), type, std::move(list));
  return *this;
}

void XQAttributeValue::replace(std::string text, int32_t type, std::vector<std::string> list) {
  std::lock_guard<std::mutex> lock(mMutex);
  mText = std::move(text);
  mType = type;
  mList = std::move(list);
}

int32_t XQAttributeValue::typeCode() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mType;
}

std::string XQAttributeValue::text() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mText;
}

template <typename T>
void XQAttributeValue::setValue(const T& value) {
  // The new state is made before the lock is taken; readers see the old or the new one whole.
  if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    replace(std::string(), codeOf<T>(), value);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, XQJsonString> ||
                       std::is_same_v<T, char*>) {
    replace(std::string(value), codeOf<T>(), {});
  } else {
    replace(textOf(value), codeOf<T>(), {});
  }
}

void XQAttributeValue::setValue(const char* value) { replace(std::string(value), STRING, {}); }

template <typename T>
T XQAttributeValue::value() const {
  std::lock_guard<std::mutex> lock(mMutex);
  if constexpr (std::is_same_v<T, std::string>) {
    return mText;
  } else if constexpr (std::is_same_v<T, XQJsonString>) {
    return XQJsonString(mText);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return mList;
  } else if constexpr (std::is_same_v<T, long>) {
    return static_cast<long>(read<long long>(mText));
  } else if constexpr (std::is_same_v<T, unsigned long>) {
    return static_cast<unsigned long>(read<unsigned long long>(mText));
  } else {
    return read<T>(mText);
  }
}

bool XQAttributeValue::write(XQJsonWriter* writer) const {
  if (writer == nullptr) {
    return false;
  }
  std::lock_guard<std::mutex> lock(mMutex);
  switch (mType) {
    case BOOL:
      writer->Bool(read<bool>(mText));
      break;
    case CHAR:
    case UCHAR:
    case SHORT:
    case USHORT:
    case INT:
      writer->Int(read<int>(mText));
      break;
    case UINT:
      writer->Uint(read<unsigned int>(mText));
      break;
    case INT64:
      writer->Int64(read<long long>(mText));
      break;
    case UINT64:
      writer->Uint64(read<unsigned long long>(mText));
      break;
    case FLOAT:
    case DOUBLE:
      writer->Double(read<double>(mText));
      break;
    case STRING:
    case JSON_STRING:
      // Whole, zero bytes included: a stored message keeps the whole value the server has.
      writeJsonString(*writer, mText);
      break;
    case STRING_LIST:
      writer->StartArray();
      for (const std::string& item : mList) {
        writeJsonString(*writer, item);
      }
      writer->EndArray();
      break;
    case UNSET:
      writer->Null();
      break;
    default:
      return false;
  }
  return true;
}

bool XQAttributeValue::bind(sqlite3_stmt* statement, int index, bool borrowText) const {
  if (statement == nullptr) {
    return false;
  }
  std::lock_guard<std::mutex> lock(mMutex);
  int rc = SQLITE_OK;
  switch (mType) {
    case BOOL:
      rc = sqlite3_bind_int(statement, index, read<bool>(mText) ? 1 : 0);
      break;
    case CHAR:
    case UCHAR:
    case SHORT:
    case USHORT:
    case INT:
      rc = sqlite3_bind_int(statement, index, read<int>(mText));
      break;
    case UINT:
      // Values past 2^31 need the 64-bit binding to read back unchanged.
      rc = sqlite3_bind_int64(statement, index, read<unsigned int>(mText));
      break;
    case INT64:
      rc = sqlite3_bind_int64(statement, index, read<long long>(mText));
      break;
    case UINT64:
      // SQLite integers are signed 64-bit: keep the bits, so a value past 2^63 reads back
      // unchanged when the reader casts it to unsigned.
      rc = sqlite3_bind_int64(statement, index,
                              static_cast<sqlite3_int64>(read<unsigned long long>(mText)));
      break;
    case FLOAT:
    case DOUBLE:
      rc = sqlite3_bind_double(statement, index, read<double>(mText));
      break;
    case STRING:
    case JSON_STRING:
      // SQLITE_TRANSIENT: SQLite takes its own copy of the whole text, zero bytes included, and
      // frees it when the statement no longer needs it. SQLITE_STATIC: it reads mText in place.
      rc = sqlite3_bind_text64(statement, index, mText.data(), mText.size(),
                               borrowText ? SQLITE_STATIC : SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    case UNSET:
      rc = sqlite3_bind_null(statement, index);
      break;
    default:
      return false;
  }
  return rc == SQLITE_OK;
}

#define XQ_ATTRIBUTE_TYPE(T)                              \
  template void XQAttributeValue::setValue<T>(const T&); \
  template T XQAttributeValue::value<T>() const;
XQ_ATTRIBUTE_TYPE(bool)
XQ_ATTRIBUTE_TYPE(char)
XQ_ATTRIBUTE_TYPE(unsigned char)
XQ_ATTRIBUTE_TYPE(short)
XQ_ATTRIBUTE_TYPE(unsigned short)
XQ_ATTRIBUTE_TYPE(int)
XQ_ATTRIBUTE_TYPE(unsigned int)
XQ_ATTRIBUTE_TYPE(long)
XQ_ATTRIBUTE_TYPE(unsigned long)
XQ_ATTRIBUTE_TYPE(long long)
XQ_ATTRIBUTE_TYPE(unsigned long long)
XQ_ATTRIBUTE_TYPE(float)
XQ_ATTRIBUTE_TYPE(double)
XQ_ATTRIBUTE_TYPE(std::string)
XQ_ATTRIBUTE_TYPE(XQJsonString)
XQ_ATTRIBUTE_TYPE(std::vector<std::string>)
#undef XQ_ATTRIBUTE_TYPE
template void XQAttributeValue::setValue<char*>(char* const&);

}  // namespace tenvik

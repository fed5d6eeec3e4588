#pragma once
// One value of a public dictionary or list: the typed values a host application puts into a
// message's extension attributes or a body description (null, flags, numbers of a given width,
// text, lists and dictionaries). The message and the dictionary helpers read it by kind.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quarochat {

class QuaroChatValue;
using QuaroChatList = std::vector<QuaroChatValue>;
using QuaroChatDictionary = std::map<std::string, QuaroChatValue>;

class QuaroChatValue {
 public:
  // The kind the value was made with; numbers remember their width and signedness.
  enum class Kind {
    Null,
    Bool,
    Int8,
    Int16,
    Int32,
    Int64,
    UInt8,
    UInt16,
    UInt32,
    UInt64,
    Float,
    Double,
    String,
    List,
    Dictionary,
  };

  // Null.
  QuaroChatValue() = default;
  QuaroChatValue(std::nullptr_t) {}  // NOLINT: null converts like the platform's null object
  QuaroChatValue(bool value);
  QuaroChatValue(int8_t value);
  QuaroChatValue(int16_t value);
  QuaroChatValue(int32_t value);
  QuaroChatValue(long value);
  QuaroChatValue(long long value);
  QuaroChatValue(uint8_t value);
  QuaroChatValue(uint16_t value);
  QuaroChatValue(uint32_t value);
  QuaroChatValue(unsigned long value);
  QuaroChatValue(unsigned long long value);
  QuaroChatValue(float value);
  QuaroChatValue(double value);
  QuaroChatValue(std::string value);
  QuaroChatValue(const char* value);  // a null pointer gives null
  QuaroChatValue(QuaroChatList value);
  QuaroChatValue(QuaroChatDictionary value);

  Kind kind() const { return mKind; }
  bool isNull() const { return mKind == Kind::Null; }
  bool isString() const { return mKind == Kind::String; }
  bool isList() const { return mKind == Kind::List; }
  bool isDictionary() const { return mKind == Kind::Dictionary; }
  // A flag or a number of any width.
  bool isNumber() const;
  bool isFloatingPoint() const { return mKind == Kind::Float || mKind == Kind::Double; }
  bool isUnsigned() const;

  // The text of a string value; empty for every other kind.
  const std::string& stringValue() const;
  // A number as a signed 64-bit integer (floating point truncated and clamped, unsigned 64-bit
  // values keep their bits); 0 for what is not a number.
  int64_t int64Value() const;
  // A number as an unsigned 64-bit integer (its bits when signed); 0 for what is not a number.
  uint64_t uint64Value() const;
  // A number as a double; 0 for what is not a number.
  double doubleValue() const;
  // The elements of a list value, the members of a dictionary value; empty for other kinds.
  const QuaroChatList& listValue() const;
  const QuaroChatDictionary& dictionaryValue() const;

  // Equal kind and equal content (lists and dictionaries compared element by element).
  bool operator==(const QuaroChatValue& other) const;
  bool operator!=(const QuaroChatValue& other) const { return !(*this == other); }

  // The compact JSON text of a list or dictionary value (also of a scalar), or nothing when the
  // value nests deeper than the JSON reader accepts or holds a number or a text (one that is not
  // UTF-8) JSON cannot carry.
  std::optional<std::string> toJson() const;
  // The value of the JSON text |json| (a dictionary, a list, a string, a number or null), or
  // nothing when |json| is not one JSON value or not valid UTF-8. Integers read as Int64
  // (UInt64 above its range), other numbers as Double, true and false as Bool.
  static std::optional<QuaroChatValue> fromJson(const std::string& json);

 private:
  Kind mKind = Kind::Null;
  int64_t mInt = 0;
  uint64_t mUInt = 0;
  double mDouble = 0;
  std::string mString;
  std::shared_ptr<const QuaroChatList> mList;
  std::shared_ptr<const QuaroChatDictionary> mDictionary;
};

}  // namespace quarochat

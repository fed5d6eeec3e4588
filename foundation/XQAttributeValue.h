#pragma once
// The core's one typed value: remembers the type it was made from and keeps the value as text.
// It carries messages' extension attributes, REST body parameters, configuration values and
// SQL statement parameters, and turns into its text, one JSON value or one bound SQL parameter.
// One value object may be shared (a message's attribute maps) and changed in place on one thread
// while another reads it, so every operation takes the value's own lock.
#include <cstdint>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/XQJsonString.h"
#include "foundation/XQJsonWriter.h"

struct sqlite3_stmt;

namespace tenvik {

class XQAttributeValue {
 public:
  // The type a value was made from; stored with the value (also in stored data) as its number.
  enum TypeCode : int32_t {
    BOOL = 0,
    CHAR = 1,
    UCHAR = 2,
    SHORT = 3,
    USHORT = 4,
    INT = 5,
    UINT = 6,
    INT64 = 7,
    UINT64 = 8,
    FLOAT = 9,
    DOUBLE = 10,
    STRING = 11,
    STRING_LIST = 12,
    JSON_STRING = 13,
    UNSET = 14,
  };

  // The type code of the argument type T; |long| and |unsigned long| count as their 64-bit kin.
  template <typename T>
  static constexpr int32_t codeOf();

  // An unset value: empty text, code 14, empty list.
  XQAttributeValue() = default;
  // A value of the type of |value| holding its text form.
  XQAttributeValue(bool value) { setValue(value); }
  XQAttributeValue(char value) { setValue(value); }
  XQAttributeValue(unsigned char value) { setValue(value); }
  XQAttributeValue(short value) { setValue(value); }
  XQAttributeValue(unsigned short value) { setValue(value); }
  XQAttributeValue(int value) { setValue(value); }
  XQAttributeValue(unsigned int value) { setValue(value); }
  XQAttributeValue(long value) { setValue(value); }
  XQAttributeValue(unsigned long value) { setValue(value); }
  XQAttributeValue(long long value) { setValue(value); }
  XQAttributeValue(unsigned long long value) { setValue(value); }
  XQAttributeValue(float value) { setValue(value); }
  XQAttributeValue(double value) { setValue(value); }
  // A text value (code 11) holding |value|; |value| must not be null.
  XQAttributeValue(const std::string& value) { setValue(value); }
  // A text value (code 11) taking over |value|'s text without a copy.
  XQAttributeValue(std::string&& value) : mText(std::move(value)), mType(STRING) {}
  XQAttributeValue(const char* value) { setValue(value); }
  // A JSON-text value (code 13) holding the text of |value|.
  XQAttributeValue(const XQJsonString& value) { setValue(value); }
  // A string-list value (code 12) holding a copy of |value|.
  XQAttributeValue(const std::vector<std::string>& value) { setValue(value); }

  // Copies and moves take text, code and list of |other| as one consistent state.
  XQAttributeValue(const XQAttributeValue& other);
  XQAttributeValue(XQAttributeValue&& other) noexcept;
  XQAttributeValue& operator=(const XQAttributeValue& other);
  XQAttributeValue& operator=(XQAttributeValue&& other) noexcept;
  ~XQAttributeValue() = default;

  // The type code the value was made from.
  int32_t typeCode() const;
  // A copy of the value's text form; empty for a string list and an unset value.
  std::string text() const;

  // Whether the value was made from type T.
  template <typename T>
  bool is() const {
    return typeCode() == codeOf<T>();
  }

  // Replaces the value with |value|, taking the type of T. Defined for the types the
  // constructors take (and char*).
  template <typename T>
  void setValue(const T& value);
  // Replaces the value with the text |value| (code 11); |value| must not be null.
  void setValue(const char* value);

  // The value as T: numbers and flags read from the text whatever the stored type ("abc" as int
  // gives 0), a copy of the text, of the list, or the text as JSON text. Defined for the types
  // the constructors take.
  template <typename T>
  T value() const;

  // Writes the value as exactly one JSON value on |writer|; false for a null writer or an
  // unknown type code (then nothing is written).
  bool write(XQJsonWriter* writer) const;
  // Binds the value to the 1-based parameter |index| of the prepared |statement|; false for a
  // null statement, a string list, an unknown type code or an SQLite error. Unsigned 64-bit
  // values are bound as the signed integer of the same bits: a reader casts the column's 64-bit
  // integer back to unsigned. A text is bound as SQLite's own copy, unless |borrowText|: then
  // SQLite reads this value's text in place, so the value must stay alive and unchanged until
  // the statement's bindings are cleared or it is finalized.
  bool bind(sqlite3_stmt* statement, int index, bool borrowText = false) const;

 private:
  // Installs text, code and list made by a setter or taken from another value.
  void replace(std::string text, int32_t type, std::vector<std::string> list);

  // Guards the three fields below; never held while another value's lock is taken.
  mutable std::mutex mMutex;
  std::string mText;
  int32_t mType = UNSET;
  std::vector<std::string> mList;
};

template <typename T>
constexpr int32_t XQAttributeValue::codeOf() {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, bool>) return BOOL;
  else if constexpr (std::is_same_v<U, char>) return CHAR;
  else if constexpr (std::is_same_v<U, unsigned char>) return UCHAR;
  else if constexpr (std::is_same_v<U, short>) return SHORT;
  else if constexpr (std::is_same_v<U, unsigned short>) return USHORT;
  else if constexpr (std::is_same_v<U, int>) return INT;
  else if constexpr (std::is_same_v<U, unsigned int>) return UINT;
  else if constexpr (std::is_same_v<U, long> || std::is_same_v<U, long long>) return INT64;
  else if constexpr (std::is_same_v<U, unsigned long> || std::is_same_v<U, unsigned long long>)
    return UINT64;
  else if constexpr (std::is_same_v<U, float>) return FLOAT;
  else if constexpr (std::is_same_v<U, double>) return DOUBLE;
  else if constexpr (std::is_same_v<U, XQJsonString>) return JSON_STRING;
  else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, char*> ||
                     std::is_same_v<U, const char*>)
    return STRING;
  else if constexpr (std::is_same_v<U, std::vector<std::string>>) return STRING_LIST;
  else static_assert(sizeof(T) == 0, "no attribute type code for this type");
}

}  // namespace tenvik

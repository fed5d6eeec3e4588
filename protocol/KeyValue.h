#pragma once
// One typed attribute (key, value type, value in one of four slots): message extensions, command
// parameters, custom-message fields and meta extensions. Wraps one schema KeyValue.
#include <memory>
#include <string>
#include <type_traits>

#include "keyvalue.pb.h"
#include "protocol/BaseNode.h"

namespace tenvik::protocol {

class KeyValue : public BaseNode {
 public:
  enum ValueType : int {
    BOOL = 1,
    INT = 2,
    UINT = 3,
    LLINT = 4,
    FLOAT = 5,
    DOUBLE = 6,
    STRING = 7,
    JSON_STRING = 8,
  };

  // Stores `key` (also when empty) and `value` with the type of its kind: bool, int, unsigned
  // int, long long, float, double or std::string.
  template <typename T>
  KeyValue(const std::string& key, const T& value);
  // Stores `key` and the text `value` as a STRING.
  KeyValue(const std::string& key, const char* value);
  // A copy of the schema message `pb`.
  explicit KeyValue(const pb::KeyValue& pb);
  KeyValue(const KeyValue& other);
  KeyValue& operator=(const KeyValue& other);
  ~KeyValue() override;

  const std::string& key() const { return pb_->key(); }
  // The type number, or -1 when the type is unset.
  int valueType() const { return pb_->has_type() ? static_cast<int>(pb_->type()) : -1; }
  // Sets the type to `type` without touching or converting the stored value.
  void setValueType(ValueType type);

  // Reads the slot that matches T; another slot gives T's zero value. The integer slot reads as
  // bool, int, unsigned int or long long, the 32-bit forms keeping its low 32 bits.
  template <typename T>
  T value() const;

  // A copy of this pair's schema message, owned by the caller.
  std::unique_ptr<pb::KeyValue> clone() const;
  const pb::KeyValue& pb() const { return *pb_; }
  std::string toString() override;

 private:
  explicit KeyValue(const std::string& key);

  std::unique_ptr<pb::KeyValue> pb_;
};

template <typename T>
KeyValue::KeyValue(const std::string& key, const T& value) : KeyValue(key) {
  if constexpr (std::is_same_v<T, bool>) {
    pb_->set_type(pb::KeyValue::BOOL);
    pb_->set_varint_value(value ? 1 : 0);
  } else if constexpr (std::is_same_v<T, int>) {
    pb_->set_type(pb::KeyValue::INT);
    pb_->set_varint_value(static_cast<long long>(value));
  } else if constexpr (std::is_same_v<T, unsigned int>) {
    pb_->set_type(pb::KeyValue::UINT);
    pb_->set_varint_value(static_cast<long long>(static_cast<unsigned long long>(value)));
  } else if constexpr (std::is_same_v<T, long long>) {
    pb_->set_type(pb::KeyValue::LLINT);
    pb_->set_varint_value(value);
  } else if constexpr (std::is_same_v<T, float>) {
    pb_->set_type(pb::KeyValue::FLOAT);
    pb_->set_float_value(value);
  } else if constexpr (std::is_same_v<T, double>) {
    pb_->set_type(pb::KeyValue::DOUBLE);
    pb_->set_double_value(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    pb_->set_type(pb::KeyValue::STRING);
    pb_->set_string_value(value);
  } else {
    static_assert(!sizeof(T), "KeyValue holds bool, int, unsigned int, long long, float, "
                              "double or std::string");
  }
}

template <typename T>
T KeyValue::value() const {
  if constexpr (std::is_same_v<T, bool>) {
    return pb_->has_varint_value() && pb_->varint_value() != 0;
  } else if constexpr (std::is_same_v<T, int> || std::is_same_v<T, unsigned int>) {
    if (!pb_->has_varint_value()) return 0;
    return static_cast<T>(static_cast<uint32_t>(static_cast<uint64_t>(pb_->varint_value())));
  } else if constexpr (std::is_same_v<T, long long>) {
    return pb_->has_varint_value() ? static_cast<long long>(pb_->varint_value()) : 0;
  } else if constexpr (std::is_same_v<T, float>) {
    return pb_->has_float_value() ? pb_->float_value() : 0.0f;
  } else if constexpr (std::is_same_v<T, double>) {
    return pb_->has_double_value() ? pb_->double_value() : 0.0;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return pb_->has_string_value() ? pb_->string_value() : std::string();
  } else {
    static_assert(!sizeof(T), "KeyValue reads bool, int, unsigned int, long long, float, "
                              "double or std::string");
  }
}

}  // namespace tenvik::protocol

/*
 * Holds one key, type and value in an owned schema message and writes them as an object through
 * BaseNode. The type and the filled value slot are separate: setValueType changes only the first,
 * and toString picks the value by the second.
 */
#include "protocol/KeyValue.h"

namespace tenvik::protocol {

KeyValue::KeyValue(const std::string& key) : pb_(std::make_unique<pb::KeyValue>()) {
  pb_->set_key(key);
}

// The std::string wrapper selects the template constructor; passing the pointer on would call this
// one again. A null value is stored as an empty STRING.
KeyValue::KeyValue(const std::string& key, const char* value)
    : KeyValue(key, std::string(value ? value : "")) {}

KeyValue::KeyValue(const pb::KeyValue& pb) : pb_(std::make_unique<pb::KeyValue>(pb)) {}

KeyValue::KeyValue(const KeyValue& other)
    : BaseNode(other), pb_(std::make_unique<pb::KeyValue>(*other.pb_)) {}

KeyValue& KeyValue::operator=(const KeyValue& other) {
  if (this != &other) *pb_ = *other.pb_;
  return *this;
}

KeyValue::~KeyValue() = default;

void KeyValue::setValueType(ValueType type) {
  // A number outside the schema's value set would not survive the wire; keep the type as it is.
  if (pb::KeyValue_ValueType_IsValid(type)) pb_->set_type(static_cast<pb::KeyValue::ValueType>(type));
}

std::unique_ptr<pb::KeyValue> KeyValue::clone() const {
  return std::make_unique<pb::KeyValue>(*pb_);
}

std::string KeyValue::toString() {
  startObj();
  if (pb_->has_key()) {
    setProperty("key");
    setValue(pb_->key());
  }
  if (pb_->has_type()) {
    setProperty("type");
    setValue(static_cast<int>(pb_->type()));
  }
  // An INT 5 retyped to STRING is written with type 7 and value 5, because the slot decides.
  switch (pb_->value_case()) {
    case pb::KeyValue::kVarintValue:
      setProperty("value");
      // Bools share this slot, so true is written as 1.
      setValue(static_cast<long long>(pb_->varint_value()));
      break;
    case pb::KeyValue::kFloatValue:
      setProperty("value");
      setValue(static_cast<double>(pb_->float_value()));
      break;
    case pb::KeyValue::kDoubleValue:
      setProperty("value");
      setValue(pb_->double_value());
      break;
    case pb::KeyValue::kStringValue:
      setProperty("value");
      setValue(pb_->string_value());
      break;
    case pb::KeyValue::VALUE_NOT_SET:
      break;
  }
  endObj();
  return BaseNode::toString();
}

}  // namespace tenvik::protocol

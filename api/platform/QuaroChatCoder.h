#pragma once
// A keyed archive of the API's value objects: typed values (32-bit integer, double, boolean,
// text, nested object) under keys, in the order they were encoded, with a JSON text form so an
// archive can be kept and read back. Classes that can be archived write themselves into one and
// are made again from one.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quaro {

class QuaroChatCoder {
 public:
  QuaroChatCoder() = default;

  void encodeInt32(int32_t value, const std::string& key) { put(key, value); }
  void encodeDouble(double value, const std::string& key) { put(key, value); }
  void encodeBool(bool value, const std::string& key) { put(key, value); }
  // A text object; none encodes nothing (a nil object).
  void encodeString(const std::optional<std::string>& value, const std::string& key);
  // A nested object; null encodes nothing (a nil object).
  void encodeObject(const std::shared_ptr<QuaroChatCoder>& value, const std::string& key);

  // Each decoder returns the value under |key|, or zero, false, none or null when the key is
  // missing or holds another kind.
  int32_t decodeInt32(const std::string& key) const;
  double decodeDouble(const std::string& key) const;
  bool decodeBool(const std::string& key) const;
  std::optional<std::string> decodeString(const std::string& key) const;
  std::shared_ptr<QuaroChatCoder> decodeObject(const std::string& key) const;

  // The keys in the order they were first encoded.
  std::vector<std::string> keys() const;

  // The archive as JSON text: one object whose members are the keys in order, each an object of
  // one member naming its kind ("i", "d", "b", "s", "o") with the value.
  std::string archivedText() const;
  // The archive of |text|; null when it is not such a text.
  static std::shared_ptr<QuaroChatCoder> fromArchivedText(const std::string& text);

 private:
  friend struct QuaroChatCoderWriter;
  using Value = std::variant<int32_t, double, bool, std::string, std::shared_ptr<QuaroChatCoder>>;
  void put(const std::string& key, Value value);
  const Value* find(const std::string& key) const;

  std::vector<std::pair<std::string, Value>> mValues;
};

}  // namespace quaro

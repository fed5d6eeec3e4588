// The engine's container for numbered options that travel on the wire: the option record in the
// handshake, a stream's options for its peer, and the option bodies of control and path-event
// frames. Keys and values are u64, kept in key order, with the wire-form size always known.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kvt/base/data_reader.h"
#include "kvt/base/data_writer.h"

namespace quaro::kvt {

// Writes and sizes an option value as one VarInt62.
struct UintValueSerializer {
  static bool SerializeTo(DataWriter* writer, uint64_t value) { return writer->WriteVarInt62(value); }
  static uint64_t SerializedSize(uint64_t value) { return DataWriter::GetVarInt62Len(value); }
};

template <typename ValueSerializer>
class OptionsT {
 public:
  // Stores |value| under |key|, replacing any earlier value; false, with nothing changed, when
  // |value| does not fit a VarInt62.
  bool SetOption(uint64_t key, uint64_t value) {
    if (value > kVarInt62MaxValue) return false;
    EraseOption(key);
    serialized_size_ += EntrySize(key, value);
    options_[key] = value;
    return true;
  }

  // Returns true and stores the value of |key| in |out| (when not null) when |key| is present.
  bool GetOption(uint64_t key, uint64_t* out) const {
    const auto it = options_.find(key);
    if (it == options_.end()) return false;
    if (out != nullptr) *out = it->second;
    return true;
  }

  // Returns the value of |key|, absent when |key| is missing.
  std::optional<uint64_t> GetOption(uint64_t key) const {
    const auto it = options_.find(key);
    if (it == options_.end()) return std::nullopt;
    return it->second;
  }

  // Removes |key| when present.
  void EraseOption(uint64_t key) {
    const auto it = options_.find(key);
    if (it == options_.end()) return;
    serialized_size_ -= EntrySize(it->first, it->second);
    options_.erase(it);
  }

  // Writes the wire form into |out| (resized to the serialized size); false for a null |out| or
  // a key that does not fit a VarInt62.
  bool SerializeTo(std::vector<uint8_t>* out) const {
    if (out == nullptr) return false;
    out->resize(serialized_size_);
    DataWriter writer(out->data(), out->size());
    for (const auto& [key, value] : options_) {
      if (!writer.WriteVarInt62(key) || !ValueSerializer::SerializeTo(&writer, value)) return false;
    }
    return writer.length() == serialized_size_;
  }

  // Returns the wire form, empty when it cannot be written.
  std::vector<uint8_t> SerializeTo() const {
    std::vector<uint8_t> out;
    if (!SerializeTo(&out)) out.clear();
    return out;
  }

  // Returns the wire form as a byte string, empty when it cannot be written.
  std::string SerializeToString() const {
    const std::vector<uint8_t> bytes = SerializeTo();
    return std::string(bytes.begin(), bytes.end());
  }

  // Adds the (key, value) pairs of the |length| bytes at |data|; false when the input ends inside
  // a pair (the pairs read before stay set).
  bool SerializeFrom(const void* data, uint64_t length) {
    DataReader reader(data, length);
    while (!reader.IsDoneReading()) {
      uint64_t key = 0;
      uint64_t value = 0;
      if (!reader.ReadVarInt62(&key) || !reader.ReadVarInt62(&value)) return false;
      SetOption(key, value);
    }
    return true;
  }

  // Adds the (key, value) pairs of |bytes|; false when the input ends inside a pair.
  bool SerializeFrom(const std::vector<uint8_t>& bytes) { return SerializeFrom(bytes.data(), bytes.size()); }

  // Returns "key:value" for every entry in key order, separated by ", ".
  std::string ToDebugString() const {
    std::string text;
    for (const auto& [key, value] : options_) {
      if (!text.empty()) text += ", ";
      text += std::to_string(key) + ":" + std::to_string(value);
    }
    return text;
  }

  // The byte length of the wire form of the current entries.
  uint64_t SerializedSize() const { return serialized_size_; }
  const std::map<uint64_t, uint64_t>& options() const { return options_; }
  bool empty() const { return options_.empty(); }
  size_t size() const { return options_.size(); }

  bool operator==(const OptionsT& other) const { return options_ == other.options_; }

 private:
  static uint64_t EntrySize(uint64_t key, uint64_t value) {
    return DataWriter::GetVarInt62Len(key) + ValueSerializer::SerializedSize(value);
  }

  std::map<uint64_t, uint64_t> options_;
  uint64_t serialized_size_ = 0;
};

using Options = OptionsT<UintValueSerializer>;

}  // namespace quaro::kvt

#pragma once
// The little-endian packet encoding of the tests' loopback proxy peers, written apart from the
// library's packer and unpacker so that one bug cannot hide on both sides: a u16 total length
// (counting itself), then integers, u16-counted strings and u16-counted maps of u32 keys to
// strings in ascending key order.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace xq::test::peer {

class Writer {
 public:
  // A packet of |server_type| and |uri|.
  Writer(uint16_t server_type, uint16_t uri) : bytes_(2, '\0') {
    U16(server_type);
    U16(uri);
  }
  void U8(uint8_t v) { bytes_.push_back(static_cast<char>(v)); }
  void U16(uint16_t v) { Le(v, 2); }
  void U32(uint32_t v) { Le(v, 4); }
  void U64(uint64_t v) { Le(v, 8); }
  void Text(const std::string& text) {
    U16(static_cast<uint16_t>(text.size()));
    bytes_ += text;
  }
  void Map(const std::map<uint32_t, std::string>& entries) {
    U16(static_cast<uint16_t>(entries.size()));
    for (const auto& [key, value] : entries) {
      U32(key);
      Text(value);
    }
  }
  // The packet with its length written in.
  std::string Finish() {
    const size_t n = bytes_.size();
    bytes_[0] = static_cast<char>(n & 0xff);
    bytes_[1] = static_cast<char>((n >> 8) & 0xff);
    return bytes_;
  }

 private:
  void Le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  std::string bytes_;
};

// Reads one whole packet; any read past its end fails the reader for good.
class Reader {
 public:
  explicit Reader(const std::string& packet) : bytes_(packet) {
    length = static_cast<uint16_t>(Le(2));
    serverType = static_cast<uint16_t>(Le(2));
    uri = static_cast<uint16_t>(Le(2));
  }
  uint64_t Le(int n) {
    if (!ok_ || pos_ + static_cast<size_t>(n) > bytes_.size()) {
      ok_ = false;
      return 0;
    }
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(bytes_[pos_ + i])) << (8 * i);
    pos_ += static_cast<size_t>(n);
    return v;
  }
  std::string Text() {
    const size_t n = Le(2);
    if (!ok_ || pos_ + n > bytes_.size()) {
      ok_ = false;
      return {};
    }
    std::string text = bytes_.substr(pos_, n);
    pos_ += n;
    return text;
  }
  std::map<uint32_t, std::string> Map() {
    std::map<uint32_t, std::string> entries;
    const uint64_t count = Le(2);
    for (uint64_t i = 0; i < count && ok_; ++i) {
      const uint32_t key = static_cast<uint32_t>(Le(4));
      entries[key] = Text();
    }
    return entries;
  }
  bool ok() const { return ok_; }

  uint16_t length = 0;
  uint16_t serverType = 0;
  uint16_t uri = 0;

 private:
  const std::string& bytes_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Cuts the first whole packet from |input| into |packet|; false while it is incomplete.
inline bool TakePacket(std::string& input, std::string* packet) {
  if (input.size() < 2) return false;
  const size_t length = static_cast<uint8_t>(input[0]) | (static_cast<size_t>(static_cast<uint8_t>(input[1])) << 8);
  if (length < 6) {
    input.clear();  // not a packet stream: drop it
    return false;
  }
  if (input.size() < length) return false;
  *packet = input.substr(0, length);
  input.erase(0, length);
  return true;
}

}  // namespace xq::test::peer

/*
 * Appends values at a cursor in one growable buffer, with every push ending in the same
 * bounds-checked write. The first value that does not fit sets a sticky failure flag that turns
 * later writes into no-ops, so chained calls need no checks between them. The length goes in last,
 * in pack, because only then is it known.
 */
#include "transport/commons/packer.h"

#include <cstring>

namespace quaro::commons {
namespace {

constexpr size_t kInitialBufferSize = 1024;

template <typename T>
void StoreLittleEndian(T value, uint8_t* out) {
  for (size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

packer::packer() : buffer_(kInitialBufferSize, 0) {}

// The buffer keeps its size and old bytes; position 2 leaves room for the length field that pack
// fills in.
void packer::Reset() {
  length_ = 0;
  position_ = 2;
  good_ = true;
}

// From 1024 bytes, 10 more at position 1020 grow the buffer to 4096; 5000 at position 2 would not
// fit in that, so it becomes exactly 5002.
void packer::check_size(size_t n, size_t position) {
  const size_t size = buffer_.size();
  if (size >= position && size - position >= n) return;
  const size_t grown = 4 * size;
  buffer_.resize(grown >= position && grown - position >= n ? grown : position + n, 0);
}

void packer::Write(const void* bytes, size_t n) {
  if (!good_) return;
  // position_ never passes 65535, so this subtraction cannot wrap.
  if (n > kMaxPacketSize - position_) {
    good_ = false;
    return;
  }
  // An empty vector may hand over a null pointer, which memcpy must not get.
  if (n == 0) return;
  check_size(n, position_);
  std::memcpy(buffer_.data() + position_, bytes, n);
  position_ = static_cast<uint16_t>(position_ + n);
}

bool packer::CheckCount(size_t count) {
  // Tested before callers cast the count to uint16_t, which would turn 65536 into 0.
  if (count > kMaxCount) good_ = false;
  return good_;
}

packer& packer::push(uint8_t value) {
  Write(&value, 1);
  return *this;
}

packer& packer::push(uint16_t value) {
  uint8_t bytes[2];
  StoreLittleEndian(value, bytes);
  Write(bytes, sizeof(bytes));
  return *this;
}

packer& packer::push(uint32_t value) {
  uint8_t bytes[4];
  StoreLittleEndian(value, bytes);
  Write(bytes, sizeof(bytes));
  return *this;
}

packer& packer::push(int32_t value) { return push(static_cast<uint32_t>(value)); }

packer& packer::push(uint64_t value) {
  uint8_t bytes[8];
  StoreLittleEndian(value, bytes);
  Write(bytes, sizeof(bytes));
  return *this;
}

packer& packer::push(const std::string& text) {
  if (!CheckCount(text.size())) return *this;
  push(static_cast<uint16_t>(text.size()));
  Write(text.data(), text.size());
  return *this;
}

packer& packer::push(const void* bytes, size_t n) {
  Write(bytes, n);
  return *this;
}

packer& packer::operator<<(const std::vector<uint8_t>& bytes) {
  if (!CheckCount(bytes.size())) return *this;
  push(static_cast<uint16_t>(bytes.size()));
  Write(bytes.data(), bytes.size());
  return *this;
}

packer& packer::operator<<(const std::map<int, std::string>& entries) {
  if (!CheckCount(entries.size())) return *this;
  push(static_cast<uint16_t>(entries.size()));
  for (const auto& entry : entries) *this << entry;
  return *this;
}

packer& packer::operator<<(const std::pair<const int, std::string>& entry) {
  push(static_cast<uint32_t>(entry.first));
  return push(entry.second);
}

// The length counts its own two bytes: after a single uint16_t push it is 4.
packer& packer::pack() {
  length_ = good_ ? position_ : 0;
  if (good_) {
    // The buffer always holds at least the two bytes of the length field.
    StoreLittleEndian(length_, buffer_.data());
  }
  return *this;
}

}  // namespace quaro::commons

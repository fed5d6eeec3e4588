/*
 * Splits incoming bytes into TLS records and hands them on in order. Write fills one current
 * record, CommitCurrent moves it to the queue once complete, and Read drains the queue as a plain
 * byte stream. Write takes nothing more after a record completes, so the caller must commit before
 * writing the rest.
 */
#include "transport/utils/crypto/tls_cache.h"

#include <algorithm>
#include <cstring>

namespace quaro::utils::crypto::internal {

TlsCache::TlsCache() : current_(NewTlsBlock()) {}

size_t TlsCache::Write(const uint8_t* data, size_t length) {
  if (data == nullptr || length == 0 || current_->Complete()) return 0;
  _TlsBlock& block = *current_;
  // Before the header is whole, only its missing bytes are taken, so a record with a payload needs
  // at least two calls.
  const size_t wanted = block.HeaderComplete() ? _TlsBlock::kHeaderLength + block.payload_length - block.data.size()
                                               : _TlsBlock::kHeaderLength - block.data.size();
  const size_t taken = std::min(wanted, length);
  block.data.insert(block.data.end(), data, data + taken);
  if (!block.HeaderComplete() || block.payload_length != 0 || block.data.size() != _TlsBlock::kHeaderLength) {
    return taken;
  }
  // The header just became complete: the payload length is bytes 3..4, top bit cleared.
  block.payload_length = (static_cast<size_t>(block.data[3] & 0x7f) << 8) | block.data[4];
  // Length bytes 0x01 0x02 announce 258 payload bytes, so the record completes at 263.
  block.data.reserve(_TlsBlock::kHeaderLength + block.payload_length);
  return taken;
}

bool TlsCache::CurrentIsFatalAlert() const {
  const _TlsBlock& block = *current_;
  return block.Complete() && block.ContentType() == kAlert && block.data.size() == 7 && block.data[5] == 2;
}

void TlsCache::CommitCurrent() {
  if (!current_->Complete()) return;
  queue_.push_back(std::move(current_));
  // The move left current_ null, and the other methods dereference it unchecked.
  current_ = NewTlsBlock();
}

size_t TlsCache::Read(uint8_t* buffer, size_t length) {
  size_t copied = 0;
  while (copied < length && !queue_.empty()) {
    _TlsBlock& block = *queue_.front();
    const size_t n = std::min(length - copied, block.data.size() - block.read_offset);
    std::memcpy(buffer + copied, block.data.data() + block.read_offset, n);
    block.read_offset += n;
    copied += n;
    // Only finished records are popped; a partly read one keeps its offset for the next call.
    if (block.read_offset == block.data.size()) queue_.pop_front();
  }
  return copied;
}

}  // namespace quaro::utils::crypto::internal

// Cuts the byte stream arriving from the network into whole TLS records and queues them, so the
// TLS engine hands its library only complete records. Owned by SslEngine; one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace quaro::utils::crypto::internal {

// One TLS record as received: the 5-byte header, then the payload it announces.
struct _TlsBlock {
  static constexpr size_t kHeaderLength = 5;

  size_t payload_length = 0;  // announced length; 0 while the header is incomplete
  std::vector<uint8_t> data;  // header and payload bytes received so far
  size_t read_offset = 0;     // bytes already handed to the library

  bool HeaderComplete() const { return data.size() >= kHeaderLength; }
  bool Complete() const { return HeaderComplete() && data.size() == kHeaderLength + payload_length; }
  uint8_t ContentType() const { return data.empty() ? 0 : data[0]; }
};

// A new, empty record.
inline std::unique_ptr<_TlsBlock> NewTlsBlock() { return std::make_unique<_TlsBlock>(); }

class TlsCache {
 public:
  static constexpr uint8_t kAlert = 21;
  static constexpr uint8_t kApplicationData = 23;

  TlsCache();
  TlsCache(const TlsCache&) = delete;
  TlsCache& operator=(const TlsCache&) = delete;

  // Copies from |data| of |length| bytes into the current record, stopping at its end; returns
  // the bytes taken (0 when the current record is already complete).
  size_t Write(const uint8_t* data, size_t length);
  // Whether the current record has all the bytes its header announces.
  bool CurrentComplete() const { return current_->Complete(); }
  // Content type of the current record (0 before its first byte).
  uint8_t CurrentType() const { return current_->ContentType(); }
  // Whether the current record is a complete plaintext fatal alert (7 bytes, level 2).
  bool CurrentIsFatalAlert() const;
  // Queues the complete current record in arrival order and starts a new one.
  void CommitCurrent();
  // Copies up to |length| queued bytes, oldest record first, into |buffer|; returns the count (0 when nothing is queued).
  size_t Read(uint8_t* buffer, size_t length);
  // Number of queued records not yet fully read.
  size_t QueuedRecords() const { return queue_.size(); }

 private:
  std::unique_ptr<_TlsBlock> current_;
  std::deque<std::unique_ptr<_TlsBlock>> queue_;
};

}  // namespace quaro::utils::crypto::internal

#include "protocol/Parser.h"

#include "protocol/Notice.h"
#include "protocol/Plexo.h"
#include "protocol/Provision.h"
#include "protocol/SyncDL.h"
#include "protocol/UnreadDL.h"

namespace tenvik::protocol {

Parser::Parser(CommandHandler* handler, LogSink& sink, uint32_t maxFrameLength)
    : handler_(handler), sink_(sink), maxFrameLength_(maxFrameLength) {}

Parser::~Parser() = default;

bool Parser::feed(const std::string& bytes, CompressionBase* compression, CryptoHandler* crypto) {
  if (!broken_) buffer_.append(bytes);
  return parse(compression, crypto);
}

void Parser::cleanup() {
  buffer_.clear();
  consumed_ = 0;
  broken_ = false;
}

void Parser::discard() {
  buffer_.clear();
  consumed_ = 0;
  broken_ = true;
}

uint32_t Parser::announcedLength() const {
  const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + consumed_);
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

bool Parser::complete() const {
  if (broken_ || buffered() < 4) return false;
  const uint32_t length = announcedLength();
  return length <= maxFrameLength_ && buffered() - 4 >= length;
}

bool Parser::isEnough() const {
  if (broken_ || buffered() < 4) return false;
  if (complete()) return true;
  const uint32_t length = announcedLength();
  if (length > maxFrameLength_) return false;
  sink_.log(LOG_INFO, LOG_AREA_CLIENT,
            "Parser::isEnough() current length: " + std::to_string(buffered()) +
                " expect lenght: " + std::to_string(length));
  return false;
}

bool Parser::parse(CompressionBase* compression, CryptoHandler* crypto) {
  while (true) {
    if (!broken_ && buffered() >= 4 && announcedLength() > maxFrameLength_) {
      // Buffering what the frame announces would let a peer claim up to 4 GiB.
      const uint32_t length = announcedLength();
      buffer_.clear();
      consumed_ = 0;
      broken_ = true;
      fail(ConnIoError, ("Parse: frame too long: " + std::to_string(length)).c_str());
      break;
    }
    if (!isEnough()) break;
    const uint32_t length = announcedLength();
    const size_t start = consumed_ + 4;
    consumed_ = start + length;
    // The envelope is parsed before any handler runs, so a handler that feeds or cleans up
    // the buffer cannot pull the bytes from under it.
    Plexo plexo(std::string_view(buffer_).substr(start, length));
    if (consumed_ == buffer_.size() && buffer_.capacity() > kReleasedBufferBytes) {
      // A large frame that ends the buffered bytes: its buffer goes before the frame is worked
      // on, so the bytes are not held twice while they are decrypted and decoded.
      std::string().swap(buffer_);
      consumed_ = 0;
    }
    handleFrame(plexo, compression, crypto);
  }
  if (consumed_ > 0) {
    buffer_.erase(0, consumed_);
    consumed_ = 0;
  }
  // Checked without the log line: the loop above already logged this incomplete frame.
  return complete();
}

void Parser::fail(ConnectionError error, const char* text) {
  if (!handler_) return;
  sink_.log(LOG_ERROR, LOG_AREA_CLIENT, text);
  handler_->handleParseFailure(error);
}

void Parser::handleFrame(Plexo& plexo, CompressionBase* compression, CryptoHandler* crypto) {
  const int command = plexo.command();
  if (!plexo.valid() || command < 0) return fail(ConnIoError, "Parse: decompress fail");

  // The payload moves through the steps below; each step's input goes once it has its output.
  std::string text = plexo.takePayload();
  if (plexo.compressAlgorithm() > 0) {
    std::string inflated;
    if (!compression || !compression->decompress(text, inflated)) {
      return fail(ConnIoError, "Parse: decompress fail");
    }
    text = std::move(inflated);
  }

  if (crypto && command != pb::Plexo::PROVISION) {
    std::string plain = crypto->symmetricGCMDecrypt(text, plexo.tag(), plexo.iv());
    // A frame that did not decrypt is reported and dropped: an empty record dispatched after
    // the failure would read as a valid, empty answer.
    if (plain.empty()) return fail(ConnTransferEncryptionFailure, "Parse: decrypt fail");
    text = std::move(plain);
  }

  if (!handler_) return;
  switch (command) {
    case pb::Plexo::SYNC: {
      SyncDL record(text);
      const size_t recordBytes = text.size();
      std::string().swap(text);
      // The debug text of a long record would copy its payload several times over for one log
      // line: a long record is logged by its size.
      handler_->handleDebugString(plexo.debugStringWithPayload(
          recordBytes > kLongRecordBytes ? "(" + std::to_string(recordBytes) + " bytes)" : record.toString()));
      handler_->handleSync(record);
      break;
    }
    case pb::Plexo::UNREAD: {
      UnreadDL record(text);
      handler_->handleDebugString(plexo.debugStringWithPayload(record.toString()));
      handler_->handleUnread(record);
      break;
    }
    case pb::Plexo::NOTICE: {
      Notice record(text);
      handler_->handleDebugString(plexo.debugStringWithPayload(record.toString()));
      handler_->handleNotice(record);
      break;
    }
    case pb::Plexo::PROVISION: {
      Provision record(text);
      handler_->handleDebugString(plexo.debugStringWithPayload(record.toString()));
      handler_->handleProvision(record);
      break;
    }
    default:
      break;
  }
}

}  // namespace tenvik::protocol

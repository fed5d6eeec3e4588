// Feeds arbitrary bytes, cut into chunks by the input itself, to the frame parser with a zlib
// compressor and an AES-GCM crypto handler, printing every dispatched record.
#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/CompressionZlib.h"
#include "protocol/Parser.h"
#include "tests/protocol/GcmCryptoHandler.h"

using namespace tenvik::protocol;

namespace {

class PrintingHandler : public CommandHandler {
 public:
  void handleSync(const SyncDL& download) override { const_cast<SyncDL&>(download).toString(); }
  void handleUnread(const UnreadDL& answer) override { const_cast<UnreadDL&>(answer).toString(); }
  void handleNotice(const Notice& notice) override { notice.queue().full(); }
  void handleProvision(const Provision& answer) override { answer.status(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static LogSink sink;
  static CompressionZlib zlib(1 << 20);
  static test::GcmCryptoHandler keyed;
  keyed.setKey(std::string(32, 'k'));
  PrintingHandler handler;
  Parser parser(&handler, sink, 1 << 20);
  // The first byte picks the chunk size and whether the cipher is active.
  const size_t chunk = 1 + (data[0] & 0x3F);
  CryptoHandler* crypto = (data[0] & 0x40) ? &keyed : nullptr;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (size_t offset = 0; offset < bytes.size(); offset += chunk) {
    parser.feed(bytes.substr(offset, chunk), &zlib, crypto);
  }
  return 0;
}

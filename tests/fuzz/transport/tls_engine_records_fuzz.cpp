// Feeds arbitrary bytes, in arbitrary pieces, to the TLS engine's record cache and to a client
// and a server engine: record cutting and the library behind it must never crash, hang or write
// outside a record, whatever a peer sends.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "transport/utils/crypto/qmo_ssl_engine.h"
#include "transport/utils/crypto/tls_cache.h"

namespace {

size_t Swallow(qmo_ssl_engine_t*, const uint8_t*, size_t length) { return length; }

qmo_ssl_engine_t* NewEngine(bool client) {
  qmo_ssl_engine_config_t config{};
  config.client_mode = client ? 1 : 0;
  config.min_version = 3;
  config.max_version = 4;
  config.on_transport_write = &Swallow;
  qmo_ssl_engine_t* engine = qmo_ssl_engine_create(&config);
  qmo_ssl_engine_handshake(engine);
  return engine;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the piece size, so one input covers byte-wise and bulk delivery, and
  // whether a client or a server engine reads it.
  const size_t piece = 1 + data[0] % 64;
  const bool client = (data[0] & 0x80) != 0;
  ++data;
  --size;

  quaro::utils::crypto::internal::TlsCache cache;
  std::vector<uint8_t> sink(256);
  for (size_t offset = 0; offset < size;) {
    const size_t n = cache.Write(data + offset, size - offset < piece ? size - offset : piece);
    offset += n;
    if (cache.CurrentComplete()) cache.CommitCurrent();
    if (n == 0 && !cache.CurrentComplete()) break;
    cache.Read(sink.data(), sink.size());
  }

  qmo_ssl_engine_t* engine = NewEngine(client);
  for (size_t offset = 0; offset < size; offset += piece) {
    qmo_ssl_engine_on_io_read(engine, data + offset, size - offset < piece ? size - offset : piece);
  }
  qmo_ssl_engine_destroy(engine);
  return 0;
}

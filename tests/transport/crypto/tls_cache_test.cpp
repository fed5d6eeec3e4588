// Record cutting of the TLS engine's cache: whole records however the bytes are split.
#include "transport/utils/crypto/tls_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using quaro::utils::crypto::internal::TlsCache;

std::string Record(uint8_t type, const std::string& payload) {
  std::string r = {static_cast<char>(type), 3, 3, static_cast<char>(payload.size() >> 8),
                   static_cast<char>(payload.size() & 0xff)};
  return r + payload;
}

// Feeds |stream| in chunks of |chunk| bytes; returns the types of the records completed, in order.
std::vector<int> Cut(TlsCache& cache, const std::string& stream, size_t chunk) {
  std::vector<int> types;
  const auto* p = reinterpret_cast<const uint8_t*>(stream.data());
  size_t left = stream.size();
  while (true) {
    if (cache.CurrentComplete()) {
      types.push_back(cache.CurrentType());
      cache.CommitCurrent();
      continue;
    }
    if (left == 0) break;
    const size_t n = cache.Write(p, std::min(chunk, left));
    p += n;
    left -= n;
  }
  return types;
}

TEST(TlsCache, CutsTheSameRecordsWhateverTheChunking) {
  const std::string stream = Record(22, std::string(300, 'h')) + Record(20, "\x01") + Record(23, "") +
                             Record(23, std::string(70, 'a')) + Record(21, "\x01\x00");
  for (size_t chunk : {1u, 2u, 5u, 7u, 1000u}) {
    TlsCache cache;
    EXPECT_EQ(Cut(cache, stream, chunk), (std::vector<int>{22, 20, 23, 23, 21})) << chunk;
    // The library reads the records back exactly, oldest first, across record boundaries.
    std::string read(stream.size() + 10, '\0');
    EXPECT_EQ(cache.Read(reinterpret_cast<uint8_t*>(read.data()), 3), 3u);
    EXPECT_EQ(cache.Read(reinterpret_cast<uint8_t*>(read.data()) + 3, read.size() - 3), stream.size() - 3);
    read.resize(stream.size());
    EXPECT_EQ(read, stream);
    EXPECT_EQ(cache.QueuedRecords(), 0u);
    EXPECT_EQ(cache.Read(reinterpret_cast<uint8_t*>(read.data()), 1), 0u);
  }
}

TEST(TlsCache, RecognisesOnlyFatalPlaintextAlerts) {
  // One write stops at the end of the header, the next at the end of the record.
  TlsCache fatal;
  const std::string alert = Record(21, "\x02\x28");
  const auto* bytes = reinterpret_cast<const uint8_t*>(alert.data());
  EXPECT_EQ(fatal.Write(bytes, alert.size()), 5u);
  EXPECT_FALSE(fatal.CurrentIsFatalAlert());
  EXPECT_EQ(fatal.Write(bytes + 5, alert.size() - 5), 2u);
  EXPECT_TRUE(fatal.CurrentIsFatalAlert());
  // A complete record takes no more bytes until it is committed.
  EXPECT_EQ(fatal.Write(reinterpret_cast<const uint8_t*>(alert.data()), alert.size()), 0u);

  TlsCache warning;
  const std::string close = Record(21, std::string("\x01\x00", 2));
  EXPECT_EQ(Cut(warning, close, 100), (std::vector<int>{21}));
  EXPECT_EQ(warning.QueuedRecords(), 1u);
  TlsCache again;
  again.Write(reinterpret_cast<const uint8_t*>(close.data()), 5);
  again.Write(reinterpret_cast<const uint8_t*>(close.data()) + 5, 2);
  EXPECT_TRUE(again.CurrentComplete());
  EXPECT_FALSE(again.CurrentIsFatalAlert());
}

TEST(TlsCache, OversizedHeaderStaysWithinItsRecord) {
  // A header announcing the largest length the format allows (32 767 bytes) still fits.
  TlsCache cache;
  std::string stream = {23, 3, 3, '\x7f', '\xff'};
  stream += std::string(32767, 'x');
  EXPECT_EQ(Cut(cache, stream, 4096), (std::vector<int>{23}));
}

}  // namespace

// Reed-Solomon throughput over k data packets of 1200 bytes: encode (parity of k packets) and
// decode (rebuilding the first min(k, m) data packets from the rest), in data bytes per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kvt/base/rs_fec.h"
#include "kvt/base/rs_mds.h"

namespace {

// The encode and decode benchmarks call the packet routines directly on buffers owned by Packets,
// while the round trip goes through strings and also pays for allocating and copying the pieces.
// Every benchmark reads k and m from its two arguments and credits only the k data packets, never
// the parity.
constexpr int kPacketSize = 1200;

// Holds k + m packet buffers filled from a fixed seed, so each run works on the same bytes. The
// pointers refer into the vectors in bytes, so those must not be resized, and a copied Packets
// would still point at the original's buffers.
struct Packets {
  Packets(int k, int m) : bytes(static_cast<size_t>(k + m), std::vector<uint8_t>(kPacketSize)) {
    std::mt19937 rng(1);
    for (auto& packet : bytes) {
      for (auto& b : packet) b = static_cast<uint8_t>(rng());
      pointers.push_back(packet.data());
    }
  }
  std::vector<std::vector<uint8_t>> bytes;
  std::vector<uint8_t*> pointers;
};

void BM_RsEncode(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  const int m = static_cast<int>(state.range(1));
  Packets packets(k, m);
  for (auto _ : state) {
    benchmark::DoNotOptimize(quaro::kvt::rs_packet_encode3(packets.pointers.data(), kPacketSize, k, m));
    // The results land in the packet buffers, so the compiler must treat that memory as observed.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * int64_t{k} * kPacketSize);
}

void BM_RsDecode(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  const int m = static_cast<int>(state.range(1));
  Packets packets(k, m);
  // Decoding needs valid parity, which is made once, outside the timing.
  quaro::kvt::rs_packet_encode3(packets.pointers.data(), kPacketSize, k, m);
  std::vector<int> erased(static_cast<size_t>(k + m), 0);
  // m parity packets can replace at most m lost ones: 10 and 4 erase packets 0 to 3, while 5 and 5
  // erase all the data and leave only parity.
  for (int i = 0; i < std::min(k, m); ++i) erased[i] = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(quaro::kvt::rs_packet_decode3(packets.pointers.data(), kPacketSize, k, m, erased.data()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * int64_t{k} * kPacketSize);
}

// The string interface: cut and protect, then rebuild with the first min(k, m) pieces missing.
void BM_RsFecRoundTrip(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  const int m = static_cast<int>(state.range(1));
  std::string data(static_cast<size_t>(k) * kPacketSize, 'x');
  for (auto _ : state) {
    const std::vector<std::string> pieces = quaro::kvt::RsFecEncode(data, k, m);
    std::map<uint8_t, std::string> kept;
    // Pieces are keyed by their index in a uint8_t, so k + m must not exceed 256; the largest
    // shape, 200 and 50, ends at index 249.
    for (int i = std::min(k, m); i < k + m; ++i) kept[static_cast<uint8_t>(i)] = pieces[i];
    benchmark::DoNotOptimize(quaro::kvt::RsFecDecode(kept, k, m));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}

// Starts without an arrow because each use supplies the first one.
#define RS_SHAPES Args({2, 1})->Args({5, 1})->Args({5, 5})->Args({10, 4})->Args({200, 50})
BENCHMARK(BM_RsEncode)->RS_SHAPES;
BENCHMARK(BM_RsDecode)->RS_SHAPES;
BENCHMARK(BM_RsFecRoundTrip)->RS_SHAPES;

}  // namespace

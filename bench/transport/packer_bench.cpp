// Costs of writing and reading one typical access-point message with a reused packer.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "transport/commons/packer.h"
#include "transport/commons/unpacker.h"

namespace {

using quaro::commons::packer;
using quaro::commons::unpacker;

// The containers are static, so they are built on the first call and later iterations time the
// packing alone.
void WriteMessage(packer& out) {
  static const std::vector<uint32_t> kServiceIds = {1, 2, 3, 4};
  static const std::map<int, std::string> kDetails = {{1, "android"}, {2, "13"}, {3, "wifi"}};
  out.push(uint16_t{0}).push(uint16_t{12});
  out << kServiceIds << std::string("application-id") << std::string("install-id") << kDetails
      << uint32_t{7};
  out.pack();
}

void BM_PackReusedPacker(benchmark::State& state) {
  packer out;
  for (auto _ : state) {
    // Readies the same packer for the next message, leaving its construction outside the timing.
    out.Reset();
    WriteMessage(out);
    benchmark::DoNotOptimize(out.length());
  }
}
BENCHMARK(BM_PackReusedPacker);

void BM_UnpackMessage(benchmark::State& state) {
  packer out;
  WriteMessage(out);
  for (auto _ : state) {
    unpacker in(out.data(), out.length());
    // Starts reading at the service ids, past the two uint16_t values pushed before them. The
    // reads below must keep the order and types that WriteMessage used.
    in.set_position(6);
    std::vector<uint32_t> ids;
    std::string app;
    std::string install;
    std::map<int, std::string> details;
    uint32_t tail = 0;
    in >> ids >> app >> install >> details >> tail;
    benchmark::DoNotOptimize(in.good());
  }
}
BENCHMARK(BM_UnpackMessage);

}  // namespace

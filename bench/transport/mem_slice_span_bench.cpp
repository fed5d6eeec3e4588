// Costs of carrying a datagram in slice spans: prepending a header in place, copying a span
// (reference counts only) and joining slices into one block.
#include <benchmark/benchmark.h>

#include <cstring>

#include "transport/memory/mem_slice_span.h"

namespace {

using quaro::memory::MemBuf;
using quaro::memory::MemSlice;
using quaro::memory::MemSliceSpan;

void BM_PrependHeaderInPlace(benchmark::State& state) {
  for (auto _ : state) {
    MemSlice payload(MemBuf::Create(1400));
    payload.AdjustBeginPointer(32);  // head room left free for the header
    MemSliceSpan span(std::move(payload));
    uint8_t* header = span.ReserveMemFromHead(16);
    std::memset(header, 0, 16);
    benchmark::DoNotOptimize(span.Total());
  }
}
BENCHMARK(BM_PrependHeaderInPlace);

void BM_CopySpanOfTwoSlices(benchmark::State& state) {
  MemSliceSpan span(MemBuf::Create(16));
  span.EmplaceBack(MemBuf::Create(1400));
  for (auto _ : state) {
    MemSliceSpan copy(span);
    benchmark::DoNotOptimize(copy.Count());
  }
}
BENCHMARK(BM_CopySpanOfTwoSlices);

void BM_ToSingleBlock(benchmark::State& state) {
  MemSliceSpan span;
  for (int i = 0; i < state.range(0); ++i) span.EmplaceBack(MemBuf::Create(1400 / 4));
  for (auto _ : state) {
    MemSliceSpan single = span.ToSingleBlock();
    benchmark::DoNotOptimize(single.Total());
  }
}
BENCHMARK(BM_ToSingleBlock)->Arg(1)->Arg(4)->Arg(8);

}  // namespace

// Applies arbitrary bytes, read as a stream option map from the peer, to a stream of every kind:
// the first byte picks the stream type and direction. Whatever the peer asks, the stream keeps a
// valid priority and goes on carrying data.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kvt/base/options.h"
#include "kvt/stream/default_stream_factory.h"
#include "kvt/stream/stream_base.h"
#include "tests/kvt/network/virtual_event_loop.h"
#include "tests/kvt/stream/fake_stream_base_visitor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  quaro::kvt::Options options;
  if (!options.SerializeFrom(data + 1, size - 1)) return 0;
  quaro::kvt::test::VirtualEventLoop loop;
  quaro::kvt::test::FakeStreamBaseVisitor visitor(&loop);
  quaro::kvt::DefaultStreamFactory factory;
  const uint16_t type = data[0] % 10;
  const quaro::kvt::Direction direction =
      (data[0] & 0x80) ? quaro::kvt::kDirectionIncoming : quaro::kvt::kDirectionOutgoing;
  quaro::kvt::StreamBase* stream =
      factory.CreateStream(1, &visitor, type, {}, loop.clock(), direction, 0, std::nullopt);
  if (stream == nullptr) __builtin_trap();
  stream->OnRemoteOption(options);
  if (stream->priority() > quaro::kvt::kLowestPriority) __builtin_trap();
  const std::vector<uint8_t> bytes(100, 0x5A);
  stream->SendStreamData(quaro::memory::MemSliceSpan(bytes.data(), bytes.size()), 0, 8, 0);
  loop.AdvanceBy(quaro::time::Time::Delta::FromSeconds(10));
  if (stream->writer() != nullptr) stream->writer()->OnTimer(loop.Now());
  stream->Destroy();
  return 0;
}

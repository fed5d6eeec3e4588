// Packets per second through a pair of kvt paths over the in-memory link on a virtual clock: one
// side sends numbered 1000-byte stream frames to the other (which acknowledges them) until all
// are acknowledged; the rate counts every datagram both paths handle, in CPU time.
#include <benchmark/benchmark.h>

#include <memory>

#include "kvt/network/path.h"
#include "tests/kvt/fake_platform.h"
#include "tests/kvt/network/in_memory_link.h"
#include "tests/kvt/network/path_test_endpoint.h"
#include "tests/kvt/network/virtual_event_loop.h"

namespace {

using quaro::kvt::Bandwidth;
using quaro::kvt::PacketNumber;
using quaro::kvt::Path;
using quaro::kvt::test::FakePlatform;
using quaro::kvt::test::InMemoryLink;
using quaro::kvt::test::PathTestEndpoint;
using quaro::kvt::test::VirtualEventLoop;
using Delta = quaro::time::Time::Delta;

Path::InitialInfo InfoFor(int side) {
  Path::InitialInfo info;
  info.self_initial_packet_number = PacketNumber(side == 0 ? 1000 : 500000);
  info.peer_initial_packet_number = PacketNumber(side == 0 ? 500000 : 1000);
  info.initial_rtt = Delta::FromMilliseconds(20);
  info.connection_id = 42;
  return info;
}

// Transfers |messages| frames with |loss_percent| % loss each way; returns the datagrams sent.
uint64_t Transfer(int messages, int loss_percent) {
  VirtualEventLoop loop;
  FakePlatform platform(&loop, 1);
  InMemoryLink link(&loop, 2);
  for (int side = 0; side < 2; ++side) {
    link.direction(side).delay = Delta::FromMilliseconds(10);
    link.direction(side).loss = loss_percent / 100.0;
    link.direction(side).rate = Bandwidth::FromBitsPerSecond(100000000);
  }
  PathTestEndpoint client(&platform, loop.clock(), &link, 0, InfoFor(0));
  PathTestEndpoint server(&platform, loop.clock(), &link, 1, InfoFor(1));
  client.QueueMessages(3, static_cast<uint32_t>(messages), 1000);
  for (int step = 0; step < 600000 && !client.AllSentAndAcked(); ++step) loop.AdvanceBy(Delta::FromMilliseconds(1));
  return link.sent(0) + link.sent(1);
}

void BM_PathPairTransfer(benchmark::State& state) {
  uint64_t packets = 0;
  for (auto _ : state) packets += Transfer(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  state.counters["packets/s"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_PathPairTransfer)->Args({5000, 0})->Args({5000, 2})->Unit(benchmark::kMillisecond);

}  // namespace

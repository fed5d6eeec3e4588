// Chat-sized messages on a block-coded reliable stream over the simulated lossy link: every
// message must reach the peer, however the losses fall on sources, repairs and acknowledgements.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "kvt/base/kvt_config.h"
#include "tests/kvt/simulation/link_simulator.h"

namespace quaro::kvt::test {
namespace {

using Delta = time::Time::Delta;

// One message of |bytes| every |interval| on a stream of |stream_type| with one repair symbol per
// source symbol, sent at once, as a chat client does it.
class ChatSimulation {
 public:
  ChatSimulation(const SimulatedLinkProfile& profile, uint32_t seed)
      : platform_(&loop_, seed), link_(&loop_, seed * 7919 + 13) {
    config_.max_packet_size = 1280;
    config_.mtu_discover_target = 1450;
    config_.initial_bandwidth_estimation = Bandwidth::Zero();
    for (int side = 0; side < 2; ++side) {
      InMemoryLink::Direction& direction = link_.direction(side);
      direction.delay = Delta::FromMicroseconds(profile.rtt_ms * 1000 / 2);
      direction.loss = profile.loss;
      direction.rate = Bandwidth::FromBitsPerSecond(profile.rate_bps);
      direction.queue_limit = std::max<uint64_t>(3000, profile.bdp_bytes());
    }
    const Delta rtt = Delta::FromMilliseconds(profile.rtt_ms);
    client_ = std::make_unique<SimulatedLinkEndpoint>(&platform_, &link_, 0, &factory_, &config_, rtt);
    server_ = std::make_unique<SimulatedLinkEndpoint>(&platform_, &link_, 1, &factory_, &config_, rtt);
    stream_ = client_->session()->CreateOutgoingStream(LinkSimulation::kReedSolomonStream, {}, 0);
    FecParameters fec;
    fec.group = FecParameters::GroupSettings{1, 1, false};
    fec.delay = Delta::Zero();
    stream_->SetFecParameters(fec, Source::kSelf);
  }
  ~ChatSimulation() {
    client_.reset();
    server_.reset();
  }

  // Sends |count| messages of |bytes|, one every |interval|, then runs up to |drain| more; returns
  // the bytes the peer received.
  uint64_t Run(int count, size_t bytes, Delta interval, Delta drain) {
    const std::vector<uint8_t> message(bytes, 0x6d);
    for (int i = 0; i < count; ++i) {
      stream_->SendStreamData(memory::MemSliceSpan(message.data(), message.size()), 0, 4, 0);
      loop_.AdvanceTo(loop_.Now() + interval);
    }
    const uint64_t expected = static_cast<uint64_t>(count) * bytes;
    const time::Time end = loop_.Now() + drain;
    while (server_->received_bytes() < expected && loop_.Now() < end) {
      loop_.AdvanceTo(loop_.Now() + Delta::FromMilliseconds(10));
    }
    return server_->received_bytes();
  }

  Session* client() const { return client_->session(); }

 private:
  KvtConfig config_;
  VirtualEventLoop loop_;
  FakePlatform platform_;
  InMemoryLink link_;
  DefaultStreamFactory factory_;
  std::unique_ptr<SimulatedLinkEndpoint> client_;
  std::unique_ptr<SimulatedLinkEndpoint> server_;
  StreamInterface* stream_ = nullptr;
};

TEST(FecChatSimulationTest, EveryMessageArrivesAtFiveAndTenPercentLoss) {
  const char* hunt = std::getenv("KVT_CHAT_HUNT_SEEDS");
  const uint32_t seeds = hunt != nullptr ? static_cast<uint32_t>(std::atoi(hunt)) : 4;
  int stalls = 0;
  std::vector<double> losses = {0.05, 0.10};
  if (const char* extra = std::getenv("KVT_CHAT_HUNT_LOSS")) losses = {std::atof(extra)};
  for (const double loss : losses) {
    for (uint32_t seed = 1; seed <= seeds; ++seed) {
      ChatSimulation simulation({"4m60", 4000000, 60, loss, 1.0}, seed);
      constexpr int kMessages = 600;
      constexpr size_t kBytes = 1024;
      const uint64_t received = simulation.Run(kMessages, kBytes, Delta::FromMilliseconds(50), Delta::FromSeconds(5));
      if (received != kMessages * kBytes) {
        ++stalls;
        std::printf("[ STALL    ] loss %.0f%% seed %u: %llu of %llu bytes, queued %llu\n", loss * 100, seed,
                    static_cast<unsigned long long>(received), static_cast<unsigned long long>(kMessages * kBytes),
                    static_cast<unsigned long long>(simulation.client()->QueueingBytes()));
      }
      EXPECT_EQ(received, kMessages * kBytes) << "loss " << loss << " seed " << seed;
    }
  }
  std::printf("[ CHAT     ] %d stalls in %u cells\n", stalls, 2 * seeds);
}

}  // namespace
}  // namespace quaro::kvt::test

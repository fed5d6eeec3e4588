// The kvt engine's bindings to the transport library: the clock, alarms and timers over the
// delegate's timers, and the UDP binding over scripted UDP transports and, for the real path,
// over the helper's UDP transports to a loopback peer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <utility>
#include <memory>
#include <string>
#include <vector>

#include "kvt/transport/kvt_transport.h"
#include "tests/support/FakeTransportHelper.h"
#include "tests/support/LibeventTransportDelegate.h"
#include "tests/support/VirtualTransportDelegate.h"
#include "transport/transport/network_transport_helper.h"

namespace quaro::transport::test {
namespace {

using commons::ip::sockaddr_t;
using xq::test::FakeTransportHelper;
using xq::test::VirtualTransportDelegate;

memory::MemSliceSpan Bytes(const std::string& text) { return memory::MemSliceSpan(text.data(), text.size()); }

TEST(KvtPlatformTest, ClockIsTheMillisecondTickInMicroseconds) {
  auto delegate = std::make_shared<VirtualTransportDelegate>(5000);
  KvtPlatform platform(delegate);
  EXPECT_EQ(platform.GetClock()->Now(), time::Time::FromMilliseconds(5000));
  delegate->AdvanceBy(7);
  EXPECT_EQ(platform.GetClock()->Now().ToMicroseconds(), 5007000);
  // One tick of the millisecond clock, 1000 microseconds, is the finest step it can show.
  EXPECT_EQ(platform.GetClock()->MaxDeviation().ToMicroseconds(), 1000);
  EXPECT_NE(platform.GetRandom(), nullptr);
}

// Predicts the next output of a Mersenne Twister from its last 624 outputs (the state is the
// untempered outputs); a source whose outputs can be predicted this way gives its handshake
// numbers, nonces and connection ids away to anyone who watches the wire.
uint32_t PredictNextTwisterOutput(const std::vector<uint32_t>& outputs) {
  // Undoes the generator's four output steps in reverse order. Each step XORs a word with a
  // shifted copy of itself, so the bits the shift left untouched are known and give back the rest.
  auto untemper = [](uint32_t y) {
    y ^= y >> 18;
    // One pass is enough: the mask changes only bits 17 and up, and those are computed from bits 2
    // to 16, which are unchanged.
    y ^= (y << 15) & 0xefc60000u;
    uint32_t x = y;
    // The lowest 7 bits are right from the start and each pass adds 7 more, so four passes cover
    // 32 bits and the fifth changes nothing.
    for (int i = 0; i < 5; ++i) x = y ^ ((x << 7) & 0x9d2c5680u);
    y = x;
    x = y;
    // The same from the top, 11 bits at a time: 11, 22, then all 32 after the second pass.
    for (int i = 0; i < 3; ++i) x = y ^ (x >> 11);
    return x;
  };
  std::vector<uint32_t> state;
  for (const uint32_t output : outputs) state.push_back(untemper(output));
  // The recurrence joins the top bit of the oldest word with the low 31 bits of the one after it,
  // and mixes in the word 397 places on. It holds for every position in the stream, so the 624
  // outputs may start anywhere, but they must be consecutive and in order.
  const uint32_t mixed = (state[0] & 0x80000000u) | (state[1] & 0x7fffffffu);
  uint32_t next = state[397] ^ (mixed >> 1) ^ ((mixed & 1u) != 0 ? 0x9908b0dfu : 0u);
  // Applies the output steps forwards, which turns the new state word into the number the
  // generator would return.
  next ^= next >> 11;
  next ^= (next << 7) & 0x9d2c5680u;
  next ^= (next << 15) & 0xefc60000u;
  next ^= next >> 18;
  return next;
}

TEST(KvtPlatformTest, RandomSourceCannotBePredictedFromItsOutputs) {
  constexpr size_t kTwisterStateWords = 624;
  // Returns the prediction made from 624 draws and stores the 625th, real draw in |next|. Nothing
  // else may draw from the source in between, or the two would not belong to the same position.
  auto observe = [](kvt::Random* random, uint32_t* next) {
    std::vector<uint32_t> outputs;
    for (size_t i = 0; i < kTwisterStateWords; ++i) outputs.push_back(random->RandUint32());
    *next = random->RandUint32();
    return PredictNextTwisterOutput(outputs);
  };
  // The predictor works on the seeded generator the engine's tests use...
  kvt::SimpleRandom seeded(12345);
  uint32_t actual = 0;
  // The macro binds |actual| by reference and compares after observe() has written it, so the
  // value checked is the new draw and not the 0 above. This match also proves the predictor
  // itself, without which the mismatches below would say nothing.
  EXPECT_EQ(observe(&seeded, &actual), actual);
  // ...and fails on the engine's own random source and on the one the transport gives the engine.
  EXPECT_NE(observe(kvt::Random::Create().get(), &actual), actual);
  KvtPlatform platform(std::make_shared<VirtualTransportDelegate>(0));
  // A sound source could match by chance only once in 2^32 runs.
  EXPECT_NE(observe(platform.GetRandom(), &actual), actual);
}

TEST(KvtPlatformTest, AlarmFiresOncePerArming) {
  auto delegate = std::make_shared<VirtualTransportDelegate>(10000);
  KvtPlatform platform(delegate);
  std::unique_ptr<base::Alarm> alarm = platform.CreateAlarm(nullptr);
  int fired = 0;
  alarm->SetCallback([&] { ++fired; });

  // A deadline already passed fires on the next turn of the loop.
  alarm->Set(time::Time::FromMilliseconds(9000));
  // Arming with a passed deadline must not run the callback from inside Set(); it waits for the
  // loop.
  EXPECT_EQ(fired, 0);
  delegate->RunDue();
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(alarm->IsSet());
  // Firing leaves no timer behind in the delegate, so the second that passes next cannot run the
  // callback again.
  EXPECT_EQ(delegate->live_timers(), 0u);
  delegate->AdvanceBy(1000);
  EXPECT_EQ(fired, 1);

  // Armed again, the same delegate timer runs once more.
  alarm->Set(platform.GetClock()->Now() + time::Time::Delta::FromMilliseconds(30));
  EXPECT_EQ(delegate->live_timers(), 1u);
  // 29 ms is one short of the deadline and must not fire; the next millisecond does.
  delegate->AdvanceBy(29);
  EXPECT_EQ(fired, 1);
  delegate->AdvanceBy(1);
  EXPECT_EQ(fired, 2);

  alarm->Set(platform.GetClock()->Now() + time::Time::Delta::FromMilliseconds(30));
  alarm->Cancel();
  // Cancelling takes the timer out of the delegate at once, rather than leaving it to expire
  // unheard.
  EXPECT_EQ(delegate->live_timers(), 0u);
  delegate->AdvanceBy(100);
  EXPECT_EQ(fired, 2);
}

TEST(KvtPlatformTest, TimerRepeatsUntilCleared) {
  auto delegate = std::make_shared<VirtualTransportDelegate>(0);
  KvtPlatform platform(delegate);
  std::unique_ptr<base::Timer> timer = platform.CreateTimer();
  EXPECT_TRUE(timer->IsIdle());
  struct Counter {
    void Tick() { ++ticks; }
    int ticks = 0;
  } counter;
  timer->Update(500, &Counter::Tick, &counter);
  // Ticks fall at 500 and 1000 ms; the third is due at 1500, one millisecond after this advance.
  delegate->AdvanceBy(1499);
  EXPECT_EQ(counter.ticks, 2);
  delegate->AdvanceBy(1);
  EXPECT_EQ(counter.ticks, 3);
  timer->Clear();
  EXPECT_TRUE(timer->IsIdle());
  delegate->AdvanceBy(2000);
  EXPECT_EQ(counter.ticks, 3);
}

// A UDP transport whose outcomes the test scripts.
class ScriptedUdp : public INetworkTransport {
 public:
  // What the transport should answer and what was done to it. It is kept outside the transport, in
  // the fixture, so that a test can still read |destroyed| after the transport has deleted itself.
  struct Script {
    bool connect_ok = true;
    // Returned by SendBuffer as it stands. The tests use 0 for a send that worked and -14 for one
    // that failed.
    int send_result = 0;
    std::vector<std::string> sent;
    bool cellular = false;
    bool connected = false;
    bool destroyed = false;
  };

  ScriptedUdp(INetworkTransportObserver* observer, Script* script) : observer_(observer), script_(script) {}

  // Answers only whether the attempt started. The observer is not told of the outcome; a test
  // reports that itself by calling OnConnect on the network.
  bool Connect(const sockaddr_t& remote, const sockaddr_t& local) override {
    remote_ = remote;
    local_ = local;
    return script_->connect_ok;
  }
  bool Connect(const sockaddr_t&, const std::vector<uint8_t>&) override { return false; }
  void MarkAsCellular() override { script_->cellular = true; }
  int SendMessage(const commons::packet&) override { return -1; }
  // Records the bytes before answering, so a send scripted to fail still shows up in |sent|.
  int SendBuffer(const char* data, size_t length) override {
    script_->sent.emplace_back(data, length);
    return script_->send_result;
  }
  void SetTimeout(uint32_t) override {}
  bool IsConnected() override { return script_->connected; }
  const sockaddr_t& RemoteAddress() override { return remote_; }
  const sockaddr_t& LocalAddress() override { return local_; }
  TransportType Type() override { return kTransportUdp; }
  // The last digit of the remote port makes the descriptor tell which transport is in use: port
  // 7002 gives 42.
  int SocketFd() override { return 40 + static_cast<int>(commons::ip::address_to_port(remote_) % 10); }
  // The object deletes itself, so it has to come from new, and pointers to it, such as those in
  // made_, must not be used afterwards. The flag is written first because script_ is a member.
  void Destroy() override {
    script_->destroyed = true;
    delete this;
  }
  void SetNetworkTransportObserver(INetworkTransportObserver* observer) override { observer_ = observer; }

  INetworkTransportObserver* observer() const { return observer_; }

 private:
  INetworkTransportObserver* observer_;
  Script* script_;
  sockaddr_t remote_{};
  sockaddr_t local_{};
};

// Keeps each connect result in order and counts the socket errors, so a test can tell one report
// from several.
class NetworkVisitor : public SdkNetworkVisitor {
 public:
  void OnConnect(bool ok) override { connects.push_back(ok); }
  void OnSocketError() override { ++socket_errors; }
  std::vector<bool> connects;
  int socket_errors = 0;
};

class Receiver : public kvt::NetworkInterface::EventCallback {
 public:
  void OnPacketReceived(kvt::NetworkInterface*, const kvt::NetworkAddress&, const kvt::NetworkAddress& remote,
                        const memory::MemSliceSpan& datagram) override {
    const std::vector<uint8_t> bytes = datagram.ToRawBuffer();
    received.emplace_back(bytes.begin(), bytes.end());
    from_port = remote.GetPort();
  }
  void OnPacketSent(kvt::NetworkInterface*, const kvt::NetworkAddress&, const kvt::NetworkAddress&,
                    const memory::MemSliceSpan&) override {}
  std::vector<std::string> received;
  uint16_t from_port = 0;
};

class KvtNetworkTest : public ::testing::Test {
 protected:
  KvtNetworkTest() {
    // Stands in for the helper's UDP factory: the n-th transport made gets the n-th script. Once
    // the scripts run out it returns null, which plays a helper that cannot create a transport.
    helper_.udp_hook = [this](INetworkTransportObserver* observer, bool, std::shared_ptr<Sock5ClientInterface>,
                              bool) -> INetworkTransport* {
      const size_t index = made_.size();
      if (index >= scripts_.size()) return nullptr;
      // The transport keeps a pointer to an element of scripts_, so that vector must not be
      // resized or replaced while the transport is alive.
      auto* transport = new ScriptedUdp(observer, &scripts_[index]);
      made_.push_back(transport);
      return transport;
    };
  }

  // The last element is the network type: with 3 the transport is marked as cellular, with the
  // default of -1 it is not.
  static KvtNetwork::AddressTriple Triple(uint16_t remote_port, int type = -1) {
    return {commons::ip::to_address("0.0.0.0", 0), commons::ip::to_address("127.0.0.1", remote_port), type};
  }
  std::shared_ptr<KvtNetwork> Make(std::vector<KvtNetwork::AddressTriple> triples) {
    return KvtNetwork::Create(&helper_, &visitor_, std::move(triples), false, true);
  }

  std::shared_ptr<VirtualTransportDelegate> delegate_ = std::make_shared<VirtualTransportDelegate>();
  FakeTransportHelper helper_{delegate_};
  NetworkVisitor visitor_;
  std::vector<ScriptedUdp::Script> scripts_ = std::vector<ScriptedUdp::Script>(2);
  std::vector<ScriptedUdp*> made_;
};

TEST_F(KvtNetworkTest, ConnectsWhenEveryTransportIsConnectedAndMarksOnlyCellularPairs) {
  std::shared_ptr<KvtNetwork> network = Make({Triple(7001, -1), Triple(7002, 3)});
  ASSERT_NE(network, nullptr);
  EXPECT_FALSE(scripts_[0].cellular);
  EXPECT_TRUE(scripts_[1].cellular);
  // The flag is set before the report so that IsConnected() agrees with it when the network looks
  // at its transports.
  scripts_[0].connected = true;
  network->OnConnect(made_[0], true);
  EXPECT_TRUE(visitor_.connects.empty());
  scripts_[1].connected = true;
  network->OnConnect(made_[1], true);
  // The repeated report must not reach the visitor: the expected vector holds exactly one true.
  network->OnConnect(made_[1], true);
  EXPECT_EQ(visitor_.connects, std::vector<bool>{true});
}

TEST_F(KvtNetworkTest, DropsTransportsThatCannotConnectAndFailsWithoutAny) {
  scripts_[0].connect_ok = false;
  std::shared_ptr<KvtNetwork> network = Make({Triple(7001), Triple(7002)});
  ASSERT_NE(network, nullptr);
  EXPECT_EQ(network->transport_count(), 1u);
  EXPECT_TRUE(scripts_[0].destroyed);
  // With 7001 dropped, the second pair takes over as primary, and the descriptor 42 confirms that
  // its transport is the one in use.
  EXPECT_EQ(network->primary_key(), KvtNetwork::KeyOf(std::get<0>(Triple(7002)), std::get<1>(Triple(7002))));
  EXPECT_EQ(network->SocketFd(), 42);
  // The remaining transport points into scripts_, so the network goes before the vector is
  // replaced.
  network.reset();

  scripts_ = std::vector<ScriptedUdp::Script>(1);
  scripts_[0].connect_ok = false;
  // Restarts the script index at 0. With the two old entries left in, the hook would return null,
  // and the next check would pass without trying a refused connect.
  made_.clear();
  EXPECT_EQ(Make({Triple(7001)}), nullptr);
  // No scripts at all: now the transport cannot even be created, where before it was created and
  // its connect failed.
  scripts_.clear();
  EXPECT_EQ(Make({Triple(7001)}), nullptr);
}

TEST_F(KvtNetworkTest, SendsThroughTheSecondaryWhenThePrimaryFails) {
  std::shared_ptr<KvtNetwork> network = Make({Triple(7001), Triple(7002)});
  ASSERT_NE(network, nullptr);
  scripts_[0].connected = scripts_[1].connected = true;
  scripts_[0].send_result = -14;
  const kvt::NetworkAddress to;
  // Both transports record the same bytes: the primary is tried first, its -14 is taken as a
  // failure, and the secondary's 0 makes the call succeed.
  EXPECT_TRUE(network->SendBuffer(to, Bytes("hello")));
  EXPECT_EQ(scripts_[0].sent, std::vector<std::string>{"hello"});
  EXPECT_EQ(scripts_[1].sent, std::vector<std::string>{"hello"});
  scripts_[1].send_result = -14;
  EXPECT_FALSE(network->SendBuffer(to, Bytes("x")));

  // To a pair: only that pair's transport, and only while it is connected.
  const kvt::NetworkAddress from{network::GeneralSocketAddress(std::get<0>(Triple(7002)))};
  const kvt::NetworkAddress remote{network::GeneralSocketAddress(std::get<1>(Triple(7002)))};
  scripts_[1].send_result = 0;
  // The primary is still scripted to fail, so this success can only come from the transport of the
  // named pair.
  EXPECT_TRUE(network->SendBuffer(from, remote, Bytes("pair")));
  scripts_[1].connected = false;
  EXPECT_FALSE(network->SendBuffer(from, remote, Bytes("pair")));
  const kvt::NetworkAddress elsewhere{network::GeneralSocketAddress(commons::ip::to_address("127.0.0.1", 9))};
  // The local address is known but the remote one belongs to no transport, and the send is refused
  // rather than passed to another pair.
  EXPECT_FALSE(network->SendBuffer(from, elsewhere, Bytes("pair")));
}

TEST_F(KvtNetworkTest, LosingThePrimaryPromotesTheOtherAndLosingAllIsReportedOnceLater) {
  std::shared_ptr<KvtNetwork> network = Make({Triple(7001), Triple(7002)});
  ASSERT_NE(network, nullptr);
  const std::string second = KvtNetwork::KeyOf(std::get<0>(Triple(7002)), std::get<1>(Triple(7002)));
  // Raised through the observer the transport was created with, the way a real transport would
  // report it. The transport is destroyed during this call, so made_[0] is not touched again.
  made_[0]->observer()->OnError(made_[0], kTransportErrorSocket);
  EXPECT_EQ(network->primary_key(), second);
  EXPECT_TRUE(scripts_[0].destroyed);
  made_[1]->observer()->OnError(made_[1], kTransportErrorSocket);
  EXPECT_TRUE(network->primary_key().empty());
  EXPECT_EQ(network->SocketFd(), -1);
  // The error is not delivered from inside the transport's own callback; it reaches the visitor on
  // the next turn of the loop.
  EXPECT_EQ(visitor_.socket_errors, 0);
  delegate_->RunDue();
  EXPECT_EQ(visitor_.socket_errors, 1);
  // Further time brings no second report, although two transports failed.
  delegate_->AdvanceBy(100);
  EXPECT_EQ(visitor_.socket_errors, 1);
}

// A raw UDP socket on 127.0.0.1 that echoes what it receives, for the real-socket test.
class EchoSocket {
 public:
  // The address leaves the port at 0, so the system picks a free one and tests running side by
  // side do not collide. getsockname() then reads back which port it was.
  EchoSocket() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~EchoSocket() { ::close(fd_); }
  uint16_t port() const { return port_; }
  // Echoes one datagram (waiting up to 5 s); returns it.
  std::string EchoOne() const {
    pollfd pfd{fd_, POLLIN, 0};
    // A lost datagram ends the wait with a marker text that differs from the expected bytes, so
    // the test fails with a readable message instead of hanging in recvfrom().
    if (poll(&pfd, 1, 5000) <= 0) return "<none>";
    char buffer[2048];
    sockaddr_in from{};
    socklen_t length = sizeof(from);
    const ssize_t n = ::recvfrom(fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) return "<error>";
    ::sendto(fd_, buffer, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), length);
    return std::string(buffer, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Signals the loop thread's events to the test thread.
class SignallingVisitor : public SdkNetworkVisitor, public kvt::NetworkInterface::EventCallback {
 public:
  // A promise takes a single value and a second set_value would throw, so this relies on the
  // network reporting its connect once.
  void OnConnect(bool ok) override { connected.set_value(ok); }
  void OnSocketError() override {}
  void OnPacketReceived(kvt::NetworkInterface*, const kvt::NetworkAddress&, const kvt::NetworkAddress& remote,
                        const memory::MemSliceSpan& datagram) override {
    const std::vector<uint8_t> bytes = datagram.ToRawBuffer();
    // Only the first datagram fulfils the promise; the flag keeps a later one from setting it
    // again.
    if (!got_datagram_) received.set_value({std::string(bytes.begin(), bytes.end()), remote.GetPort()});
    got_datagram_ = true;
  }
  void OnPacketSent(kvt::NetworkInterface*, const kvt::NetworkAddress&, const kvt::NetworkAddress&,
                    const memory::MemSliceSpan&) override {}

  std::promise<bool> connected;
  std::promise<std::pair<std::string, uint16_t>> received;

 private:
  // Read and written only in OnPacketReceived, so it needs no lock as long as datagrams arrive on
  // the one loop thread.
  bool got_datagram_ = false;
};

TEST(KvtNetworkLoopbackTest, ExchangesDatagramsWithALoopbackPeerOverRealUdpTransports) {
  auto delegate = std::make_shared<xq::test::LibeventTransportDelegate>();
  std::unique_ptr<NetworkTransportHelper> helper;
  std::shared_ptr<KvtNetwork> network;
  SignallingVisitor visitor;
  std::future<bool> connected = visitor.connected.get_future();
  std::future<std::pair<std::string, uint16_t>> received = visitor.received.get_future();
  EchoSocket peer;
  // The helper and the network are created and used on the loop thread. The lambda works on the
  // test's locals by reference and the next statement reads |network|, so the test counts on Run()
  // returning only after the lambda has finished.
  delegate->Run([&] {
    helper = std::make_unique<NetworkTransportHelper>(delegate);
    std::vector<KvtNetwork::AddressTriple> triples{
        {sockaddr_t{}, commons::ip::to_address("127.0.0.1", peer.port()), -1}};
    network = KvtNetwork::Create(helper.get(), &visitor, std::move(triples), true, true);
    if (network) network->RegisterEventCallback(&visitor);
  });
  ASSERT_NE(network, nullptr);
  // Waiting with a limit turns a connect that never completes into a failure after ten seconds.
  ASSERT_EQ(connected.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(connected.get());
  // A network without transports gives -1 here, so this shows that a real socket is behind it.
  EXPECT_GE(delegate->Call([&] { return network->SocketFd(); }), 0);

  const std::string datagram = "kvt datagram";
  // No destination is given: the datagram goes to the remote address of the transport's own pair,
  // which is the peer.
  EXPECT_TRUE(delegate->Call([&] { return network->SendBuffer(kvt::NetworkAddress(), Bytes(datagram)); }));
  // The peer answers only inside this call, so it has to come before the wait for the echoed
  // datagram.
  EXPECT_EQ(peer.EchoOne(), datagram);
  ASSERT_EQ(received.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto [bytes, port] = received.get();
  EXPECT_EQ(bytes, datagram);
  // The sender's port shows that the datagram came back from the peer and that the remote address
  // was passed on.
  EXPECT_EQ(port, peer.port());
  // Tears down on the loop thread, the network before the helper that made its transports. It
  // cannot be left to the end of the scope: |visitor| is declared after |network| and would be
  // destroyed first, while the network still holds a pointer to it.
  delegate->Run([&] {
    network.reset();
    helper.reset();
  });
}

}  // namespace
}  // namespace quaro::transport::test

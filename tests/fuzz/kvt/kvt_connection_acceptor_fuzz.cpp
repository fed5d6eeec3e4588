// Feeds arbitrary datagrams from a few peers into a connection acceptor of the many-connections
// mode (key parsing, routing, handshake packets, resets, builders) and into a single connection
// acceptor, advancing a virtual clock between them. Input: records of one length byte, one peer
// byte and that many datagram bytes.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "kvt/network/connection_acceptor_impl.h"
#include "kvt/network/single_connection_acceptor.h"
#include "tests/kvt/fake_platform.h"
#include "tests/kvt/network/virtual_event_loop.h"
#include "transport/memory/mem_buf.h"

namespace {

using quaro::kvt::NetworkAddress;

// Takes every datagram and drops it.
class SinkNetwork : public quaro::kvt::NetworkInterface {
 public:
  void RegisterEventCallback(EventCallback* callback) override { callback_ = callback; }
  bool SendBuffer(const NetworkAddress&, const NetworkAddress&, const quaro::memory::MemSliceSpan&) override {
    return true;
  }
  bool SendBuffer(const NetworkAddress&, const quaro::memory::MemSliceSpan&) override { return true; }

 private:
  EventCallback* callback_ = nullptr;
};

class Accepted : public quaro::kvt::ConnectionBuilderEvent {
 public:
  void OnConnectionAccepted(std::unique_ptr<quaro::kvt::ConnectionInterface, quaro::kvt::ConnectionInterfaceDeleter>,
                            const std::vector<uint8_t>&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  quaro::kvt::test::VirtualEventLoop loop;
  auto platform = std::make_shared<quaro::kvt::test::FakePlatform>(&loop, 5);
  auto network = std::make_shared<SinkNetwork>();
  Accepted accepted;
  quaro::kvt::KvtConfig config;
  config.builder_config.emplace();
  config.builder_config->enable_silent_refusal = (size % 2) == 0;
  config.builder_config->max_syn_backlog = 4;
  auto many = std::make_unique<quaro::kvt::ConnectionAcceptorImpl>(platform, network, &config, nullptr, nullptr,
                                                                   nullptr, nullptr, &accepted);
  auto single = std::make_unique<quaro::kvt::SingleConnectionAcceptor>(platform, network, nullptr, nullptr, nullptr,
                                                                       nullptr, nullptr, &accepted);
  const NetworkAddress local(uint64_t{1});
  size_t offset = 0;
  while (offset + 2 <= size) {
    const size_t length = data[offset];
    const uint8_t peer = data[offset + 1];
    offset += 2;
    if (offset + length > size) break;
    const auto bytes = static_cast<uint32_t>(length);
    quaro::memory::MemSlice slice(quaro::memory::MemBuf::Create(data + offset, bytes), bytes);
    offset += length;
    const NetworkAddress remote(uint64_t{10} + (peer & 3));
    many->OnPacketReceived(network.get(), local, remote, quaro::memory::MemSliceSpan(slice));
    single->OnPacketReceived(network.get(), local, remote, quaro::memory::MemSliceSpan(slice));
    loop.AdvanceBy(quaro::time::Time::Delta::FromMilliseconds((peer >> 2) * 10));
  }
  single.reset();
  many.reset();
  return 0;
}

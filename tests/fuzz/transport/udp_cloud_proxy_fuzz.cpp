// Feeds arbitrary datagrams (the input cut at lengths it chooses) from the UDP cloud proxy to a
// proxy client that is logging in, whose manager drops it when it reports a disconnect, while its
// timers run; then checks that every message the client handles packs back to what it read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "tests/support/FakeSock5Client.h"
#include "tests/support/FakeTransportHelper.h"
#include "tests/support/MemoryTransport.h"
#include "tests/support/VirtualTransportDelegate.h"
#include "transport/proxy/proxy_client_udp.h"
#include "transport/proxy/udp_proxy_protocol.h"

namespace {

using namespace quaro::transport;
using namespace quaro::transport::proxy::protocol;

// Owns a reference to the client and gives it up during the client's own disconnect callback, so
// client can turn null in the middle of the datagram loop.
class Manager : public IProxyClientVisitor {
 public:
  void OnConnected() override {}
  void OnDisconnected() override { client.reset(); }
  std::shared_ptr<ProxyClientUdp> client;
};

// Reads the bytes as T, packs the result and reads that again; same decides whether both values
// agree. Input that T cannot be read from, or a value that does not fit the packer, ends the check
// without failure.
template <typename T, typename Same>
void RoundTrip(const std::string& bytes, Same same) {
  T first;
  quaro::commons::unpacker in(bytes.data(), bytes.size());
  first.unmarshall(in);
  if (!in.good()) return;
  quaro::commons::packer out;
  first.pack(out);
  if (!out.good()) return;
  T second;
  // Skips the two bytes the packer writes ahead of the fields, since unmarshall expects to start
  // at the fields.
  quaro::commons::unpacker again(out.data() + 2, out.length() - 2);
  second.unmarshall(again);
  if (!again.good() || !same(first, second)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  {
    auto delegate = std::make_shared<xq::test::VirtualTransportDelegate>();
    xq::test::FakeTransportHelper helper(delegate);
    auto socks = std::make_shared<xq::test::FakeSock5Client>("10.0.0.9", 443, 4000);
    auto transport = std::make_shared<xq::test::MemoryTransportRecord>();
    // The transport record stays with this function, so datagrams can be delivered through it once
    // the client has asked the helper for its UDP transport.
    helper.udp_hook = [&](INetworkTransportObserver* observer, bool, std::shared_ptr<Sock5ClientInterface>,
                          bool) -> INetworkTransport* {
      return new xq::test::MemoryTransport(transport, observer, kTransportUdp);
    };
    Manager manager;
    manager.client = std::make_shared<ProxyClientUdp>(&helper, &manager, socks);
    manager.client->Initialize("s", "a", "t", 3);
    // The transport reports its connection before the first datagram arrives.
    transport->Connected(true);
    size_t offset = 0;
    while (offset < size) {
      // The length comes from the datagram's own first byte, which is still delivered: 65 gives 1
      // + 65 % 64 = 2 bytes. It ranges from 1 to 64, capped by what is left, so the loop advances
      // each time.
      const size_t length = std::min<size_t>(size - offset, 1 + data[offset] % 64);
      transport->Deliver(bytes.substr(offset, length));
      offset += length;
      // Time passes between datagrams so that timers interleave with them: ten datagrams move the
      // clock by 2500, and the step after the loop adds 5000 with no further input.
      delegate->AdvanceBy(250);
    }
    delegate->AdvanceBy(5000);
    // Drops the client, if it is still held, before the helper and delegate it uses go out of
    // scope.
    manager.client.reset();
  }

  // Reads the input without its first two bytes as each message in turn, whatever type those bytes
  // named; shorter inputs have no body to read.
  if (size > 2) {
    const std::string body = bytes.substr(2);
    RoundTrip<PProxyUdpLoginResponse>(body, [](const auto& x, const auto& y) {
      return x.code == y.code && x.id == y.id && x.detail == y.detail;
    });
    RoundTrip<PProxyUdpConfigResponse>(body, [](const auto& x, const auto& y) {
      return x.code == y.code && x.seq == y.seq;
    });
    RoundTrip<PProxyUdpReset>(body, [](const auto& x, const auto& y) {
      return x.code == y.code && x.id == y.id && x.detail == y.detail;
    });
  }
  return 0;
}

// Feeds arbitrary bytes as the TCP cloud proxy's stream to a logged-in proxy client with UDP and
// TCP channels open, whose manager drops it when it reports a disconnect; then checks that every
// message the client handles packs back to what it read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "tests/support/FakeTransportHelper.h"
#include "tests/support/MemoryTransport.h"
#include "tests/support/VirtualTransportDelegate.h"
#include "transport/proxy/proxy_client_tcp.h"
#include "transport/proxy/tcp_proxy_protocol.h"

namespace {

using namespace quaro::transport;
using namespace quaro::transport::proxy::protocol;

// Serves as the user of one channel; it only adds up the payload bytes it is given and never calls
// back into the client.
class Owner : public IProxyObserver {
 public:
  void OnChannelCreated(uint16_t) override {}
  void OnChannelClosed() override {}
  void OnProxyConnected() override {}
  void OnProxyDisconnected() override {}
  void OnProxyData(const char*, size_t length) override { received += length; }
  void OnProxyDestroyed() override {}
  size_t received = 0;
};

// Holds the client and drops that reference from inside the client's own callback. After anything
// that can report a disconnect, client may be null and has to be tested before use.
class Manager : public IProxyClientVisitor {
 public:
  void OnConnected() override {}
  void OnDisconnected() override { client.reset(); }
  std::shared_ptr<ProxyClientTcp> client;
};

// Returns the packer's whole output, including the two leading bytes that RoundTrip skips when it
// reads a packed message back.
std::string Packed(const quaro::commons::packet& message) {
  quaro::commons::packer out;
  message.pack(out);
  return std::string(reinterpret_cast<const char*>(out.data()), out.length());
}

// Reads |bytes| as T, packs it again and reads that: both reads must agree.
template <typename T, typename Same>
void RoundTrip(const std::string& bytes, Same same) {
  T first;
  quaro::commons::unpacker in(bytes.data(), bytes.size());
  first.unmarshall(in);
  // Bytes that do not form a complete T are no failure; they just leave nothing to compare.
  if (!in.good()) return;
  quaro::commons::packer out;
  first.pack(out);
  if (!out.good()) return;
  T second;
  // The packer puts two bytes in front of the fields, while unmarshall starts at the fields, so
  // the second read begins after them.
  quaro::commons::unpacker again(out.data() + 2, out.length() - 2);
  second.unmarshall(again);
  if (!again.good() || !same(first, second)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  {
    // The delegate, the helper and the connection record are declared before the manager, so they
    // outlive the client that runs on them.
    auto delegate = std::make_shared<xq::test::VirtualTransportDelegate>();
    xq::test::FakeTransportHelper helper(delegate);
    auto connection = std::make_shared<xq::test::MemoryTransportRecord>();
    // The client gets a memory transport tied to the connection record, which lets the code below
    // play the server through that record.
    helper.tcp_hook = [&](INetworkTransportObserver* observer, bool, CryptoConfig) -> INetworkTransport* {
      return new xq::test::MemoryTransport(connection, observer, kTransportTcp);
    };
    Owner a, b, c;
    Manager manager;
    manager.client = std::make_shared<ProxyClientTcp>(&manager, &helper);
    manager.client->Initialize(quaro::commons::ip::to_address("10.0.0.9", 443), false, "s", "a", "t", 1);
    // Order matters: the connection comes up first, then a default PJoinRes answers the join, and
    // only then are channels requested.
    connection->Connected(true);
    connection->Deliver(Packed(PJoinRes()));
    if (manager.client) {
      manager.client->CreateChannel(&a, kUdpChannel, quaro::commons::ip::to_address("10.0.0.1", 1000));
      manager.client->CreateChannel(&b, kUdpChannel, quaro::commons::ip::to_address("10.0.0.2", 1000));
      manager.client->CreateChannel(&c, kTcpChannel, quaro::commons::ip::to_address("10.0.0.3", 80));
    }
    // The input goes in raw and in one piece, without Packed, so it has to bring its own framing
    // to be taken as a message.
    connection->Deliver(bytes);
    // Moves virtual time on so that timers due in this span run after the input was handled and
    // before channels are closed.
    delegate->AdvanceBy(6000);
    // Channel b is not closed here, so a client that survived the input is released with a channel
    // this code left open.
    if (manager.client) {
      manager.client->CloseChannel(kUdpChannel, &a);
      manager.client->CloseChannel(kTcpChannel, &c);
    }
    // Releases the client while its channel owners still exist; this does nothing if a disconnect
    // has already dropped it.
    manager.client.reset();
  }

  // The first two bytes are cut off to match RoundTrip, which reads fields only. The same body is
  // tried as each message type, so a 3-byte input gives each of them one byte.
  if (size > 2) {
    const std::string body = bytes.substr(2);
    RoundTrip<PAllocateChannelRes>(body, [](const auto& x, const auto& y) {
      return x.requestNo == y.requestNo && x.code == y.code && x.linkId == y.linkId;
    });
    RoundTrip<PChannelStatus>(body, [](const auto& x, const auto& y) {
      return x.linkId == y.linkId && x.status == y.status && x.text == y.text;
    });
    RoundTrip<PUdpData>(body, [](const auto& x, const auto& y) {
      return x.ip == y.ip && x.port == y.port && x.linkId == y.linkId && x.payload == y.payload;
    });
    RoundTrip<PJoinRes>(body, [](const auto& x, const auto& y) { return x.code == y.code && x.detail == y.detail; });
  }
  return 0;
}

// Feeds arbitrary datagrams to a client under handshake (crypto, demanding a proof) and to a
// server: the input is a sequence of (target byte: bit 0 set for the server; u16 little-endian
// length; datagram) records. Between records and at the end the virtual clock moves on, so
// retransmission and time-out alarms fire too. The client's attempt carries over to the next
// input while it lasts.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "tests/kvt/handshake/handshake_endpoint.h"

namespace {

using namespace quaro::kvt;

struct World {
  World() {
    KvtConfig crypto;
    crypto.crypto_config.emplace();
    client = std::make_unique<test::HandshakeEndpoint>(&loop, &link, 1, 1, crypto);
    client->set_serve(false);
    server = std::make_unique<test::HandshakeEndpoint>(&loop, &link, 2, 2, crypto);
    server->helper().LazyInitKeyExchangeManager();
  }
  test::VirtualEventLoop loop;
  test::FakeLink link;
  std::unique_ptr<test::HandshakeEndpoint> client;
  std::unique_ptr<test::HandshakeEndpoint> server;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World();
  world->server->DropAttempt();
  // A client attempt lives on across inputs until it ends: making one costs a key pair.
  if (world->client->attempt() == nullptr) {
    SessionBuilderInterface::ConnectParams params;
    params.hostname = "kvt.example";
    world->client->Connect(*world->server, params);
  }
  world->link.DropQueued();
  size_t position = 0;
  while (size - position >= 3) {
    const bool to_server = (data[position] & 1) != 0;
    const size_t length = data[position + 1] | (static_cast<size_t>(data[position + 2]) << 8);
    position += 3;
    const size_t take = std::min(length, size - position);
    test::HandshakeEndpoint* target = to_server ? world->server.get() : world->client.get();
    test::HandshakeEndpoint* source = to_server ? world->client.get() : world->server.get();
    target->OnPacketReceived(target->network(), target->address(), source->address(),
                             quaro::memory::MemSliceSpan(data + position, take));
    position += take;
    world->loop.AdvanceBy(quaro::time::Time::Delta::FromMilliseconds(data[position - 1] % 64));
    world->link.DropQueued();
  }
  world->loop.AdvanceBy(quaro::time::Time::Delta::FromSeconds(1));
  world->link.DropQueued();
  world->client->finished().clear();
  world->server->finished().clear();
  return 0;
}

// The runtime's report client over the transport library's, on a virtual clock with a recording
// access point and in-memory links: configuration, packets and callbacks cross the adapter intact.
#include "src/runtime/XQReportClientAdapter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/FakeAccessPointManager.h"
#include "tests/support/FakeTransportHelper.h"
#include "tests/support/MemoryTransport.h"
#include "tests/support/QuaroLogCapture.h"
#include "tests/support/VirtualTransportDelegate.h"
#include "transport/access_point/uni_lbs_response.h"
#include "transport/commons/packet.h"

namespace tenvik {
namespace {

namespace ap = quaro::access_point;
namespace ip = quaro::commons::ip;

class RecordingCallback : public XQReportClientCallback {
 public:
  // Each node adds its own entry to the same list the other callbacks write to, so the list also
  // shows the order in which allocation, connection and acknowledgements arrived.
  void OnNodeAllocated(const std::list<ip::sockaddr_t>& nodes) override {
    for (const auto& node : nodes) events.push_back("node " + ip::to_string(node));
  }
  void OnRemoteConnect(bool connected, const ip::sockaddr_t& remote) override {
    events.push_back((connected ? "up " : "down ") + ip::to_string(remote));
  }
  void OnPacketRecved(uint64_t sequence) override { events.push_back("ack " + std::to_string(sequence)); }
  std::vector<std::string> events;
};

// Builds the answer an access point gives to an allocation request, naming one server. Only the
// address is taken from the argument; the port 8130 that the test expects later is not set here.
ap::AccessPointGenericResponse allocationAnswer(const std::string& server) {
  ap::protocol::UniLbsResponse response;
  response.ticket = "tk";
  response.servers.push_back({ip::to_vector(server), 1});
  quaro::commons::packer out;
  response.pack(out);
  ap::AccessPointGenericResponse answer;
  answer.serviceId = 5;
  answer.uri = 2;
  // The length is passed explicitly because packed data is binary, and a zero byte in it would end
  // a plain C string early.
  answer.payload.assign(reinterpret_cast<const char*>(out.data()), out.length());
  return answer;
}

TEST(XQReportClientAdapterTest, WithoutATransportFactoryNoClientIsMade) {
  EXPECT_EQ(makeTransportReportClient(XQReportClientContext{}), nullptr);
}

TEST(XQReportClientAdapterTest, ConfigurationPacketsAndEventsCrossTheAdapter) {
  xq::test::QuaroLogCapture log;
  auto delegate = std::make_shared<xq::test::VirtualTransportDelegate>();
  xq::test::FakeTransportHelper helper(delegate);
  std::vector<std::shared_ptr<xq::test::MemoryTransportRecord>> links;
  // Runs whenever the client asks for a transport, so the size of links counts the links opened.
  // The test keeps its own shared reference to each record, which leaves the sent bytes readable
  // even if the transport is deleted.
  helper.kvt_hook = [&](quaro::transport::INetworkTransportObserver* observer, bool, bool,
                        quaro::transport::CryptoConfig) -> quaro::transport::INetworkTransport* {
    links.push_back(std::make_shared<xq::test::MemoryTransportRecord>());
    return new xq::test::MemoryTransport(links.back(), observer);
  };
  xq::test::FakeAccessPointManager accessPoint;
  RecordingCallback callback;

  XQReportClientContext context;
  context.transportFactory = &helper;
  context.config.maxPayloadBytes = 10;
  context.config.token = "app";
  // The client is declared after the helper, the access point and the callback, whose raw
  // addresses it is given. Locals are destroyed in reverse order, so those three outlive it.
  std::unique_ptr<XQReportClientInterface> client = makeTransportReportClient(context);
  ASSERT_NE(client, nullptr);
  client->SetReportCallback(&callback);
  client->SetEdgeSni("edge.example");
  client->Initialize(XQReportAllocatorConfig{&accessPoint, "area", ""});

  XQReportPacket packet;
  packet.type = 6;
  // One byte over the limit of 10 is refused, and exactly 10 is accepted, so the limit is
  // inclusive.
  packet.payload.assign(11, 'p');
  EXPECT_FALSE(client->SendReportPacket(packet)) << "the payload limit was not carried over";
  packet.payload.assign(10, 'p');
  EXPECT_TRUE(client->SendReportPacket(packet));

  // The accepted packet was offered before any node was known. The answer makes the client open
  // one link, and the packet is looked for on it only once the link reports that it is connected.
  accessPoint.Answer(allocationAnswer("10.0.0.1"));
  ASSERT_EQ(links.size(), 1u);
  links.back()->Connected(true);
  ASSERT_EQ(links.back()->sent.size(), 1u);
  // Only the last 10 bytes, the payload's length, are compared, because the message on the link
  // may carry framing in front of the payload.
  EXPECT_EQ(links.back()->sent.front().substr(links.back()->sent.front().size() - 10), packet.payload);
  ASSERT_GE(callback.events.size(), 2u);
  EXPECT_EQ(callback.events[0], "node 10.0.0.1:8130");
  EXPECT_EQ(callback.events[1], "up 10.0.0.1:8130");
}

}  // namespace
}  // namespace tenvik

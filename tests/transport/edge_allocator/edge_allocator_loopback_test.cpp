// The edge allocator over the real access point (manager, client, short connections) against a
// loopback access-point server that speaks the edge-allocation and ticket-renewal messages with
// its own encoding, on the libevent test platform.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/LibeventTransportDelegate.h"
#include "tests/support/LoopbackAccessPointServer.h"
#include "transport/access_point/access_point_manager.h"
#include "transport/edge_allocator/edge_allocator.h"
#include "transport/transport/network_transport_helper.h"

namespace quaro::edge_allocator::test {
namespace {

using xq::test::LoopbackAccessPointServer;

// Records the allocator's reports under a lock so that the test thread can wait for them.
class WaitingObserver : public IEdgeAllocatorObserver {
 public:
  // Indexing with [8] records an empty text if the answer lacks that key, so a missing value fails
  // the comparison later and does not throw here.
  void OnAllocateResponse(access_point::protocol::UniLbsResponse&& response, access_point::AccessPointGenericResponse&&,
                          const IExtraResponses&) override {
    Record([&] { vids.push_back(response.detail[8]); });
  }
  void OnAllocateError(ErrorResponse&& error) override { Record([&] { errors.push_back(error.ToString()); }); }
  void OnServerAllocated(const EdgeServer& server) override {
    Record([&] { allocated.push_back(commons::ip::to_string(server.address) + " " + server.ticket); });
  }
  void OnTicketRefreshed(int code, const std::string& ticket) override {
    Record([&] { refreshed.push_back(std::to_string(code) + " " + ticket); });
  }

  // The condition is checked before the first wait, so a report that came earlier is not missed.
  // It runs with the lock held and must not take the lock itself. The result is false if ten
  // seconds pass without it becoming true.
  bool WaitFor(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(10), done);
  }

  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> vids;
  std::vector<std::string> errors;
  std::vector<std::string> allocated;
  std::vector<std::string> refreshed;

 private:
  template <typename F>
  void Record(F change) {
    {
      // The inner block releases the lock before the notification, so the woken thread does not
      // run straight into a held mutex.
      std::lock_guard<std::mutex> guard(lock);
      change();
    }
    changed.notify_all();
  }
};

// Everything that touches the allocator, from creation to destruction, goes through the delegate's
// Run or Call, while the test thread waits on the observer.
class EdgeAllocatorLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    delegate_->Run([this] {
      // Built from the bottom up: the manager takes a raw pointer to the helper, and the allocator
      // takes raw pointers to the observer and the manager.
      helper_ = std::make_unique<transport::NetworkTransportHelper>(delegate_);
      manager_ = access_point::CreateAccessPointManager(delegate_, helper_.get(), nullptr);
      manager_->SetApLinkType(access_point::kLinkUdpTcp);
      // The loopback address is set for both UDP and TCP, and the ports the server really listens
      // on replace the usual ones below.
      manager_->AppendServerList({server_.ip()}, access_point::kRawUdpServer);
      manager_->AppendServerList({server_.ip()}, access_point::kRawTcpServer);
      manager_->CustomizePorts({server_.udpPort()}, access_point::kRawUdpServer);
      manager_->CustomizePorts({server_.tcpPort()}, access_point::kRawTcpServer);
      allocator_ = CreateEdgeAllocator(&observer_, manager_.get(), GlobalConfig{"test-area", ""}, delegate_, -1);
      // The scripts answer with port 1234, so seeing 8130 in a result proves that this override
      // was applied.
      allocator_->SetSpecificEdgePort(8130);
      allocator_->SetServiceId(5);
    });
  }
  // Destroys in the reverse order of creation, because each object holds a raw pointer to the one
  // released after it.
  void TearDown() override {
    delegate_->Run([this] {
      allocator_.reset();
      manager_.reset();
      helper_.reset();
    });
  }

  void Allocate() {
    delegate_->Run([this] {
      AllocatorRequest request;
      request.token = "test-app";
      request.requestId = "report_lbs_1";
      allocator_->AllocateServer(std::move(request));
    });
  }

  LoopbackAccessPointServer server_;
  std::shared_ptr<xq::test::LibeventTransportDelegate> delegate_ =
      std::make_shared<xq::test::LibeventTransportDelegate>();
  std::unique_ptr<transport::NetworkTransportHelper> helper_;
  std::unique_ptr<access_point::IAccessPointManager> manager_;
  WaitingObserver observer_;
  std::unique_ptr<IEdgeAllocator> allocator_;
};

// Runs one allocation and then one renewal through real connections. The allocation question has
// uri 12 and is answered with uri 2, the renewal has uri 20 and is answered with uri 11.
TEST_F(EdgeAllocatorLoopbackTest, AllocatesAndRenewsTicketThroughTheAccessPoint) {
  // Shared with the script: the server may still run it for a late request after this body ends.
  struct Seen {
    std::mutex lock;
    std::vector<LoopbackAccessPointServer::EdgeQuestion> questions;
  };
  auto shared_seen = std::make_shared<Seen>();
  std::mutex& seen_lock = shared_seen->lock;
  std::vector<LoopbackAccessPointServer::EdgeQuestion>& seen = shared_seen->questions;
  // The lambda holds its own reference to the shared state, so the questions and their mutex live
  // as long as the script does.
  server_.SetScript([shared_seen](const LoopbackAccessPointServer::Request& request) {
    std::mutex& seen_lock = shared_seen->lock;
    std::vector<LoopbackAccessPointServer::EdgeQuestion>& seen = shared_seen->questions;
    LoopbackAccessPointServer::EdgeQuestion question;
    // Anything but a single question that decodes gets no reply, so a wrongly encoded request ends
    // as a timed-out wait in the test body.
    if (request.questions.size() != 1 ||
        !LoopbackAccessPointServer::DecodeEdgeQuestion(request.questions[0].payload, &question)) {
      return LoopbackAccessPointServer::Reply::Silent();
    }
    {
      std::lock_guard<std::mutex> guard(seen_lock);
      seen.push_back(question);
    }
    LoopbackAccessPointServer::Answer answer;
    answer.serviceId = 5;
    if (question.uri == 12) {
      answer.uri = 2;
      answer.payload = LoopbackAccessPointServer::EncodeEdgeAllocationAnswer({{"10.1.2.3", 1234}, {"10.1.2.4", 1234}},
                                                                             "ticket-1", {{8, "77"}});
    } else {
      answer.uri = 11;
      answer.payload = LoopbackAccessPointServer::EncodeTicketRenewalAnswer("ticket-2");
    }
    return LoopbackAccessPointServer::Reply::With(answer);
  });

  Allocate();
  ASSERT_TRUE(observer_.WaitFor([&] { return !observer_.allocated.empty(); }));
  // The first of the two servers is announced, with 8130 in place of the 1234 in the answer.
  EXPECT_EQ(observer_.allocated[0], "10.1.2.3:8130 ticket-1");
  EXPECT_EQ(observer_.vids, std::vector<std::string>{"77"});
  {
    std::lock_guard<std::mutex> guard(seen_lock);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].uri, 12);
    EXPECT_EQ(seen[0].serviceIds, std::vector<uint32_t>{5});
    EXPECT_EQ(seen[0].token, "test-app");
    EXPECT_EQ(seen[0].requestId, "report_lbs_1");
    // The request set no detail keys. The allocator added both: 11 from its configured area and 14
    // with "1".
    EXPECT_EQ(seen[0].detail, (std::map<uint32_t, std::string>{{11, "test-area"}, {14, "1"}}));
  }

  // The address must be one the allocator holds for the result to be reported, so it carries the
  // overridden port 8130 and not 1234.
  delegate_->Run([&] { allocator_->RefreshTicket("token-2", commons::ip::to_address("10.1.2.4", 8130)); });
  ASSERT_TRUE(observer_.WaitFor([&] { return !observer_.refreshed.empty(); }));
  EXPECT_EQ(observer_.refreshed[0], "0 ticket-2");
  {
    std::lock_guard<std::mutex> guard(seen_lock);
    // Taking the last question finds the renewal however many allocation questions came before it.
    const auto& renewal = seen.back();
    EXPECT_EQ(renewal.uri, 20);
    EXPECT_EQ(renewal.token, "token-2");
    // RefreshTicket was not given a request id; this one is carried over from the allocation.
    EXPECT_EQ(renewal.requestId, "report_lbs_1");
    // Addresses travel as four raw bytes, so "\x0a\x01\x02\x04" is 10.1.2.4. Both held servers are
    // listed, not just the one named in the call.
    ASSERT_EQ(renewal.servers.size(), 2u);
    // In hand-out order: the announced server went to the end of the list.
    EXPECT_EQ(renewal.servers[0].first, std::string("\x0a\x01\x02\x04", 4));
    EXPECT_EQ(renewal.servers[1].first, std::string("\x0a\x01\x02\x03", 4));
    EXPECT_EQ(renewal.servers[0].second, 8130);
  }
  // The value is read through Call, and an empty text stands for no server. The held server now
  // carries the renewed ticket without a new allocation.
  const std::string ticket = delegate_->Call([&] {
    EdgeServer server;
    return allocator_->GetEdgeServer(&server) ? server.ticket : std::string();
  });
  EXPECT_EQ(ticket, "ticket-2");
}

TEST_F(EdgeAllocatorLoopbackTest, FatalAnswerEndsTheAllocation) {
  // This script uses none of the test's locals, so unlike the one above it needs no shared state.
  server_.SetScript([&](const LoopbackAccessPointServer::Request&) {
    LoopbackAccessPointServer::Answer answer;
    answer.serviceId = 5;
    answer.uri = 2;
    answer.code = 403;
    answer.payload = LoopbackAccessPointServer::EncodeEdgeAllocationAnswer({}, "");
    return LoopbackAccessPointServer::Reply::With(answer);
  });
  Allocate();
  // Code 403 is reported as a final error, and the empty server list in the same answer is not
  // reported in its place.
  ASSERT_TRUE(observer_.WaitFor([&] { return !observer_.errors.empty(); }));
  EXPECT_EQ(observer_.errors[0], "Server uncoverable error: 403");
  EXPECT_TRUE(observer_.allocated.empty());
}

}  // namespace
}  // namespace quaro::edge_allocator::test

// The edge allocator over a recording access-point manager on a virtual clock: what it asks, how it
// judges answers, how it keeps, hands out, expires and forgets servers, the local path's
// precedence, and ticket renewal.
#include "transport/edge_allocator/edge_allocator.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/FakeAccessPointManager.h"
#include "tests/support/VirtualTransportDelegate.h"
#include "tests/transport/transport_test_helpers.h"
#include "transport/access_point/refresh_ticket_request.h"
#include "transport/access_point/refresh_ticket_response.h"
#include "transport/access_point/uni_lbs_request.h"
#include "transport/access_point/uni_lbs_response.h"

namespace quaro::edge_allocator::test {
namespace {

using access_point::AccessPointGenericResponse;
using access_point::protocol::RefreshTicketRequest;
using access_point::protocol::RefreshTicketResponse;
using access_point::protocol::UniLbsRequest;
using access_point::protocol::UniLbsResponse;
using quaro::test::Packed;
using xq::test::FakeAccessPointManager;

// MakeAllocator gives this id to the allocator and the answer builders use it by default, so a
// test has to pass another id on purpose to get a foreign answer. It also appears in the log tag
// as "EA-5".
constexpr uint32_t kService = 5;

commons::ip::sockaddr_t Address(const std::string& ip, uint16_t port) { return commons::ip::to_address(ip, port); }

std::string Text(const commons::ip::sockaddr_t& address) { return commons::ip::to_string(address); }

// An allocation answer of |service| naming |servers| ("ip:port") with |ticket|.
AccessPointGenericResponse AllocationAnswer(const std::vector<std::string>& servers, const std::string& ticket = "tk",
                                            int32_t code = 0, uint32_t service = kService) {
  UniLbsResponse response;
  response.ticket = ticket;
  for (const std::string& server : servers) {
    std::string ip;
    uint16_t port = 0;
    commons::ip::convert_ip_port(server, ip, port);
    response.servers.push_back({commons::ip::to_vector(ip), port});
  }
  response.detail[8] = "77";
  AccessPointGenericResponse answer;
  answer.serviceId = service;
  answer.uri = UniLbsResponse::kUri;
  answer.code = code;
  answer.payload = Packed(response);
  return answer;
}

// Differs from an allocation answer in uri and payload type; the service is the same, so the uri
// is what lets a renewal tell the two apart.
AccessPointGenericResponse RenewalAnswer(const std::string& ticket, int32_t code = 0) {
  RefreshTicketResponse response;
  response.ticket = ticket;
  AccessPointGenericResponse answer;
  answer.serviceId = kService;
  answer.uri = RefreshTicketResponse::kUri;
  answer.code = code;
  answer.payload = Packed(response);
  return answer;
}

// Keeps whole reports for later checks. There is no lock because the tests deliver answers and
// failures by direct calls and move the clock themselves.
class RecordingObserver : public IEdgeAllocatorObserver {
 public:
  void OnAllocateResponse(access_point::protocol::UniLbsResponse&& response, AccessPointGenericResponse&& answer,
                          const IExtraResponses& extra) override {
    responses.push_back(std::move(response));
    answers.push_back(std::move(answer));
    // The extra answers are looked up during the call and the result is kept. A test must
    // therefore set extra_service and extra_uri before the answer that completes the allocation.
    extra_answer = extra.GetGenericResponse(extra_service, extra_uri);
    NoteStops();
  }
  void OnAllocateError(ErrorResponse&& error) override {
    errors.push_back(std::move(error));
    NoteStops();
  }
  void OnServerAllocated(const EdgeServer& server) override {
    allocated.push_back(server);
    NoteStops();
  }
  void OnTicketRefreshed(int code, const std::string& ticket) override {
    refreshed.emplace_back(code, ticket);
    NoteStops();
  }
  // Takes no stop count, since a temporary error does not end the request.
  void OnAllocateTempError(ErrorResponse&& error) override { temp_errors.push_back(std::move(error)); }

  uint32_t extra_service = 0;
  uint16_t extra_uri = 0;
  std::unique_ptr<AccessPointGenericResponse> extra_answer;
  std::vector<UniLbsResponse> responses;
  std::vector<AccessPointGenericResponse> answers;
  std::vector<ErrorResponse> errors;
  std::vector<EdgeServer> allocated;
  std::vector<std::pair<int, std::string>> refreshed;
  std::vector<ErrorResponse> temp_errors;
  // When set: the access-point client's stop count at each call above, in order.
  const int* stops = nullptr;
  std::vector<int> stops_when_told;

 private:
  // Does nothing until a test sets the pointer. The counter is read at the moment of the report,
  // which is how the order of report and stop becomes visible.
  void NoteStops() {
    if (stops != nullptr) stops_when_told.push_back(*stops);
  }
};

class EdgeAllocatorTest : public ::testing::Test {
 protected:
  EdgeAllocatorTest() { MakeAllocator(GlobalConfig{"area-51", ""}); }

  void MakeAllocator(GlobalConfig config, int connection_id = -1) {
    // The old allocator must go before main_ is replaced, because it was given a pointer to that
    // object.
    allocator_.reset();
    main_ = FakeAccessPointManager();
    allocator_ = CreateEdgeAllocator(&observer_, &main_, std::move(config), delegate_, connection_id);
    allocator_->SetServiceId(kService);
  }

  // Token and request id are fixed, so the tests can look for them in later requests such as the
  // renewal. The request value is the one field a test may vary.
  void Allocate(uint32_t request_value = 0) {
    AllocatorRequest request;
    request.requestValue = request_value;
    request.token = "app-id";
    request.requestId = "report_lbs_42";
    allocator_->AllocateServer(std::move(request));
  }

  // The handed-out servers of |count| GetEdgeServer calls, as texts ("" for none).
  std::vector<std::string> HandOut(int count) {
    // Each call moves on through the allocator's list, so handing out also changes what the next
    // call returns. Asking for one more than the number of servers shows the wrap-around.
    std::vector<std::string> texts;
    for (int i = 0; i < count; ++i) {
      EdgeServer server;
      texts.push_back(allocator_->GetEdgeServer(&server) ? Text(server.address) : "");
    }
    return texts;
  }

  std::shared_ptr<xq::test::VirtualTransportDelegate> delegate_ = std::make_shared<xq::test::VirtualTransportDelegate>();
  RecordingObserver observer_;
  FakeAccessPointManager main_;
  // Declared last and so destroyed first, while the observer and manager it points to still exist.
  std::unique_ptr<IEdgeAllocator> allocator_;
};

TEST_F(EdgeAllocatorTest, AllocationRequestCarriesTheRequestAndTheAddedDetailKeys) {
  AllocatorRequest request;
  request.requestValue = 3;
  request.token = "app-id";
  request.requestId = "report_lbs_42";
  // Presets a key that the allocator would otherwise fill with "1", to show that the requester's
  // value wins.
  request.detail[14] = "mine";
  auto extra_packet = std::make_unique<UniLbsRequest>();
  extra_packet->token = "extra";
  // The fields are the service, the uri of the expected answer, whether an answer is required, and
  // the packet. The 2 is not the uri of the question: that one goes out as 12, as checked at the
  // end.
  request.extraRequests.push_back({9, 2, false, std::move(extra_packet)});
  allocator_->AllocateServer(std::move(request));

  ASSERT_EQ(main_.made.size(), 1u);
  EXPECT_EQ(main_.made[0].app_id, "");
  EXPECT_EQ(main_.made[0].requester_id, "");
  EXPECT_EQ(main_.made[0].connection_number, -1);
  const auto& requests = main_.record->requests;
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].uri, 12);
  EXPECT_EQ(requests[0].service_id, kService);
  EXPECT_EQ(requests[0].app_id, "");
  EXPECT_EQ(requests[0].request_id, "");
  UniLbsRequest sent;
  commons::unpacker in(requests[0].payload.data(), requests[0].payload.size());
  // The payload starts with a 16-bit length that counts the whole payload, itself included. It has
  // to be read off before the message can be unmarshalled.
  EXPECT_EQ(in.pop_uint16(), requests[0].payload.size());
  sent.unmarshall(in);
  // Confirms that the packet was read without running short, so the field checks below compare
  // decoded values and not defaults.
  ASSERT_TRUE(in.good());
  EXPECT_EQ(sent.serviceIds, std::vector<uint32_t>{kService});
  EXPECT_EQ(sent.token, "app-id");
  EXPECT_EQ(sent.requestId, "report_lbs_42");
  EXPECT_EQ(sent.requestValue, 3u);
  // The area is added; the requester's own key 14 stays.
  EXPECT_EQ(sent.detail, (std::map<int, std::string>{{11, "area-51"}, {14, "mine"}}));
  EXPECT_EQ(requests[1].service_id, 9u);
  EXPECT_EQ(requests[1].uri, 12);
}

TEST_F(EdgeAllocatorTest, AllocationAddsTheRetryMarkAndNoAreaWhenThereIsNone) {
  // Replaces the fixture's allocator with one whose area is empty. Key 11 is then left out
  // altogether and not sent with an empty value.
  MakeAllocator(GlobalConfig{"", ""});
  Allocate();
  UniLbsRequest sent;
  const std::string& payload = main_.record->requests.at(0).payload;
  commons::unpacker in(payload.data(), payload.size());
  in.pop_uint16();
  sent.unmarshall(in);
  EXPECT_EQ(sent.detail, (std::map<int, std::string>{{14, "1"}}));
}

TEST_F(EdgeAllocatorTest, SuccessfulAnswerIsAnnouncedAndServersCycle) {
  Allocate();
  // The true result is the stop flag, by which the allocator tells the access point that the
  // answer completed the request.
  EXPECT_TRUE(main_.Answer(AllocationAnswer({"10.0.0.1:1000", "10.0.0.2:1000", "10.0.0.3:1000"}, "tk")));
  ASSERT_EQ(observer_.responses.size(), 1u);
  EXPECT_EQ(observer_.responses[0].detail.at(8), "77");
  ASSERT_EQ(observer_.allocated.size(), 1u);
  EXPECT_EQ(Text(observer_.allocated[0].address), "10.0.0.1:1000");
  EXPECT_EQ(observer_.allocated[0].ticket, "tk");
  // The announced server moved to the end: hand-out starts with the second.
  EXPECT_EQ(HandOut(4), (std::vector<std::string>{"10.0.0.2:1000", "10.0.0.3:1000", "10.0.0.1:1000", "10.0.0.2:1000"}));
  EXPECT_GE(main_.record->stops, 1) << "the finished request is stopped";
}

TEST_F(EdgeAllocatorTest, SpecificEdgePortReplacesTheAllocatedPort) {
  // Set before the answer arrives; the port then replaces both 1000 and 443, for IPv4 and IPv6
  // alike. The IPv6 server is handed out first because the IPv4 one was announced.
  allocator_->SetSpecificEdgePort(8130);
  Allocate();
  main_.Answer(AllocationAnswer({"10.0.0.1:1000", "[2001:db8::1]:443"}));
  EXPECT_EQ(Text(observer_.allocated.at(0).address), "10.0.0.1:8130");
  EXPECT_EQ(HandOut(2), (std::vector<std::string>{"[2001:db8::1]:8130", "10.0.0.1:8130"}));
  EXPECT_TRUE(delegate_->log()->Contains("[EA-5][report] set specific edge port: 8130"));
}

TEST_F(EdgeAllocatorTest, Nat64PrefixOfTheAnswerTurnsIpv4ServersIntoIpv6) {
  Allocate();
  AccessPointGenericResponse answer = AllocationAnswer({"10.0.0.7:8130"});
  answer.nat64Prefix = std::string("\x00\x64\xff\x9b\x00\x00\x00\x00\x00\x00\x00\x00", 12);
  main_.Answer(answer);
  EXPECT_EQ(Text(observer_.allocated.at(0).address), "[64:ff9b::a00:7]:8130");
}

struct AnswerCase {
  const char* name;
  int32_t code;
  bool with_servers;
  bool fatal;            // reaches OnAllocateError
  ErrorType type;
  bool request_goes_on;  // stop left false, request not stopped
  const char* text;
};

class EdgeAllocatorAnswerTest : public EdgeAllocatorTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(EdgeAllocatorAnswerTest, FailedAnswerIsJudgedByItsCode) {
  const AnswerCase& c = GetParam();
  Allocate();
  // Sampled after the allocation has started, so only stops caused by the answer count.
  const int stops_before = main_.record->stops;
  const bool stop = main_.Answer(AllocationAnswer(c.with_servers ? std::vector<std::string>{"10.0.0.1:1"}
                                                                 : std::vector<std::string>{},
                                                  "tk", c.code));
  EXPECT_TRUE(observer_.allocated.empty());
  // Selects the list the report must land in; the next line checks that the other list stayed
  // empty, so an error is never reported both ways.
  const std::vector<ErrorResponse>& reported = c.fatal ? observer_.errors : observer_.temp_errors;
  EXPECT_TRUE((c.fatal ? observer_.temp_errors : observer_.errors).empty());
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].type, c.type);
  EXPECT_EQ(reported[0].response.code, c.code);
  EXPECT_EQ(reported[0].ToString(), c.text);
  // The flag stays false for final errors too. There the end of the request shows only in the
  // client's stop count, which the next line compares.
  EXPECT_FALSE(stop);
  EXPECT_EQ(main_.record->stops > stops_before, !c.request_goes_on);

  // A later answer with servers succeeds only while the request goes on.
  main_.Answer(AllocationAnswer({"10.0.0.9:1"}));
  // With code 1000 the request is still open and this answer is announced. With 999 it has ended,
  // so the same answer is dropped and the count stays 0.
  EXPECT_EQ(observer_.allocated.size(), c.request_goes_on ? 1u : 0u);
}

// 999 and 1000 sit on either side of the border between final and temporary codes. Both carry a
// server, which shows that the code decides and not the list. Code 0 with no servers is temporary
// as well.
INSTANTIATE_TEST_SUITE_P(
    Codes, EdgeAllocatorAnswerTest,
    ::testing::Values(AnswerCase{"EmptyServers", 0, false, false, ErrorType::ServerEmpty, true, "Server empty"},
                      AnswerCase{"Code999", 999, true, true, ErrorType::ServerFatalError, false,
                                 "Server uncoverable error: 999"},
                      AnswerCase{"Code1000", 1000, true, false, ErrorType::ServerTempError, true,
                                 "Server temp error: 1000"},
                      AnswerCase{"NegativeCode", -3, true, true, ErrorType::ServerFatalError, false,
                                 "Server uncoverable error: -3"}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

TEST_F(EdgeAllocatorTest, EmptyPayloadCountsAsAnAnswerWithoutServers) {
  Allocate();
  AccessPointGenericResponse answer = AllocationAnswer({});
  // No bytes at all, as opposed to a packed message with an empty list. Both give the same error
  // type, and the missing payload is not treated as a decoding failure.
  answer.payload.clear();
  main_.Answer(answer);
  ASSERT_EQ(observer_.temp_errors.size(), 1u);
  EXPECT_EQ(observer_.temp_errors[0].type, ErrorType::ServerEmpty);
}

TEST_F(EdgeAllocatorTest, AnswerNotExpectedIsDroppedAndChangesNothing) {
  Allocate();
  main_.Answer(AllocationAnswer({"10.0.0.1:1"}));
  ASSERT_EQ(observer_.allocated.size(), 1u);
  // A second answer after success, and an answer of another service.
  EXPECT_FALSE(main_.Answer(AllocationAnswer({"10.0.0.2:1"})));
  EXPECT_FALSE(main_.Answer(AllocationAnswer({"10.0.0.3:1"}, "tk", 0, 14)));
  EXPECT_EQ(observer_.allocated.size(), 1u);
  EXPECT_EQ(observer_.responses.size(), 1u);
  // Asked twice because a wrongly stored second server would show up on the second call. A lone
  // server simply follows itself.
  EXPECT_EQ(HandOut(2), (std::vector<std::string>{"10.0.0.1:1", "10.0.0.1:1"}));
  EXPECT_TRUE(delegate_->log()->Contains("drop unused response, received service: 14(cloud-udp-proxy), uri: 2, code: 0"));
}

TEST_F(EdgeAllocatorTest, RequiredExtraQuestionMustBeAnsweredBeforeSuccess) {
  AllocatorRequest request;
  request.token = "t";
  auto extra_packet = std::make_unique<UniLbsRequest>();
  // The true marks this question as required, so the allocation cannot succeed until service 7 has
  // answered with uri 31.
  request.extraRequests.push_back({7, 31, true, std::move(extra_packet)});
  allocator_->AllocateServer(std::move(request));
  observer_.extra_service = 7;
  observer_.extra_uri = 31;

  // The servers are kept but not announced yet, and the request is left running. The extra answer
  // below holds no server, so the one announced then comes from this answer.
  EXPECT_FALSE(main_.Answer(AllocationAnswer({"10.0.0.1:1"})));
  EXPECT_TRUE(observer_.allocated.empty());
  AccessPointGenericResponse extra;
  extra.serviceId = 7;
  extra.uri = 31;
  extra.payload = "extra answer";
  // Completes the set, so this call triggers the announcement and returns the stop flag as true.
  EXPECT_TRUE(main_.Answer(extra));
  ASSERT_EQ(observer_.allocated.size(), 1u);
  ASSERT_NE(observer_.extra_answer, nullptr);
  EXPECT_EQ(observer_.extra_answer->payload, "extra answer");
  EXPECT_TRUE(delegate_->log()->Contains("all necessary request is responsed, extra responses: service: 7("));
}

TEST_F(EdgeAllocatorTest, FailedExtraQuestionThatIsNotRequiredIsOnlyATemporaryError) {
  AllocatorRequest request;
  // Same question as in the test above, but not required. Its failure is reported as temporary and
  // does not hold back the allocation.
  request.extraRequests.push_back({7, 31, false, std::make_unique<UniLbsRequest>()});
  allocator_->AllocateServer(std::move(request));
  AccessPointGenericResponse extra;
  extra.serviceId = 7;
  extra.uri = 31;
  extra.code = 5;
  main_.Answer(extra);
  ASSERT_EQ(observer_.temp_errors.size(), 1u);
  EXPECT_EQ(observer_.temp_errors[0].type, ErrorType::ServerTempError);
  // No successful answer from service 7 ever arrives, yet the allocation completes at once.
  EXPECT_TRUE(main_.Answer(AllocationAnswer({"10.0.0.1:1"})));
  EXPECT_EQ(observer_.allocated.size(), 1u);
}

TEST_F(EdgeAllocatorTest, AccessPointFailuresBecomeErrorsOfTheirKind) {
  Allocate();
  auto* callback = main_.callback();
  // Some servers timing out is temporary, and the error names them. The overall timeout below is a
  // final error.
  callback->OnTransportsTimeout({Address("10.0.0.1", 1)});
  ASSERT_EQ(observer_.temp_errors.size(), 1u);
  EXPECT_EQ(observer_.temp_errors[0].type, ErrorType::TempTimeout);
  EXPECT_EQ(observer_.temp_errors[0].servers.size(), 1u);
  callback->OnTimeout();
  ASSERT_EQ(observer_.errors.size(), 1u);
  EXPECT_EQ(observer_.errors[0].ToString(), "Server reached timedout");
  // Still reported after the timeout, so the timeout alone did not close the request. The code 3
  // is passed through into the error text.
  callback->OnCertVerifyFailed(Address("10.0.0.2", 443), 3);
  ASSERT_EQ(observer_.errors.size(), 2u);
  EXPECT_EQ(observer_.errors[1].type, ErrorType::CertVerifyFailed);
  EXPECT_EQ(observer_.errors[1].ToString(), "Cert verify failed, code: 3");
  EXPECT_EQ(Text(observer_.errors[1].response.server), "10.0.0.2:443");
  // The certificate failure ended the request.
  main_.Answer(AllocationAnswer({"10.0.0.1:1"}));
  EXPECT_TRUE(observer_.allocated.empty());
}

TEST_F(EdgeAllocatorTest, ServersExpireAfterTheAllocationTimeout) {
  allocator_->SetAllocatedTimeout(300000);
  Allocate();
  main_.Answer(AllocationAnswer({"10.0.0.1:1"}));
  // The limit is in milliseconds and inclusive: at an age of exactly 300000 the server is still
  // handed out, one millisecond later it is gone.
  delegate_->AdvanceBy(300000);
  EXPECT_EQ(HandOut(1), std::vector<std::string>{"10.0.0.1:1"});
  delegate_->AdvanceBy(1);
  EXPECT_EQ(HandOut(1), std::vector<std::string>{""});
  EXPECT_TRUE(delegate_->log()->Contains("remove timedout server "));
  EXPECT_TRUE(delegate_->log()->Contains("get server: no available edge server"));
}

TEST_F(EdgeAllocatorTest, SweepTimerForgetsExpiredServersAndStopsWhenNoneAreLeft) {
  allocator_->SetAllocatedTimeout(15000);
  // A non-zero timeout keeps one sweep timer running even before any server is held.
  EXPECT_EQ(delegate_->live_timers(), 1u);
  Allocate();
  main_.Answer(AllocationAnswer({"10.0.0.1:1"}));
  // Nothing is handed out in this test, so the removal must come from the timer. The limit is 15
  // s, but the server is forgotten only at the next sweep, at 20 s.
  delegate_->AdvanceBy(20000);  // the sweep at 20 s finds the server 20 s old
  EXPECT_TRUE(delegate_->log()->Contains("remove timedout server "));
  EXPECT_EQ(delegate_->live_timers(), 0u);
}

TEST_F(EdgeAllocatorTest, ZeroTimeoutKeepsServersForever) {
  allocator_->SetAllocatedTimeout(0);
  // Zero means no expiry, so no sweep timer is left. The clock then moves on by more than 27 hours
  // and the server is still handed out.
  EXPECT_EQ(delegate_->live_timers(), 0u);
  Allocate();
  main_.Answer(AllocationAnswer({"10.0.0.1:1"}));
  delegate_->AdvanceBy(100000000);
  EXPECT_EQ(HandOut(1), std::vector<std::string>{"10.0.0.1:1"});
}

TEST_F(EdgeAllocatorTest, FailedServerAndNetworkChangeAreForgotten) {
  Allocate();
  main_.Answer(AllocationAnswer({"10.0.0.1:1", "10.0.0.2:1"}));
  // Removes just the reported server, so both calls return the remaining one. The network change
  // below empties the list.
  allocator_->ReportFailure(Address("10.0.0.1", 1));
  EXPECT_EQ(HandOut(2), (std::vector<std::string>{"10.0.0.2:1", "10.0.0.2:1"}));
  allocator_->SetNetworkChanged();
  EXPECT_EQ(HandOut(1), std::vector<std::string>{""});
}

TEST_F(EdgeAllocatorTest, DesignatedServerIsHandedOutAndTakesTheTicketOfAllocations) {
  commons::ip::sockaddr_t designated = Address("10.9.9.9", 9);
  allocator_->SetDesignatedEdgeServer(&designated);
  Allocate();
  // The announcement combines the designated address with the ticket of the fresh answer. The
  // allocated server is stored behind it and comes into view once the designation is lifted.
  main_.Answer(AllocationAnswer({"10.0.0.1:1"}, "fresh"));
  ASSERT_EQ(observer_.allocated.size(), 1u);
  EXPECT_EQ(Text(observer_.allocated[0].address), "10.9.9.9:9");
  EXPECT_EQ(observer_.allocated[0].ticket, "fresh");
  EdgeServer server;
  ASSERT_TRUE(allocator_->GetEdgeServer(&server));
  EXPECT_EQ(Text(server.address), "10.9.9.9:9");
  // Unlike an allocated server, a designated one is not dropped after a failure; it stays until it
  // is cleared with nullptr.
  allocator_->ReportFailure(designated);  // only logged
  EXPECT_TRUE(delegate_->log()->Contains("report designated server failure: "));
  allocator_->SetDesignatedEdgeServer(nullptr);
  EXPECT_EQ(HandOut(1), std::vector<std::string>{"10.0.0.1:1"});
}

TEST_F(EdgeAllocatorTest, DesignatedAccessPointsReachTheMainClient) {
  allocator_->SetDesignatedApServers({"10.1.1.1"}, 8443, access_point::kKvtCryptoServer);
  EXPECT_EQ(main_.record->designated, std::list<std::string>{"10.1.1.1"});
  EXPECT_EQ(main_.record->designated_port, 8443);
}

TEST_F(EdgeAllocatorTest, EdgeDomainKeepsServersOutOfReach) {
  // The second setting is the edge domain. With it set, the answer is still passed to the
  // observer, but no server is announced or handed out.
  MakeAllocator(GlobalConfig{"area", "edge.example"});
  Allocate();
  main_.Answer(AllocationAnswer({"10.0.0.1:1"}));
  EXPECT_EQ(observer_.responses.size(), 1u);
  EXPECT_TRUE(observer_.allocated.empty());
  EXPECT_EQ(HandOut(1), std::vector<std::string>{""});
}

// Follows both paths through the change of precedence: both send at first, then the local path
// alone after its server is announced, and the main path again after a network change.
TEST_F(EdgeAllocatorTest, LocalPathTakesPrecedenceOnceItsServerWasAnnounced) {
  Allocate();
  FakeAccessPointManager local;
  allocator_->SetLocalAccessPointManager(&local);
  EXPECT_TRUE(delegate_->log()->Contains("set local access point manager"));
  // The allocation before the local manager was set reached only the main path. This one goes to
  // both, hence one local request and two main ones.
  Allocate();
  ASSERT_EQ(local.record->requests.size(), 1u);
  EXPECT_EQ(main_.record->requests.size(), 2u);

  local.Answer(AllocationAnswer({"192.168.0.1:1"}, "local"));
  ASSERT_EQ(observer_.allocated.size(), 1u);
  EXPECT_EQ(Text(observer_.allocated[0].address), "192.168.0.1:1");

  // The main path's answers and fatal errors no longer reach the observer, and it sends nothing.
  main_.Answer(AllocationAnswer({"10.0.0.1:1"}));
  EXPECT_EQ(observer_.allocated.size(), 1u);
  EXPECT_EQ(observer_.responses.size(), 1u);
  // The local path now has precedence, so only its count rises, from one to two, while the main
  // count stays at two.
  Allocate();
  EXPECT_EQ(main_.record->requests.size(), 2u);
  EXPECT_EQ(local.record->requests.size(), 2u);
  // The same call after the network change produces an error, so it is the precedence that
  // silences it here.
  main_.callback()->OnTimeout();
  EXPECT_TRUE(observer_.errors.empty());
  // The local server comes first; the main one was stored all the same.
  EXPECT_EQ(HandOut(1), std::vector<std::string>{"192.168.0.1:1"});

  // A network change ends the precedence.
  allocator_->SetNetworkChanged();
  Allocate();
  EXPECT_EQ(main_.record->requests.size(), 3u);
  main_.callback()->OnTimeout();
  EXPECT_EQ(observer_.errors.size(), 1u);
  allocator_->SetLocalAccessPointManager(nullptr);
  EXPECT_TRUE(delegate_->log()->Contains("remove local access point manager"));
  // Removing the manager destroys the client that was created from it, which the local record
  // counts.
  EXPECT_EQ(local.record->destroyed, 1);
}

TEST_F(EdgeAllocatorTest, LocalRequestorLinesCarryTheLocalMarkAfterTheNextServiceId) {
  FakeAccessPointManager local;
  allocator_->SetLocalAccessPointManager(&local);
  // The service id is set again after the local manager was added; the log line is expected to
  // carry the mark from then on.
  allocator_->SetServiceId(kService);
  Allocate();
  EXPECT_TRUE(delegate_->log()->Contains("[EA-5][report] <local> send allocate request"));
}

TEST_F(EdgeAllocatorTest, ConnectionIdTagsEveryLine) {
  // A connection id other than the default -1 puts its own tag ahead of the service tag.
  MakeAllocator(GlobalConfig{}, 3);
  Allocate();
  EXPECT_TRUE(delegate_->log()->Contains("[CONN-3][EA-5][report] send allocate request"));
}

TEST_F(EdgeAllocatorTest, RenewalBeforeAnyAllocationDoesNothing) {
  // With no earlier allocation there is no request to take values from and no ticket to renew, so
  // nothing is sent.
  allocator_->RefreshTicket("new-token", Address("10.0.0.1", 1));
  EXPECT_TRUE(main_.record->requests.empty());
}

TEST_F(EdgeAllocatorTest, RenewalAbandonsAllocationAndRenewsTicketAndToken) {
  Allocate(17);
  main_.Answer(AllocationAnswer({"10.0.0.1:1", "10.0.0.2:1"}, "old"));
  // A second allocation is left unanswered on purpose, so that the renewal has a running request
  // to abandon.
  Allocate(17);
  const int stops_before = main_.record->stops;
  allocator_->RefreshTicket("new-token", Address("10.0.0.2", 1));
  EXPECT_GT(main_.record->stops, stops_before);
  // Two allocations and one renewal.
  ASSERT_EQ(main_.record->requests.size(), 3u);
  const auto& sent = main_.record->requests.back();
  EXPECT_EQ(sent.uri, 20);
  RefreshTicketRequest refresh;
  commons::unpacker in(sent.payload.data(), sent.payload.size());
  in.pop_uint16();
  refresh.unmarshall(in);
  // Request value and request id are taken over from the last allocation, while the token is the
  // one passed to RefreshTicket.
  EXPECT_EQ(refresh.requestValue, 17u);
  EXPECT_EQ(refresh.token, "new-token");
  EXPECT_EQ(refresh.requestId, "report_lbs_42");
  EXPECT_EQ(refresh.servers.size(), 2u);
  EXPECT_TRUE(refresh.detail.empty()) << "the keys the allocator adds are not part of the renewal";

  // The answer to the abandoned allocation is not taken any more.
  EXPECT_TRUE(main_.Answer(AllocationAnswer({"10.0.0.5:1"})));
  EXPECT_EQ(observer_.allocated.size(), 1u);
  EXPECT_TRUE(main_.Answer(RenewalAnswer("renewed")));
  ASSERT_EQ(observer_.refreshed.size(), 1u);
  EXPECT_EQ(observer_.refreshed[0], std::make_pair(0, std::string("renewed")));
  EdgeServer server;
  ASSERT_TRUE(allocator_->GetEdgeServer(&server));
  // The stored servers take the new ticket, so a renewal needs no new allocation to have effect.
  EXPECT_EQ(server.ticket, "renewed");
}

TEST_F(EdgeAllocatorTest, FailedRenewalKeepsTicketAndIsReportedWhenAsked) {
  Allocate();
  main_.Answer(AllocationAnswer({"10.0.0.1:1"}, "old"));
  // A server the main path does not hold: the renewal goes out without notice to the user.
  allocator_->RefreshTicket("t2", Address("10.7.7.7", 1));
  main_.Answer(RenewalAnswer("x", 1002));
  EXPECT_TRUE(observer_.refreshed.empty());
  allocator_->RefreshTicket("t3", Address("10.0.0.1", 1));
  // An answer of another uri is dropped and leaves the stop flag as it came.
  AccessPointGenericResponse other = AllocationAnswer({"10.0.0.1:1"});
  EXPECT_TRUE(main_.Answer(other));
  EXPECT_TRUE(observer_.refreshed.empty());
  main_.callback()->OnCertVerifyFailed(Address("10.0.0.1", 1), 4);
  ASSERT_EQ(observer_.refreshed.size(), 1u);
  // A certificate failure carries no answer code, so it is reported as -1 with an empty ticket,
  // and the stored ticket stays "old".
  EXPECT_EQ(observer_.refreshed[0], std::make_pair(-1, std::string()));
  EdgeServer server;
  ASSERT_TRUE(allocator_->GetEdgeServer(&server));
  EXPECT_EQ(server.ticket, "old");
}

TEST_F(EdgeAllocatorTest, ObserverIsToldBeforeTheRequestStops) {
  // Points at the live counter and not at a copy, so each report notes the value of that moment.
  observer_.stops = &main_.record->stops;
  // Each outcome that ends the request: the observer hears of it while the request still runs.
  const std::vector<std::function<void()>> outcomes = {
      [&] { main_.Answer(AllocationAnswer({"10.0.0.1:1"})); },
      [&] { main_.Answer(AllocationAnswer({"10.0.0.1:1"}, "tk", 999)); },
      [&] { main_.callback()->OnCertVerifyFailed(Address("10.0.0.2", 443), 3); },
  };
  for (size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE(i);
    Allocate();
    // Starting an allocation may itself count a stop, so the reference value is taken after it and
    // the earlier notes are cleared.
    const int stops = main_.record->stops;
    observer_.stops_when_told.clear();
    outcomes[i]();
    // Without this check the loop below would pass even if the observer had heard nothing.
    ASSERT_FALSE(observer_.stops_when_told.empty());
    // A successful answer causes two reports, the response and the server, and both must see the
    // counter unchanged. It rises only after the last one.
    for (int seen : observer_.stops_when_told) EXPECT_EQ(seen, stops);
    EXPECT_GT(main_.record->stops, stops);
  }
  // The same for the answer to a renewal and for a renewal whose server fails its certificate.
  const std::vector<std::function<void()>> renewals = {
      [&] { main_.Answer(RenewalAnswer("renewed")); },
      [&] { main_.callback()->OnCertVerifyFailed(Address("10.0.0.1", 1), 4); },
  };
  for (size_t i = 0; i < renewals.size(); ++i) {
    SCOPED_TRACE(i);
    // The server announced by the first outcome above is still held, so these renewals are
    // reported. Dropping that outcome would leave stops_when_told empty.
    allocator_->RefreshTicket("t" + std::to_string(i), Address("10.0.0.1", 1));
    const int stops = main_.record->stops;
    observer_.stops_when_told.clear();
    renewals[i]();
    // Comparing with a list of one element also checks that a renewal reports its outcome exactly
    // once.
    EXPECT_EQ(observer_.stops_when_told, std::vector<int>{stops});
    EXPECT_GT(main_.record->stops, stops);
  }
}

}  // namespace
}  // namespace quaro::edge_allocator::test

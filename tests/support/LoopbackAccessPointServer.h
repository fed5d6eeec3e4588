#pragma once
// A loopback access-point server for tests: listens on UDP, TCP and optionally TLS on one
// loopback address, reads GenericRequest packets (uri 88) and answers each as a script says:
// with one or more GenericResponse packets (uri 89), late, not at all, or by closing the
// connection. Its packet codec is written apart from the library's, so that one bug cannot hide
// on both sides. Its own thread serves every socket.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace xq::test {

class LoopbackAccessPointServer {
 public:
  // One question of a request.
  struct Question {
    uint16_t uri = 0;
    std::string payload;
  };
  // One request as it arrived.
  struct Request {
    std::string link;  // "udp", "tcp" or "tls"
    std::string requesterId;
    uint64_t opId = 0;
    uint64_t connectTs = 0;
    std::string applicationId;
    std::vector<Question> questions;
  };
  // One answer packet.
  struct Answer {
    uint32_t serviceId = 0;
    uint64_t auxValue1 = 0;
    uint64_t auxValue2 = 0;
    uint32_t code = 0;
    std::string wanIpBytes;
    std::map<uint32_t, std::string> detail;
    uint16_t uri = 0;
    std::string payload;
    // The opId written; the request's when empty.
    std::optional<uint64_t> opId;
    // The uri of the answer packet itself.
    uint16_t packetUri = 89;
  };
  // What to do with one request.
  struct Reply {
    enum class Kind { kAnswer, kSilent, kClose };
    Kind kind = Kind::kAnswer;
    std::vector<Answer> answers;
    std::chrono::milliseconds delay{0};

    static Reply Silent() { return Reply{Kind::kSilent, {}, {}}; }
    // Closes the TCP or TLS connection instead of answering (nothing for UDP).
    static Reply Close() { return Reply{Kind::kClose, {}, {}}; }
    static Reply With(Answer answer, std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
      return Reply{Kind::kAnswer, {std::move(answer)}, delay};
    }
  };
  // Runs on the server's thread for every request.
  using Script = std::function<Reply(const Request&)>;

  struct Options {
    // The address to bind; empty picks a free 127.x.y.z address.
    std::string ip;
    bool udp = true;
    bool tcp = true;
    bool tls = false;
    // 0 picks a free port.
    uint16_t udpPort = 0;
    uint16_t tcpPort = 0;
    uint16_t tlsPort = 0;
    // The TLS identity (PEM).
    std::string certificatePem;
    std::string keyPem;
  };

  // Binds and starts serving; without a script every request is answered with code 0, the
  // request's first question echoed as the answer body.
  explicit LoopbackAccessPointServer(Options options);
  LoopbackAccessPointServer() : LoopbackAccessPointServer(Options{}) {}
  ~LoopbackAccessPointServer();
  LoopbackAccessPointServer(const LoopbackAccessPointServer&) = delete;
  LoopbackAccessPointServer& operator=(const LoopbackAccessPointServer&) = delete;

  // False when the sockets could not be bound.
  bool ok() const { return ok_; }
  const std::string& ip() const { return ip_; }
  uint16_t udpPort() const { return udp_port_; }
  uint16_t tcpPort() const { return tcp_port_; }
  uint16_t tlsPort() const { return tls_port_; }

  void SetScript(Script script);
  // The requests received so far, in order.
  std::vector<Request> requests() const;
  // Waits up to |timeout| until at least |count| requests have arrived.
  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // An edge-allocation question (uri 12) or ticket-renewal question (uri 20) as it arrived.
  struct EdgeQuestion {
    uint16_t uri = 0;
    std::vector<uint32_t> serviceIds;
    std::string token;
    std::string requestId;
    std::map<uint32_t, std::string> detail;
    uint32_t requestValue = 0;
    // Renewal only: the servers as (raw address bytes, port).
    std::vector<std::pair<std::string, uint16_t>> servers;
  };
  // Reads an edge-allocation or ticket-renewal question from |payload|; false when it is neither.
  static bool DecodeEdgeQuestion(const std::string& payload, EdgeQuestion* out);
  // The payload of an edge-allocation answer (uri 2) naming |servers| ("ip", port) with |ticket|.
  static std::string EncodeEdgeAllocationAnswer(const std::vector<std::pair<std::string, uint16_t>>& servers,
                                                const std::string& ticket,
                                                const std::map<uint32_t, std::string>& detail = {});
  // The payload of a ticket-renewal answer (uri 11) with |ticket|.
  static std::string EncodeTicketRenewalAnswer(const std::string& ticket);

  // The bytes of |answer| as an access point writes them, with |op_id| unless the answer names one.
  static std::string EncodeAnswer(const Answer& answer, uint64_t op_id);
  // Reads one GenericRequest packet (length field included); false when it is not one.
  static bool DecodeRequest(const std::string& packet, Request* out);

 private:
  struct Impl;
  void Serve();

  Options options_;
  bool ok_ = false;
  std::string ip_;
  uint16_t udp_port_ = 0;
  uint16_t tcp_port_ = 0;
  uint16_t tls_port_ = 0;
  std::unique_ptr<Impl> impl_;
  mutable std::mutex lock_;
  mutable std::condition_variable arrived_;
  Script script_;
  std::vector<Request> requests_;
  std::thread thread_;
};

}  // namespace xq::test

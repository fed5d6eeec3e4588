#pragma once
// In-memory stand-ins for the platform of the access-point code, so that its schedules run on a
// virtual clock: a clock the test moves, repeating timers fired as the clock passes them, and
// transports the test connects, fails and feeds by hand.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "transport/access_point/access_point_factory.h"
#include "transport/access_point/connection_helper.h"
#include "transport/access_point/generic_request.h"
#include "transport/access_point/generic_response.h"
#include "transport/access_point/ip_stack_detector.h"
#include "transport/commons/packer.h"
#include "transport/transport/network_transport.h"
#include "transport/transport/network_transport_observer.h"

namespace quaro::access_point::test {

// Gives the access point a virtual clock.
class AccessPointClockPeer {
 public:
  static void SetTickSource(uint64_t (*source)()) { IAccessPointFactory::tick_source_ = source; }
};

// The virtual access-point clock, installed while an instance lives.
class VirtualClock {
 public:
  explicit VirtualClock(uint64_t start = 1000000) {
    Now() = start;
    AccessPointClockPeer::SetTickSource(&Read);
  }
  ~VirtualClock() { AccessPointClockPeer::SetTickSource(nullptr); }
  VirtualClock(const VirtualClock&) = delete;
  VirtualClock& operator=(const VirtualClock&) = delete;

  static uint64_t& Now() {
    static uint64_t now = 0;
    return now;
  }

 private:
  static uint64_t Read() { return Now(); }
};

// Repeating timers that fire when the virtual clock passes their due time.
class ManualScheduler {
 public:
  struct Entry {
    uint64_t interval = 0;
    uint64_t due = 0;
    std::function<void()> fn;
    bool alive = true;
  };

  class Timer : public interfaces::ITimer {
   public:
    explicit Timer(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
    ~Timer() override { entry_->alive = false; }
    void Cancel() override { entry_->alive = false; }

   private:
    std::shared_ptr<Entry> entry_;
  };

  std::unique_ptr<interfaces::ITimer> Create(std::function<void()> fn, uint64_t ms) {
    auto entry = std::make_shared<Entry>();
    entry->interval = std::max<uint64_t>(ms, 1);
    entry->due = VirtualClock::Now() + entry->interval;
    entry->fn = std::move(fn);
    entries_.push_back(entry);
    ++made_;
    return std::make_unique<Timer>(entry);
  }

  // Moves the clock |ms| forward, firing every timer that falls due on the way, in time order.
  void AdvanceBy(uint64_t ms) {
    const uint64_t target = VirtualClock::Now() + ms;
    for (;;) {
      std::shared_ptr<Entry> next;
      for (const auto& entry : entries_) {
        if (entry->alive && entry->due <= target && (!next || entry->due < next->due)) next = entry;
      }
      if (!next) break;
      VirtualClock::Now() = next->due;
      next->due += next->interval;
      auto fn = next->fn;  // the timer may be destroyed by its own callback
      fn();
    }
    VirtualClock::Now() = target;
    entries_.remove_if([](const std::shared_ptr<Entry>& entry) { return !entry->alive; });
  }

  size_t live() const {
    return static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(), [](const auto& e) { return e->alive; }));
  }
  int made() const { return made_; }

 private:
  std::list<std::shared_ptr<Entry>> entries_;
  int made_ = 0;
};

// What one fake transport saw; outlives the transport.
struct FakeTransportRecord {
  AccessPointServerType type = kRawUdpServer;
  IAccessPointFactory::TransportConfig config;
  transport::INetworkTransport* transport = nullptr;  // null once destroyed
  transport::INetworkTransportObserver* observer = nullptr;
  commons::ip::sockaddr_t remote{};
  std::vector<uint8_t> early_data;
  int connects = 0;
  std::vector<std::string> sent;
  transport::CertVerifyCode cert_code = 0;
  bool destroyed = false;
  bool fail_at_connect = false;  // Connect reports an error to the observer before it returns

  void Connected(bool ok) {
    if (transport != nullptr && observer != nullptr) observer->OnConnect(transport, ok);
  }
  void Fail(int error = 0) {
    if (transport != nullptr && observer != nullptr) observer->OnError(transport, error);
  }
  // Offers |bytes| to the observer until it consumes nothing more.
  void Deliver(const std::string& bytes) {
    std::string rest = bytes;
    while (!rest.empty() && transport != nullptr && observer != nullptr) {
      const int used = observer->OnData(transport, rest.data(), rest.size());
      if (used <= 0) break;
      rest.erase(0, static_cast<size_t>(used));
    }
  }
  // The packed requests this transport carried: the early data, then every send.
  std::vector<std::string> Requests() const {
    std::vector<std::string> all;
    if (!early_data.empty()) all.emplace_back(early_data.begin(), early_data.end());
    all.insert(all.end(), sent.begin(), sent.end());
    return all;
  }
};

class FakeTransport : public transport::INetworkTransport {
 public:
  FakeTransport(std::shared_ptr<FakeTransportRecord> record, transport::TransportType type)
      : record_(std::move(record)), type_(type) {
    record_->transport = this;
  }
  bool Connect(const sockaddr_t& remote, const sockaddr_t&) override {
    record_->remote = remote;
    ++record_->connects;
    return ConnectOutcome();
  }
  bool Connect(const sockaddr_t& remote, const std::vector<uint8_t>& early_data) override {
    record_->remote = remote;
    record_->early_data = early_data;
    ++record_->connects;
    return ConnectOutcome();
  }
  void MarkAsCellular() override {}
  int SendMessage(const commons::packet&) override { return 0; }
  int SendBuffer(const char* data, size_t length) override {
    record_->sent.emplace_back(data, length);
    return 0;
  }
  void SetTimeout(uint32_t) override {}
  bool IsConnected() override { return false; }
  const sockaddr_t& RemoteAddress() override { return record_->remote; }
  const sockaddr_t& LocalAddress() override { return local_; }
  transport::TransportType Type() override { return type_; }
  int SocketFd() override { return -1; }
  void Destroy() override {
    record_->transport = nullptr;
    record_->observer = nullptr;
    record_->destroyed = true;
    delete this;
  }
  void SetNetworkTransportObserver(transport::INetworkTransportObserver* observer) override {
    record_->observer = observer;
  }
  transport::CertVerifyCode GetCertVerifyCode() override { return record_->cert_code; }

 private:
  // A transport that cannot even start tells its observer at once; the observer may destroy it.
  bool ConnectOutcome() {
    if (!record_->fail_at_connect) return true;
    std::shared_ptr<FakeTransportRecord> record = record_;
    record->Fail(0);
    return false;
  }

  std::shared_ptr<FakeTransportRecord> record_;
  transport::TransportType type_;
  sockaddr_t local_{};
};

// Timers from a ManualScheduler, fake transports for every server type but |refused|.
class FakeAccessPointFactory : public IAccessPointFactory {
 public:
  std::unique_ptr<interfaces::ITimer> CreateTimer(std::function<void()> fn, uint64_t ms) override {
    return scheduler.Create(std::move(fn), ms);
  }
  transport::INetworkTransport* CreateTransport(transport::INetworkTransportObserver* observer,
                                                AccessPointServerType type, const TransportConfig& config) override {
    if (refused.count(type) != 0) return nullptr;
    auto record = std::make_shared<FakeTransportRecord>();
    record->type = type;
    record->config = config;
    record->observer = observer;
    record->fail_at_connect = fail_at_connect.count(type) != 0;
    records.push_back(record);
    const transport::TransportType kind =
        type == kRawUdpServer
            ? transport::kTransportUdp
            : (type == kKvtCryptoServer || type == kKvtLongConnectionServer ? transport::kTransportKvt
                                                                            : transport::kTransportTcp);
    return new FakeTransport(record, kind);
  }
  bool IsTransportInProxyMode() override { return proxy_mode; }

  // The records of transports of |type|, in creation order.
  std::vector<std::shared_ptr<FakeTransportRecord>> OfType(AccessPointServerType type) const {
    std::vector<std::shared_ptr<FakeTransportRecord>> matching;
    for (const auto& record : records) {
      if (record->type == type) matching.push_back(record);
    }
    return matching;
  }

  ManualScheduler scheduler;
  std::vector<std::shared_ptr<FakeTransportRecord>> records;
  std::set<AccessPointServerType> refused;
  std::set<AccessPointServerType> fail_at_connect;  // their transports fail inside Connect
  bool proxy_mode = false;
};

// A detector with a fixed stack mask that records what it is told.
class FakeDetector : public IIpStackDetector {
 public:
  uint32_t GetAvailableStacks() override { return stacks; }
  void OnServerReachable(const commons::ip::sockaddr_t& server, const std::string& wan_ip) override {
    reached.emplace_back(server, wan_ip);
  }
  bool KeepDetecting(const commons::ip::sockaddr_t&) override { return false; }
  bool IsPreferredIpStack(const std::string& wan_ip) override { return commons::ip::is_ipv4(wan_ip); }

  uint32_t stacks = kIpStackV4;
  std::vector<std::pair<commons::ip::sockaddr_t, std::string>> reached;
};

// The helper the connection managers see, with counting operation ids.
class FakeConnectionHelper : public IConnectionHelper {
 public:
  FakeConnectionHelper(IAccessPointFactory* factory, IIpStackDetector* detector)
      : factory_(factory), detector_(detector) {}
  const IAccessPointFactory::TransportConfig& GetTransportConfig() override { return config; }
  uint64_t GetAvailableOpId() override { return next_op_id++; }
  IAccessPointFactory* GetFactory() override { return factory_; }
  IIpStackDetector* GetDetector() override { return detector_; }

  IAccessPointFactory::TransportConfig config;
  uint64_t next_op_id = 100;

 private:
  IAccessPointFactory* factory_;
  IIpStackDetector* detector_;
};

// The bytes of a GenericResponse answering |op_id|.
inline std::string PackedResponse(uint64_t op_id, uint32_t code = 0, uint32_t service_id = 7,
                                  const std::vector<uint8_t>& wan_ip = {}, uint16_t body_uri = 32,
                                  const std::string& body = "answer") {
  protocol::GenericResponse response;
  response.opId = op_id;
  response.serviceId = service_id;
  response.code = code;
  response.wanIpBytes = wan_ip;
  response.body = {body_uri, body};
  commons::packer out;
  response.pack(out);
  return std::string(reinterpret_cast<const char*>(out.data()), out.length());
}

// The GenericRequest in |packed| (length field included).
inline protocol::GenericRequest UnpackRequest(const std::string& packed) {
  commons::unpacker in(packed.data(), packed.size());
  in.set_position(2);
  protocol::GenericRequest request;
  request.unmarshall(in);
  return request;
}

}  // namespace quaro::access_point::test

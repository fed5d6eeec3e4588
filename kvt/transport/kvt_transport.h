// The kvt engine behind the transport library's INetworkTransport: KvtTransport carries the chat
// layer's bytes on one reliable stream of a kvt session, over the engine's bindings to its host,
// KvtPlatform (clock, random source, alarms and timers over the transport delegate's event-loop
// timers) and KvtNetwork (one UDP transport per local/remote address pair). Everything runs on
// the event-loop thread; nothing is locked. RegisterKvtTransport hands the transport library's
// factory the maker of these transports, and its registry the binding of the certificate cache,
// so that library never includes kvt.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "kvt/network/network_interface.h"
#include "kvt/network/platform_interface.h"
#include "kvt/network/session_builder_interface.h"
#include "kvt/network/session_interface.h"
#include "kvt/stream/default_stream_factory.h"
#include "kvt/stream/reliable_stream.h"
#include "transport/commons/ip.h"
#include "transport/commons/packer.h"
#include "transport/commons/stream_buffer.h"
#include "transport/transport/network_transport.h"
#include "transport/transport/network_transport_helper_interface.h"
#include "transport/transport/network_transport_observer.h"
#include "transport/transport/timer_interface.h"
#include "transport/transport/transport_delegate_interface.h"

namespace quaro::transport {

// Registers kvt client transports with NetworkTransportFactory for its kvt client type; a
// transport with no kvt options in its configuration gets the client defaults. Every
// NetworkTransportHelper made afterwards loads the kvt certificate holder from its delegate's
// cache and has the holder's changes stored there. Idempotent and thread-safe: call it before the
// first registry and the first kvt transport are made.
void RegisterKvtTransport();

// The network-interface type of an address pair: -1 any; above 2 cellular.
using qmo_network_if_type_t = int;

// The engine's clock: the transport library's steady millisecond tick, in microseconds.
class KvtClock : public kvt::Clock {
 public:
  time::Time Now() const override;
  time::Time::Delta MaxDeviation() const override { return time::Time::Delta::FromMicroseconds(1000); }
};

// A one-shot alarm armed through a repeating delegate timer that it stops on each firing.
class KvtAlarm : public base::Alarm {
 public:
  KvtAlarm(std::shared_ptr<TransportDelegateInterface> delegate, base::Alarm::Visitor* visitor);
  ~KvtAlarm() override;

 protected:
  void SetImpl() override;
  void CancelImpl() override;
  void UpdateImpl() override { SetImpl(); }

 private:
  void onTimer();

  std::shared_ptr<TransportDelegateInterface> delegate_;
  std::unique_ptr<TimerInterface> timer_;
  // The deadline lay beyond the longest delay the timer takes: its firing arms it again.
  bool cut_short_ = false;
};

// A repeating timer over one delegate timer, replaced on every Update.
class KvtTimer : public base::Timer {
 public:
  explicit KvtTimer(std::shared_ptr<TransportDelegateInterface> delegate) : delegate_(std::move(delegate)) {}
  void Clear() override { timer_.reset(); }
  bool IsIdle() const override { return timer_ == nullptr; }

 protected:
  void UpdateInternal(uint32_t period_ms, std::function<void()> callback) override;

 private:
  std::shared_ptr<TransportDelegateInterface> delegate_;
  std::unique_ptr<TimerInterface> timer_;
};

// The engine's platform over the transport delegate.
class KvtPlatform : public kvt::PlatformInterface {
 public:
  explicit KvtPlatform(std::shared_ptr<TransportDelegateInterface> delegate);
  KvtPlatform(const KvtPlatform&) = delete;
  KvtPlatform& operator=(const KvtPlatform&) = delete;

  const kvt::Clock* GetClock() const override { return &clock_; }
  kvt::Random* GetRandom() override { return random_.get(); }
  std::unique_ptr<base::Alarm> CreateAlarm(base::Alarm::Visitor* visitor) override;
  std::unique_ptr<base::Timer> CreateTimer() override;
  bool IsCryptoReady() const override;

 private:
  std::shared_ptr<TransportDelegateInterface> delegate_;
  KvtClock clock_;
  std::unique_ptr<kvt::Random> random_;
};

// What the UDP binding tells its owner.
class SdkNetworkVisitor {
 public:
  virtual ~SdkNetworkVisitor() = default;
  // Every UDP transport is connected (|ok| is true).
  virtual void OnConnect(bool ok) = 0;
  // The last UDP transport has failed.
  virtual void OnSocketError() = 0;
};

// The engine's network over the transport library's UDP transports, one per address pair.
class KvtNetwork : public kvt::NetworkInterface, public INetworkTransportObserver {
 public:
  using AddressTriple = std::tuple<commons::ip::sockaddr_t, commons::ip::sockaddr_t, qmo_network_if_type_t>;

  // Makes a network for |visitor| with one UDP transport per (local, remote, type) entry of
  // |triples|, created by |helper| with |direct| and |share_link|; null when none could be made.
  static std::shared_ptr<KvtNetwork> Create(INetworkTransportHelper* helper, SdkNetworkVisitor* visitor,
                                            std::vector<AddressTriple> triples, bool direct, bool share_link);
  ~KvtNetwork() override;
  KvtNetwork(const KvtNetwork&) = delete;
  KvtNetwork& operator=(const KvtNetwork&) = delete;

  // kvt::NetworkInterface.
  void RegisterEventCallback(EventCallback* callback) override { callback_ = callback; }
  bool SendBuffer(const kvt::NetworkAddress& from, const kvt::NetworkAddress& to,
                  const memory::MemSliceSpan& datagram) override;
  bool SendBuffer(const kvt::NetworkAddress& to, const memory::MemSliceSpan& datagram) override;

  // INetworkTransportObserver, for the UDP transports.
  void OnConnect(INetworkTransport* transport, bool ok) override;
  void OnError(INetworkTransport* transport, TransportErrorType error) override;
  int OnData(INetworkTransport* transport, const char* data, size_t length) override;

  // The primary transport's socket descriptor, -1 without one.
  int SocketFd();
  size_t transport_count() const { return transports_.size(); }
  const std::string& primary_key() const { return primary_key_; }

  // The map key of an address pair.
  static std::string KeyOf(const commons::ip::sockaddr_t& local, const commons::ip::sockaddr_t& remote);

 private:
  KvtNetwork(INetworkTransportHelper* helper, SdkNetworkVisitor* visitor, std::vector<AddressTriple> triples);
  bool CreateNetwork(bool direct, bool share_link);
  void OnDeferredError();
  static bool SendOn(INetworkTransport* transport, const std::vector<uint8_t>& bytes);

  INetworkTransportHelper* helper_;
  SdkNetworkVisitor* visitor_;
  std::vector<AddressTriple> triples_;
  std::map<std::string, NetworkTransportPtr> transports_;
  std::string primary_key_;
  EventCallback* callback_ = nullptr;
  std::unique_ptr<TimerInterface> deferred_error_timer_;
  bool connected_ = false;
};

// Makes the session builder of a kvt transport.
class KvtSessionBuilderFactory {
 public:
  // A builder of the outgoing-only kind over a KvtPlatform on |delegate| and |network|, making
  // streams with |factory| and reporting to |callback|, set up from |config|; null on failure.
  // It answers no peer's own attempt, so its only sessions are those its Connect started.
  static kvt::SessionBuilderInterface* Create(std::shared_ptr<TransportDelegateInterface> delegate,
                                              std::shared_ptr<kvt::NetworkInterface> network,
                                              kvt::StreamFactoryInterface* factory,
                                              kvt::SessionBuilderCallback* callback, const kvt::KvtConfig* config,
                                              kvt::ZeroRttHandshakeHelper* zero_rtt_helper);
};

class KvtTransport : public INetworkTransport,
                     public SdkNetworkVisitor,
                     public kvt::SessionBuilderCallback,
                     public kvt::SessionVisitor {
 public:
  // The stream type that carries the chat layer's bytes, and its send priority.
  static constexpr uint16_t kStreamType = 2;
  static constexpr kvt::Priority kStreamPriority = 4;
  // The largest number of received bytes the session's incoming streams keep, all together, while
  // their frames are incomplete.
  static constexpr size_t kMaxReassemblyBytes = 10485760;
  // SendBuffer and SendMessageWithNewStream without a session.
  static constexpr int kNoSession = -14;
  // The error kind every failure is reported to the observer with.
  static constexpr TransportErrorType kKvtTransportError = 4;
  // The longest buffer a send takes: the main stream's whole send buffer. A longer one is refused
  // with kMsgTooBig, since no amount of waiting makes room for it.
  static constexpr size_t kMaxBufferBytes = kvt::ReliableStream::kMaxSendBufferSize;

  // A transport reporting to |observer| (may be null) on |delegate|'s loop, making its UDP
  // transports through |helper| with |direct| and |share_link|, with |crypto| and |config|.
  KvtTransport(INetworkTransportObserver* observer, std::shared_ptr<TransportDelegateInterface> delegate,
               INetworkTransportHelper* helper, bool direct, bool share_link, CryptoConfig crypto,
               kvt::KvtConfig&& config);

  // INetworkTransport.
  bool Connect(const sockaddr_t& remote, const sockaddr_t& local) override;
  bool Connect(const sockaddr_t& remote, const std::vector<uint8_t>& early_data) override;
  void MarkAsCellular() override {}
  int SendMessage(const commons::packet& packet) override;
  int SendMessageWithNewStream(const commons::packet& packet) override;
  int SendBuffer(const char* data, size_t length) override;
  bool UseEarlyData() override { return use_early_data_; }
  void SetTimeout(uint32_t) override {}
  bool IsConnected() override { return session_ != nullptr; }
  const sockaddr_t& RemoteAddress() override { return remote_; }
  const sockaddr_t& LocalAddress() override { return local_; }
  TransportType Type() override { return kTransportKvt; }
  int SocketFd() override { return socket_fd_; }
  void Destroy() override;
  void SetNetworkTransportObserver(INetworkTransportObserver* observer) override { observer_ = observer; }
  CertVerifyCode GetCertVerifyCode() override { return cert_verify_code_; }
  // Always true: a send the main stream has no room for is refused with kNoBuffer instead.
  bool CanWrite() override { return true; }

  // SdkNetworkVisitor.
  void OnConnect(bool ok) override;
  void OnSocketError() override;

  // kvt::SessionBuilderCallback.
  void OnSessionAccepted(kvt::SessionPtr session, const std::vector<uint8_t>& early_data) override;
  void OnHandshakeError(const kvt::NetworkAddress& remote, kvt::ErrorEventType event) override;

  // kvt::SessionVisitor.
  void OnIncomingStreamCreated(kvt::StreamInterface* stream) override;
  void OnSessionClosed(kvt::SessionInterface* session, kvt::Source source, kvt::ErrorCode code,
                       const std::string& detail) override;
  void OnIncomingStreamClosed(kvt::StreamInterface* stream) override;
  void OnOutgoingStreamClosed(kvt::StreamInterface* stream) override;

  kvt::SessionInterface* session() const { return session_.get(); }
  const kvt::KvtConfig& config() const { return config_; }
  const std::vector<uint8_t>& early_data() const { return early_data_; }

 private:
  // Holds off destruction while a callback into the observer runs.
  class DestroyGuard {
   public:
    explicit DestroyGuard(KvtTransport* transport) : transport_(transport) { ++transport_->guard_count_; }
    ~DestroyGuard() {
      if (--transport_->guard_count_ == 0 && transport_->destroy_pending_) delete transport_;
    }
    DestroyGuard(const DestroyGuard&) = delete;
    DestroyGuard& operator=(const DestroyGuard&) = delete;

   private:
    KvtTransport* transport_;
  };

  ~KvtTransport() override;
  bool EstablishConnection();
  // True when the transport encrypts and has a server name for the server to prove.
  bool AuthenticatesServer() const;
  void ResetConnection();
  bool OnReliableFrameReceived(kvt::StreamInterface* stream, const memory::MemSlice& data);
  // One incoming stream's reassembler and the share of the budget its partial frame takes.
  struct Reassembly {
    std::shared_ptr<commons::stream_buffer> buffer;
    // The bytes of |buffer| counted in partial_frame_bytes_.
    size_t held = 0;
    // The stream's partial frame went over the budget: the bytes past it were lost, so the rest of
    // the stream cannot be cut into frames and is dropped until the stream closes.
    bool cut = false;
  };
  // The reassembly of |stream|'s bytes; its reassembler is made when missing (not for a cut one).
  Reassembly& ReassemblerOf(kvt::StreamInterface* stream);
  // Forgets |stream|'s reassembler and the bytes it held.
  void DropReassembler(kvt::StreamInterface* stream);
  // Copies |length| bytes of |data| into slices of at most one block view each and writes them
  // to |stream| as one message; a buffer longer than kMaxBufferBytes is refused whole.
  static int WriteTo(kvt::StreamInterface* stream, const char* data, size_t length);

  kvt::DefaultStreamFactory stream_factory_;
  kvt::SessionPtr session_;
  kvt::SessionBuilderPtr builder_;
  // The builder's network (owned by the builder).
  KvtNetwork* network_ = nullptr;
  kvt::StreamInterface* main_stream_ = nullptr;
  uint16_t main_stream_id_ = 0;
  std::set<kvt::StreamInterface*> other_streams_;
  INetworkTransportObserver* observer_;
  std::shared_ptr<TransportDelegateInterface> delegate_;
  INetworkTransportHelper* helper_;
  sockaddr_t remote_{};
  sockaddr_t local_{};
  std::vector<uint8_t> early_data_;
  int socket_fd_ = -1;
  // One reassembler per incoming stream: each stream is its own byte stream, so a frame split over
  // packets on one is never mixed with the bytes of another, nor lost when another closes. Their
  // partial frames share one budget of kMaxReassemblyBytes, however many streams the peer opens.
  std::map<kvt::StreamInterface*, Reassembly> reassemblers_;
  size_t partial_frame_bytes_ = 0;
  int guard_count_ = 0;
  bool destroy_pending_ = false;
  bool direct_;
  bool share_link_;
  CryptoConfig crypto_;
  bool use_early_data_ = true;
  commons::packer packer_;
  CertVerifyCode cert_verify_code_ = kVerifyOk;
  kvt::KvtConfig config_;
};

}  // namespace quaro::transport

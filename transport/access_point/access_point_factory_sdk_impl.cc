/*
 * Turns requests for timers and transports into calls on the platform delegate and the transport
 * helper. The server type picks the helper call and decides how many of the shared settings reach
 * the crypto configuration. Without a delegate there are no timers, and without a helper there are
 * no transports and no proxy mode; the caller then gets null or false.
 */
#include "transport/access_point/access_point_factory_sdk_impl.h"

#include <algorithm>
#include <utility>

namespace quaro::access_point {
namespace {

// A repeating platform timer; destroying it (also from inside its callback) stops it.
class TimerImpl : public interfaces::ITimer {
 public:
  // The platform takes a 32-bit interval, so longer ones are capped at UINT32_MAX; a plain cast
  // would turn 4294967297 ms into 1 ms.
  TimerImpl(transport::TransportDelegateInterface* delegate, std::function<void()> fn, uint64_t ms)
      : timer_(delegate->CreateTimer(std::move(fn), static_cast<uint32_t>(std::min<uint64_t>(ms, UINT32_MAX)), true)) {}
  void Cancel() override { timer_.reset(); }

 private:
  // Null after Cancel(), which makes a second Cancel() or the later destruction harmless.
  std::unique_ptr<transport::TimerInterface> timer_;
};

}  // namespace

AccessPointFactorySdkImpl::AccessPointFactorySdkImpl(std::shared_ptr<transport::TransportDelegateInterface> delegate,
                                                     transport::INetworkTransportHelper* helper)
    : delegate_(std::move(delegate)), helper_(helper) {}

std::unique_ptr<interfaces::ITimer> AccessPointFactorySdkImpl::CreateTimer(std::function<void()> fn, uint64_t ms) {
  if (!delegate_) return nullptr;
  return std::make_unique<TimerImpl>(delegate_.get(), std::move(fn), ms);
}

transport::INetworkTransport* AccessPointFactorySdkImpl::CreateTransport(transport::INetworkTransportObserver* observer,
                                                                         AccessPointServerType type,
                                                                         const TransportConfig& config) {
  if (helper_ == nullptr) return nullptr;
  transport::CryptoConfig crypto;
  switch (type) {
    case kRawUdpServer:
      return helper_->CreateUdpTransport(observer, config.direct, nullptr, true);
    case kRawTcpServer:
      // Raw TCP passes the crypto settings at their defaults, so the certificate and name settings
      // in the config have no effect here.
      return helper_->CreateTcpTransport(observer, config.direct, crypto);
    case kKvtCryptoServer:
      crypto.enable_crypto = true;
      crypto.ignore_certificate = config.ignoreCertificate;
      crypto.sni = config.sni;  // the kvt handshake proves the server for this name
      return helper_->CreateKvtTransport(observer, config.direct, false, crypto, nullptr);
    case kTcpTlsServer:
      crypto.enable_crypto = true;
      crypto.ignore_certificate = config.ignoreCertificate;
      crypto.sni = config.sni;
      // An empty name leaves the verify_domain default of CryptoConfig in place instead of
      // overwriting it.
      if (!config.tlsVerifyDomain.empty()) crypto.verify_domain = config.tlsVerifyDomain;
      return helper_->CreateTcpTransport(observer, config.direct, crypto);
    // kKvtLongConnectionServer ends up here too, so a caller has to expect null for it.
    default:
      return nullptr;
  }
}

bool AccessPointFactorySdkImpl::IsTransportInProxyMode() { return helper_ != nullptr && helper_->IsCloudProxy(); }

}  // namespace quaro::access_point

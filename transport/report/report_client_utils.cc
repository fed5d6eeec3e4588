#include "transport/report/report_client_utils.h"

#include <utility>

namespace quaro::report {
namespace {

// The built-in edge name, kept masked (each byte XOR 0x5a) so that it is not a plain string of
// the binary; the runtime replaces it with SetEdgeSni before any link is made.
constexpr unsigned char kMaskedEdgeName[] = {0x28, 0x3f, 0x2a, 0x35, 0x28, 0x2e, 0x77, 0x3f, 0x3e,
                                             0x3d, 0x3f, 0x74, 0x2b, 0x2f, 0x3b, 0x28, 0x35, 0x74,
                                             0x33, 0x34, 0x2c, 0x3b, 0x36, 0x33, 0x3e};
constexpr unsigned char kMask = 0x5a;

std::string DefaultEdgeName() {
  std::string name;
  for (unsigned char c : kMaskedEdgeName) name.push_back(static_cast<char>(c ^ kMask));
  return name;
}

}  // namespace

ReportClientUtils::ReportClientUtils(transport::INetworkTransportHelper* factory)
    : factory_(factory), edge_sni_(DefaultEdgeName()) {}

transport::INetworkTransport* ReportClientUtils::CreateTransport(transport::INetworkTransportObserver* observer,
                                                                 ReportTransportType type) {
  if (factory_ == nullptr || (type != kReportKvtPlain && type != kReportKvtEncrypted)) return nullptr;
  // The encrypted kind makes the edge prove the edge name; the plain kind carries the name only
  // as the server name it asks for.
  transport::CryptoConfig crypto;
  crypto.enable_crypto = type == kReportKvtEncrypted;
  crypto.sni = edge_sni_;
  crypto.verify_domain = edge_sni_;
  return factory_->CreateKvtTransport(observer, false, false, crypto, nullptr);
}

std::unique_ptr<transport::TimerInterface> ReportClientUtils::CreateTimer(std::function<void()>&& fn, uint64_t ms,
                                                                          bool repeat) {
  auto delegate = factory_ != nullptr ? factory_->GetIoDelegate() : nullptr;
  if (!delegate) return nullptr;
  return delegate->CreateTimer(std::move(fn), static_cast<uint32_t>(ms), repeat);
}

uint64_t ReportClientUtils::TickMs() {
  auto delegate = factory_ != nullptr ? factory_->GetIoDelegate() : nullptr;
  return delegate ? delegate->TickMs() : 0;
}

uint32_t ReportClientUtils::NowSec() {
  auto delegate = factory_ != nullptr ? factory_->GetIoDelegate() : nullptr;
  return delegate ? static_cast<uint32_t>(delegate->NowSec()) : 0;
}

}  // namespace quaro::report

/*
 * Holds report packets in a map ordered by sequence until an acknowledgement erases them, so a
 * packet that finds no connected link waits there. A send goes straight out on a ready link;
 * without a link, TryActivateLink takes an edge from the allocator or requests one, and the
 * allocator's answer starts the link. Connecting sends the cache again; a failure or break is
 * reported to the allocator and the search for an edge restarts. Initialize must run before an
 * edge can be found.
 */
#include "transport/report/report_client.h"

#include <utility>
#include <vector>

#include "transport/logging/safe_logger.h"
#include "transport/report/report_client_utils.h"

namespace quaro::report {
namespace {

constexpr int kVidKey = 8;

std::string Masked(const commons::ip::sockaddr_t& address) { return commons::ip::to_desensitize_string(address); }

// The unsigned decimal number at the start of |text|; false when it has no digit or overflows.
bool ParseUnsigned(const std::string& text, uint32_t* value) {
  uint64_t number = 0;
  size_t i = 0;
  // The number is at most UINT32_MAX before each step, so the 64-bit product cannot wrap. Text
  // after the digits is ignored: 12ab gives 12, while 4294967296 is refused.
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    number = number * 10 + static_cast<uint64_t>(text[i] - '0');
    if (number > UINT32_MAX) return false;
  }
  if (i == 0) return false;
  *value = static_cast<uint32_t>(number);
  return true;
}

}  // namespace

std::unique_ptr<ReportClient> CreateReportClient(const ReportClientContext& context, const AllocatorConfig& config) {
  auto client = std::make_unique<ReportClient>(context);
  client->Initialize(config);
  return client;
}

ReportClient::ReportClient(const ReportClientContext& context)
    : config_(context.config),
      factory_(context.transportFactory),
      utils_(std::make_unique<ReportClientUtils>(context.transportFactory)) {
  // The link keeps a reference to config_.internalVid, so a vid learned later from the allocator
  // reaches new packets without rebuilding the link.
  link_ = std::make_unique<ReportEdgeLink>(utils_.get(), this, config_.internalVid);
}

// LogStatus reads link_, so it must come before the reset. The link goes before utils_, whose raw
// pointer it holds.
ReportClient::~ReportClient() {
  LogStatus();
  link_.reset();
  allocator_.reset();
  utils_.reset();
  batch_timer_.reset();
  deactivation_timer_.reset();
  status_timer_.reset();
  cache_.clear();
}

void ReportClient::Initialize(const AllocatorConfig& config) {
  allocator_ = edge_allocator::CreateEdgeAllocator(this, config.accessPointManager, config.globalConfig,
                                                   factory_ != nullptr ? factory_->GetIoDelegate() : nullptr, -1);
  allocator_->SetSpecificEdgePort(kReportKvtPort);
  allocator_->SetServiceId(kReportServiceId);
  allocator_->SetAllocatedTimeout(config_.allocationTimeoutMs);
}

bool ReportClient::Acceptable(const ReportPacket& packet) const {
  return !packet.payload.empty() && packet.payload.size() <= config_.maxPayloadSize;
}

bool ReportClient::SendReportPacket(const ReportPacket& packet) {
  if (!Acceptable(packet)) {
    QUARO_LOG(kError) << "[RS]send report with payload size: " << packet.payload.size();
    return false;
  }
  const uint64_t sequence = next_sequence_++;
  cache_[sequence] = packet;
  // Sequences rise, so the first map entry is the oldest and is the one dropped above the limit:
  // with cacheLimit 3 and 4, 5, 6 cached, adding 7 drops 4.
  if (cache_.size() > config_.cacheLimit) cache_.erase(cache_.begin());
  RecordActivity();
  if (!status_timer_) status_timer_ = utils_->CreateTimer([this] { LogStatus(); }, kReportLogIntervalMs, true);
  SendCachedPacket(sequence, packet);
  return true;
}

void ReportClient::RecordActivity() {
  last_activity_ms_ = utils_->TickMs();
  if (!deactivation_timer_) {
    deactivation_timer_ =
        utils_->CreateTimer([this] { OnDeactivationCheck(); }, config_.deactivationIntervalMs, true);
  }
}

// The timer repeats at the same interval it checks, so closing may lag: with 60000 ms, a timer
// started at 0 and last activity at 10000, the check at 60000 returns and the one at 120000
// closes. Unacknowledged packets keep the link open. The next accepted packet creates both timers
// again.
void ReportClient::OnDeactivationCheck() {
  if (!cache_.empty() || utils_->TickMs() < last_activity_ms_ + config_.deactivationIntervalMs) return;
  QUARO_LOG(kInfo) << "[RS]deactive report service since no report activity in "
                   << config_.deactivationIntervalMs / 1000 << " seconds.";
  link_->Deactivate();
  status_timer_.reset();
  deactivation_timer_.reset();
}

void ReportClient::SendCachedPacket(uint64_t sequence, const ReportPacket& packet) {
  if (link_->IsReady()) {
    link_->SendPacket(sequence, packet);
  } else if (!link_->IsActivate()) {
    TryActivateLink();
  } else {
    QUARO_LOG(kVerbose) << "[RS]link is activating, wait for connecting, remote: " << Masked(link_->Remote());
  }
}

void ReportClient::TryActivateLink() {
  // Connecting starts a fresh resend of the whole cache, so a batch still running is dropped.
  batch_timer_.reset();
  if (link_->IsActivate()) return;
  edge_allocator::EdgeServer server;
  if (allocator_ && allocator_->GetEdgeServer(&server)) {
    link_->Activate(server.address, config_.transportType);
    if (callback_ != nullptr) callback_->OnNodeAllocated({server.address});
  } else {
    SendAllocatorRequest();
  }
}

void ReportClient::SendAllocatorRequest() {
  if (requesting_) {
    QUARO_LOG(kVerbose) << "[RS]edge is under requesting now, skipping it";
    return;
  }
  if (!allocator_) return;
  // Set before the call, so that an answer delivered during it could clear the flag again.
  requesting_ = true;
  edge_allocator::AllocatorRequest request;
  request.requestValue = 0;
  request.token = config_.token;
  request.requestId = std::string(kReportCnamePrefix) + std::to_string(utils_->TickMs());
  allocator_->AllocateServer(std::move(request));
}

void ReportClient::ChangeEvent() {
  link_->Deactivate();
  // A request begun before the change must not hold back the new one.
  requesting_ = false;
  if (allocator_) allocator_->SetNetworkChanged();
  SendAllocatorRequest();
}

void ReportClient::NetworkChangeEvent() { ChangeEvent(); }

void ReportClient::TransportChangeEvent() { ChangeEvent(); }

void ReportClient::SetLocalAp(access_point::IAccessPointManager* manager) {
  if (allocator_) allocator_->SetLocalAccessPointManager(manager);
  link_->Deactivate();
  SendAllocatorRequest();
}

void ReportClient::SetEdgeSni(const std::string& name) {
  utils_->SetEdgeSni(name);
  QUARO_LOG(kInfo) << "[RS]set report edge sni: " << name;
}

void ReportClient::OnAllocateResponse(access_point::protocol::UniLbsResponse&& response,
                                      access_point::AccessPointGenericResponse&&,
                                      const edge_allocator::IExtraResponses&) {
  auto it = response.detail.find(kVidKey);
  // A vid already set, by configuration or an earlier response, is kept.
  if (it == response.detail.end() || it->second.empty() || config_.internalVid != 0) return;
  uint32_t vid = 0;
  if (!ParseUnsigned(it->second, &vid)) return;
  config_.internalVid = vid;
  QUARO_LOG(kInfo) << "[RS]recv response and set internal vid = " << vid;
}

void ReportClient::OnServerAllocated(const edge_allocator::EdgeServer& server) {
  QUARO_LOG(kInfo) << "[RS]report server allocated: " << Masked(server.address);
  link_->Deactivate();
  link_->Activate(server.address, config_.transportType);
  if (callback_ != nullptr) callback_->OnNodeAllocated({server.address});
  requesting_ = false;
}

void ReportClient::OnAllocateError(edge_allocator::ErrorResponse&& error) {
  QUARO_LOG(kError) << "[RS]report server allocate error, " << error.ToString();
  requesting_ = false;
}

void ReportClient::OnConnect(ReportEdgeLinkInterface* link, bool connected) {
  const commons::ip::sockaddr_t remote = link->Remote();
  if (callback_ != nullptr) callback_->OnRemoteConnect(connected, remote);
  if (connected) {
    LogStatus();
    ResendCache();
    return;
  }
  QUARO_LOG(kWarning) << "[RS]connect failure to: " << Masked(remote);
  // The link has already dropped its transport, so TryActivateLink does not stop at its active
  // check. The failure is reported first so that the allocator has heard of it when asked for an
  // edge.
  if (allocator_) allocator_->ReportFailure(remote);
  TryActivateLink();
}

void ReportClient::OnError(ReportEdgeLinkInterface* link, transport::TransportErrorType) {
  const commons::ip::sockaddr_t remote = link->Remote();
  if (callback_ != nullptr) callback_->OnRemoteConnect(false, remote);
  QUARO_LOG(kWarning) << "[RS]connect interrupt to: " << Masked(remote);
  if (allocator_) allocator_->ReportFailure(remote);
  TryActivateLink();
}

void ReportClient::OnPacketRecv(uint64_t sequence) {
  cache_.erase(sequence);
  if (callback_ != nullptr) callback_->OnPacketRecved(sequence);
}

void ReportClient::ResendCache() {
  if (cache_.empty()) return;
  batch_timer_.reset();
  if (cache_.size() > config_.sliceSize) {
    StartBatchResend();
    return;
  }
  // Sending may change the cache, so the keys are copied and looked up again rather than iterated
  // in place.
  std::vector<uint64_t> sequences;
  for (const auto& [sequence, packet] : cache_) sequences.push_back(sequence);
  for (uint64_t sequence : sequences) {
    auto it = cache_.find(sequence);
    if (it != cache_.end()) SendCachedPacket(it->first, it->second);
  }
}

// The range is fixed here: packets added during the batch have higher sequences and take the
// direct path in SendReportPacket.
void ReportClient::StartBatchResend() {
  batch_lowest_ = cache_.begin()->first;
  batch_cursor_ = cache_.rbegin()->first;
  batch_timer_ = utils_->CreateTimer([this] { SendSlice(); }, config_.batchResendIntervalMs, true);
  SendSlice();
}

// Walks down from the newest sequence, counting only entries found. With sliceSize 2 and 3, 4, 6,
// 7, 9 cached, the slices are 9 and 7, then 6 and 4, then 3, which ends the batch.
void ReportClient::SendSlice() {
  if (cache_.empty()) {
    batch_timer_.reset();
    return;
  }
  for (uint32_t handled = 0; handled < config_.sliceSize;) {
    auto it = cache_.find(batch_cursor_);
    if (it != cache_.end()) {
      if (Acceptable(it->second)) {
        SendCachedPacket(it->first, it->second);
      } else {
        cache_.erase(it);
      }
      ++handled;
    }
    // Tested before the decrement, because a cursor of 0 would wrap to the largest uint64_t.
    if (batch_cursor_ <= batch_lowest_) {
      QUARO_LOG(kInfo) << "[RS]resend timer quit";
      batch_timer_.reset();
      return;
    }
    --batch_cursor_;
  }
}

void ReportClient::LogStatus() const {
  QUARO_LOG(kInfo) << "[RS]report cache list size: " << cache_.size() << ", remote: " << Masked(link_->Remote())
                   << ", next item seq: " << next_sequence_;
}

}  // namespace quaro::report

/*
 * Builds the timers, sockets and connections that the transport library asks for, all on one
 * shared event engine. UDP servers and TCP clients receive their own reference to the engine, so
 * they keep it alive even after this delegate is gone.
 */
#include "src/runtime/XQTransportDelegateImpl.h"

#include <cerrno>

#include "src/runtime/XQLogImpl.h"
#include "src/runtime/XQTcpClientImpl.h"
#include "src/runtime/XQUdpServerImpl.h"
#include "transport/base/clock.h"
#include "transport/logging/empty_log.h"

namespace tenvik {

XQTransportDelegateImpl::XQTransportDelegateImpl(std::shared_ptr<XQEventEngine> engine, const std::string& appId,
                                                 const std::string& areaName, const std::string& installId)
    : mEngine(std::move(engine)),
      mLog(std::make_shared<XQLogImpl>()),
      mAppId(appId),
      mAreaName(areaName),
      mInstallId(installId) {
  // The sink is a plain function that needs no object, hence the null user pointer; it stays
  // installed after this delegate is destroyed.
  quaro::logging::SetLogDelegate(&ApLogDelegate, nullptr);
}

std::unique_ptr<quaro::transport::TimerInterface> XQTransportDelegateImpl::CreateTimer(std::function<void()>&& fn,
                                                                                       uint32_t interval_ms,
                                                                                       bool repeat) {
  // The engine is used directly here, so the delegate needs a non-null one before any timer is
  // requested.
  return mEngine->create_timer(std::move(fn), interval_ms, repeat);
}

std::unique_ptr<quaro::transport::UdpServerInterface> XQTransportDelegateImpl::CreateUdpServer(
    quaro::transport::UdpServerCallback&& callback) {
  return std::make_unique<XQUdpServerImpl>(mEngine, std::move(callback));
}

std::unique_ptr<quaro::transport::TcpClientInterface> XQTransportDelegateImpl::CreateTcpClient(
    const std::string& host, uint16_t port, quaro::transport::TcpClientCallback&& callback) {
  return std::make_unique<XQTcpClientImpl>(mEngine, host, port, std::move(callback));
}

// errno is overwritten by later failing calls, so ask right after the failure, on the same thread.
int XQTransportDelegateImpl::GetSocketError() { return errno; }

uint64_t XQTransportDelegateImpl::TickMs() { return quaro::commons::TickInMilliSeconds(); }

// Whole seconds, rounded down: 12999 ms gives 12.
uint64_t XQTransportDelegateImpl::NowSec() { return quaro::commons::TickInMilliSeconds() / 1000; }

}  // namespace tenvik

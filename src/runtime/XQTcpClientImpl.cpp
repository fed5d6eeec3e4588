/*
 * Drives one outgoing TCP connection through idle, connecting and connected, on events from the
 * engine. connect() registers this object as the listener; on_event then sorts what arrives into
 * connection results and later losses, and on_read drains the input into the data callback. A user
 * callback may delete the client, so methods that go on after one hold their own reference to the
 * shared block and look at its alive flag first.
 */
#include "src/runtime/XQTcpClientImpl.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>

#include <cstring>

#include "foundation/XQLog.h"

namespace tenvik {

XQTcpClientImpl::XQTcpClientImpl(std::shared_ptr<XQEventEngine> engine, const std::string& host, uint16_t port,
                                 quaro::transport::TcpClientCallback&& callback)
    : mHost(host), mPort(port), mShared(std::make_shared<Shared>(std::move(callback))), mEngine(std::move(engine)) {}

XQTcpClientImpl::~XQTcpClientImpl() {
  XQLog::getInstance(0)->getLogStream() << "~XQTcpClientImpl()";
  // Quietly: the owner that deletes the client wants no further report.
  disconnect(false);
  // Methods still on the stack read this through their own reference and return without touching a
  // member.
  mShared->alive = false;
}

bool XQTcpClientImpl::connect() {
  if (mState != kIdle) return true;
  if (!mEngine) return false;
  // Set before the engine is called, because a failure can be reported from inside tcp_connect and
  // must find the attempt under way.
  mState = kConnecting;
  if (!mReadBuffer) mReadBuffer = std::make_unique<char[]>(kReadStep);
  const std::shared_ptr<Shared> shared = mShared;
  bufferevent* bev = mEngine->tcp_connect(mHost, mPort, this);
  // A connect that failed at once has been reported already, and the report may have deleted us.
  if (!shared->alive) return false;
  mDeleteFlag = false;
  if (bev == nullptr) {
    mState = kIdle;
    return false;
  }
  mBev = bev;
  return true;
}

bool XQTcpClientImpl::is_connected() { return mEngine && mBev != nullptr && mState == kConnected; }

long XQTcpClientImpl::send_buffer(const char* data, size_t length) {
  if (!is_connected()) return kSendFailed;
  return mEngine->send_buffer(mBev, data, length) < 1 ? kSendFailed : 0;
}

void XQTcpClientImpl::disconnect(bool deleteAfterRead) {
  XQLog::getInstance(0)->getLogStream() << "XQTcpClientImpl::disconnect:" << deleteAfterRead;
  mDeleteFlag = deleteAfterRead;
  if (mEngine) mEngine->disconnect(mBev);
  mState = kIdle;
  mBev = nullptr;
  // With the flag set the buffer stays: the data callback may still be reading from it, and
  // on_read deletes the client only afterwards.
  if (!deleteAfterRead) mReadBuffer.reset();
}

void XQTcpClientImpl::on_event(bufferevent* bev, short events) {
  if ((events & BEV_EVENT_CONNECTED) == 0) {
    if ((events & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) == 0) return;
    // An end or error on an established connection is a socket error; in any other state it falls
    // through to on_connect as a failed attempt.
    if (mState == kConnected) {
      mState = kIdle;
      // State and pointer are reset before the callback, so a connect() made inside it starts a
      // new attempt instead of returning early.
      mBev = nullptr;
      const std::shared_ptr<Shared> shared = mShared;
      if (shared->callback.on_socket_error) shared->callback.on_socket_error(this);
      return;
    }
  }
  on_connect(bev, events);
}

void XQTcpClientImpl::on_connect(bufferevent* bev, short events) {
  const std::shared_ptr<Shared> shared = mShared;
  if ((events & BEV_EVENT_CONNECTED) == 0) {
    mState = kIdle;
    mBev = nullptr;
    if (shared->callback.on_connected) shared->callback.on_connected(this, false);
    return;
  }
  mState = kConnected;
  XQLog::getInstance(0)->getLogStream() << "tcp on_connect,domain:" << mHost << ",fd:" << bufferevent_getfd(bev);
  if (shared->callback.on_connected) shared->callback.on_connected(this, true);
}

void XQTcpClientImpl::on_read(bufferevent*) {
  if (!mReadBuffer) return;
  const std::shared_ptr<Shared> shared = mShared;
  // The pointer is checked again on each pass, since the callback may have disconnected. 10000
  // waiting bytes are delivered as 4096, 4096 and 1808.
  while (mBev != nullptr) {
    if (mDeleteFlag) {
      delete this;
      return;
    }
    if (evbuffer_get_length(bufferevent_get_input(mBev)) == 0) break;
    std::memset(mReadBuffer.get(), 0, kReadStep);
    const size_t read = bufferevent_read(mBev, mReadBuffer.get(), kReadStep);
    if (read == 0) break;
    // Every byte handed over is taken: the library's TCP and TLS layers keep what they cannot
    // use yet themselves.
    if (shared->callback.on_data) shared->callback.on_data(this, mReadBuffer.get(), read);
    if (!shared->alive) return;
  }
  if (mDeleteFlag) delete this;
}

}  // namespace tenvik

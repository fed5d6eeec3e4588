#pragma once
// A TCP connection of the network runtime for the transport library (TcpClientInterface): one
// bufferevent of the event loop at a time, connected to an IP address and port, handing what it
// reads to its data callback in steps of at most 4096 bytes. Made by XQTransportDelegateImpl and
// owned by the library's TCP transport, which may delete it from inside any of its callbacks;
// used only on the loop thread "ap".
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "src/runtime/XQEventEngine.h"
#include "transport/transport/tcp_client_interface.h"

namespace tenvik {

class XQTcpClientImpl : public quaro::transport::TcpClientInterface, public connect_listener, public tcp_listener {
 public:
  // Connection states.
  enum State : int { kIdle = 0, kConnecting = 1, kConnected = 2 };
  // The send result when nothing was sent.
  static constexpr long kSendFailed = -14;
  static constexpr size_t kReadStep = 4096;

  // A client of |engine| for the IP address |host| at |port| reporting through |callback|; it
  // connects on connect().
  XQTcpClientImpl(std::shared_ptr<XQEventEngine> engine, const std::string& host, uint16_t port,
                  quaro::transport::TcpClientCallback&& callback);
  // Closes the connection without reporting it.
  ~XQTcpClientImpl() override;
  XQTcpClientImpl(const XQTcpClientImpl&) = delete;
  XQTcpClientImpl& operator=(const XQTcpClientImpl&) = delete;

  // Starts a connection attempt when idle and returns true; while connecting or connected it
  // only returns true. False when the attempt failed at once, after the connect callback has
  // been told so.
  bool connect() override;
  // Stores |ms|; the runtime sets no connect time-out of its own.
  void set_timeout(uint32_t ms) override { mTimeoutMs = ms; }
  bool is_connected() override;
  // Queues |length| bytes of |data| for sending: 0 when taken, kSendFailed when not connected,
  // when nothing is to be sent or when the write failed.
  long send_buffer(const char* data, size_t length) override;
  // Closes the connection and returns to idle without reporting it; |deleteAfterRead| is kept as
  // the delete flag: told from inside its own data callback, the client deletes itself when its
  // read loop returns (the owner must then not delete it). Without the flag the read buffer goes.
  void disconnect(bool deleteAfterRead) override;
  void set_port_allocator(std::shared_ptr<quaro::transport::PortAllocatorInterface>) override {}
  void mark_as_cellular() override {}
  // Never: a write is always taken or fails.
  bool has_error_write_not_ready() override { return false; }

  // connect_listener and tcp_listener (loop thread).
  void on_connect(bufferevent* bev, short events) override;
  void on_read(bufferevent* bev) override;
  // The ready-to-write callback is never called: writes are never refused for a full buffer.
  void on_write(bufferevent*) override {}
  void on_event(bufferevent* bev, short events) override;

  uint32_t timeout() const { return mTimeoutMs; }
  int state() const { return mState; }

 private:
  // The callbacks and whether this client still exists, shared with a callback in progress: a
  // callback may delete the client, and the code that called it must then touch nothing of it.
  struct Shared {
    explicit Shared(quaro::transport::TcpClientCallback&& callback) : callback(std::move(callback)) {}
    quaro::transport::TcpClientCallback callback;
    bool alive = true;
  };

  std::string mHost;
  uint16_t mPort = 0;
  std::shared_ptr<Shared> mShared;
  std::shared_ptr<XQEventEngine> mEngine;
  std::unique_ptr<char[]> mReadBuffer;
  int mState = kIdle;
  // Not owned: the engine frees it after a failure, disconnect() otherwise.
  bufferevent* mBev = nullptr;
  uint32_t mTimeoutMs = 0;
  // Set by disconnect(true), cleared by connect(): the read loop deletes the client.
  bool mDeleteFlag = false;
};

}  // namespace tenvik

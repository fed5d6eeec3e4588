#pragma once
// The common body of the two chat transports: a thin adapter between the protocol client
// (ChatTransport) and one transport of the transport library (its observer). The kvt and TCP
// chat transports differ only in how they start the connection and in their log tag. Lives on
// the event-loop thread; deleted only from loop tasks, never inside one of its callbacks.
#include <cstddef>
#include <string>

#include "protocol/ChatTransport.h"
#include "transport/transport/network_transport.h"
#include "transport/transport/network_transport_observer.h"

namespace tenvik::protocol {

class XQNetworkChatTransport : public ChatTransport, public quaro::transport::INetworkTransportObserver {
 public:
  // Result of sendBuffer when there is no transport to send with.
  static constexpr int kNoTransport = -1;

  ~XQNetworkChatTransport() override;

  bool connect(const std::string& host, int port, int timeout, const std::string& initialData) override;
  bool isConnected() override { return mConnected; }
  int sendBuffer(const std::string& bytes) override;
  void setObserver(ChatTransportCallback* callback) override { mCallback = callback; }
  std::string sessionId() override { return mSessionId; }

  // Takes |transport| over (the chat transport is its observer); a transport held before goes.
  void setTransport(quaro::transport::NetworkTransportPtr transport);

  void OnConnect(quaro::transport::INetworkTransport* transport, bool ok) override;
  void OnError(quaro::transport::INetworkTransport* transport, quaro::transport::TransportErrorType error) override;
  int OnData(quaro::transport::INetworkTransport* transport, const char* data, size_t length) override;

 protected:
  // |tag| starts every log line ("[Chat KVT] ", "[Chat TCP] ").
  explicit XQNetworkChatTransport(const char* tag) : mTag(tag) {}

  // Starts the wrapped |transport| toward |remote| with |initialData| as the kind allows.
  virtual bool startConnect(quaro::transport::INetworkTransport& transport,
                            const quaro::commons::ip::sockaddr_t& remote, const std::string& initialData) = 0;

 private:
  void buildSessionId();

  const char* mTag;
  quaro::transport::NetworkTransportPtr mTransport;
  ChatTransportCallback* mCallback = nullptr;
  std::string mHost;
  int mPort = 0;
  bool mConnected = false;
  std::string mSessionId;
};

}  // namespace tenvik::protocol

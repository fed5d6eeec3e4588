#pragma once
// The chat-transport pair: ChatTransport is one way to the chat server over a transport of the
// transport library (kvt or TCP/TLS), driven by the protocol client on the event-loop thread;
// ChatTransportCallback is how the chat transport reports back to the protocol client.
#include <cstddef>
#include <string>

namespace tenvik::protocol {

class ChatTransport;

class ChatTransportCallback {
 public:
  // |length| bytes of |data| arrived on |transport|; returns the count taken.
  virtual size_t onData(ChatTransport* transport, const char* data, size_t length) = 0;
  // |transport| connected (|ok|) or failed to.
  virtual void onConnected(ChatTransport* transport, bool ok) = 0;
  // |transport| failed with |code| (the transport library's error type, unchanged).
  virtual void onError(ChatTransport* transport, int code) = 0;

 protected:
  ~ChatTransportCallback() = default;
};

class ChatTransport {
 public:
  ChatTransport() = default;
  ChatTransport(const ChatTransport&) = delete;
  ChatTransport& operator=(const ChatTransport&) = delete;
  virtual ~ChatTransport() = default;

  // Starts connecting to |host| (an IP address text) and |port|, passing |timeout| to the
  // transport as received; |initialData| is sent with the handshake where the transport can.
  virtual bool connect(const std::string& host, int port, int timeout, const std::string& initialData) = 0;
  virtual bool isConnected() = 0;
  // Hands all of |bytes| to the transport: 0 when sent, otherwise an error code.
  virtual int sendBuffer(const std::string& bytes) = 0;
  // Reports to |callback| (not owned).
  virtual void setObserver(ChatTransportCallback* callback) = 0;
  // "<ms>:<fd>:<local port>:<host>:<port>" of the connection, empty before it is up.
  virtual std::string sessionId() = 0;
};

}  // namespace tenvik::protocol

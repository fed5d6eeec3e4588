#pragma once
// A loopback relay between chat clients and a chat server, for outage and injection tests. It
// listens on an ephemeral port of 127.0.0.1 and joins every client it accepts to a new
// connection to the server, forwarding whole frames (a 4-byte big-endian length and that many
// bytes) both ways. Tests can write a frame of their own toward the clients, have a frame hook
// rewrite a frame or end a connection instead of forwarding it, drop every connection, and refuse new
// connections (accept and close at once) for a while. It records every byte clients sent.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tenvik::test {

class ChatRelay {
 public:
  enum class Direction { kToServer, kToClient };
  // What a frame hook wants done with a frame: forward it, or close its connection (both
  // sides) without forwarding it.
  enum class Action { kForward, kDrop };
  // `connection` numbers the relayed connections from 1 in the order they were accepted; a hook
  // may rewrite `frame` (length prefix included) before it is forwarded.
  using FrameHook = std::function<Action(int connection, Direction direction, std::string& frame)>;

  ChatRelay(std::string serverHost, uint16_t serverPort);
  ~ChatRelay();
  ChatRelay(const ChatRelay&) = delete;
  ChatRelay& operator=(const ChatRelay&) = delete;

  // Listens on 127.0.0.1 at an ephemeral port; false when that fails.
  bool start();
  // Closes every connection and stops listening.
  void stop();
  uint16_t port() const { return port_; }

  // Called on the relay's threads for every whole frame before it is forwarded.
  void setFrameHook(FrameHook hook);
  // Writes `bytes` as they are to every relayed client, between two forwarded frames; the
  // number of clients written to.
  int injectToClients(const std::string& bytes);
  // Closes every relayed connection, both sides.
  void dropConnections();
  // While refusing, new connections are accepted and closed at once.
  void setRefusing(bool refusing);
  // Refuses new connections for `duration` from now.
  void refuseFor(std::chrono::milliseconds duration);

  // Every byte each client sent toward the server, one text per relayed connection, in order.
  std::vector<std::string> clientStreams() const;
  // Relayed connections so far (refused ones not counted), and the ones open now.
  int connectionCount() const;
  int openCount() const;
  int refusedCount() const;
  // Waits until `condition` holds, re-checked at every relay event; false after `timeout`.
  bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

 private:
  struct Link;
  void acceptLoop();
  void serve(const std::shared_ptr<Link>& link);
  bool refusingNow();
  void changed();

  std::string serverHost_;
  uint16_t serverPort_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptThread_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool refusing_ = false;
  std::chrono::steady_clock::time_point refuseUntil_{};
  FrameHook hook_;
  std::vector<std::shared_ptr<Link>> links_;
  std::vector<std::thread> threads_;
  int connections_ = 0;
  int refused_ = 0;
};

}  // namespace tenvik::test

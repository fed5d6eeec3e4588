#pragma once
// The network runtime's one event loop: a libevent event base run by the thread "ap", a queue of
// tasks that other threads hand to it, and the timers, UDP sockets and TCP connections it lends
// to the transport library through XQTransportDelegateImpl. The access-point client manager owns
// it (shared with the delegate and every socket it hands out); the protocol client posts its
// work to it through protocol::XQEventEngineInterface.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "protocol/XQEventEngineInterface.h"
#include "transport/commons/ip.h"
#include "transport/transport/timer_interface.h"

struct bufferevent;
struct event;
struct event_base;
struct timeval;

namespace tenvik {

namespace test {
class XQEventEnginePeer;
}

// The engine's FIFO of tasks; every operation takes the queue's own mutex.
class event_taskQueue {
 public:
  event_taskQueue() = default;
  virtual ~event_taskQueue() = default;
  event_taskQueue(const event_taskQueue&) = delete;
  event_taskQueue& operator=(const event_taskQueue&) = delete;

  // Appends |task|.
  virtual void addTask(std::function<void()>&& task);
  // Moves the oldest task into |task| and removes it; false when the queue is empty.
  virtual bool frontTask(std::function<void()>& task);
  // Drops every task without running it.
  virtual void clearTask();

 private:
  std::mutex mLock;
  std::deque<std::function<void()>> mTasks;
};

// A timer of the transport library that the engine can also schedule for any interval.
class timer_base : public quaro::transport::TimerInterface {
 public:
  // Arms the timer to fire |ms| milliseconds from now, replacing an earlier count-down.
  virtual void schedule(uint32_t ms) = 0;
  // Disarms the timer.
  virtual void cancel() = 0;
};

// A loop timer, armed from its creation. Its callback runs on the loop thread and may destroy the
// timer; destroying the timer stops it.
class event_timer : public timer_base {
 public:
  // A timer on |base| that runs |callback| after |intervalMs| milliseconds, and again every
  // |intervalMs| while |repeat| is set.
  event_timer(std::function<void()> callback, event_base* base, uint32_t intervalMs, bool repeat);
  ~event_timer() override;
  event_timer(const event_timer&) = delete;
  event_timer& operator=(const event_timer&) = delete;

  // Restarts the count-down from the full stored interval.
  void Start() override;
  void Stop() override;
  // Stores |ms| as the interval and restarts the count-down with it.
  void UpdateInterval(uint32_t ms) override;
  void schedule(uint32_t ms) override;
  void cancel() override;

 private:
  static void timer_callback(int fd, short events, void* arg);

  // Shared so that a callback that destroys its timer still runs to its end.
  std::shared_ptr<std::function<void()>> mCallback;
  event* mEvent = nullptr;
  uint32_t mIntervalMs = 0;
};

// One bound, non-blocking UDP socket with its persistent read event; the read callback gets the
// descriptor each time the socket is readable. Without an event the socket is not bound.
class event_udp {
 public:
  // Opens a UDP socket of |family|, binds it to |address| (any address of the family when the
  // text is no valid address) at |port|, making at most |tries| attempts with the port counted
  // up after each failure, and on success writes the bound address and port back into |address|
  // and |port| and starts reading with |callback|.
  event_udp(std::function<void(int fd)> callback, event_base* base, int family, std::string& address,
            uint16_t& port, int tries);
  event_udp(event_udp&& other) noexcept;
  event_udp& operator=(event_udp&&) = delete;
  event_udp(const event_udp&) = delete;
  event_udp& operator=(const event_udp&) = delete;
  // Frees the read event and closes the socket.
  ~event_udp();

  // Whether the socket was bound and is being read.
  bool hasEvent() const { return mEvent != nullptr; }
  // The bound socket's descriptor, -1 without a read event.
  int fd() const;

 private:
  friend class test::XQEventEnginePeer;
  static void event_udp_callback(int fd, short events, void* arg);

  std::function<void(int fd)> mCallback;
  event* mEvent = nullptr;
};

// What a TCP connection of the engine reports to its client (XQTcpClientImpl).
class tcp_listener {
 public:
  virtual ~tcp_listener() = default;
  // Bytes wait in |bev|'s input.
  virtual void on_read(bufferevent* bev) = 0;
  // |bev|'s output has drained.
  virtual void on_write(bufferevent* bev) = 0;
  // |events| (BEV_EVENT_* flags) happened on |bev|.
  virtual void on_event(bufferevent* bev, short events) = 0;
};

// How a connection attempt of the engine ends for its client.
class connect_listener {
 public:
  virtual ~connect_listener() = default;
  // The attempt on |bev| ended with |events|: connected with BEV_EVENT_CONNECTED, failed otherwise.
  virtual void on_connect(bufferevent* bev, short events) = 0;
};

class XQEventEngine : public protocol::XQEventEngineInterface {
 public:
  // The send result of a write that did not happen.
  static constexpr int kSendFailed = -14;

  // Makes the event base (locking on POSIX threads, precise timers); no task queue yet.
  XQEventEngine();
  // Frees the event base, which must no longer run, then drops any task still queued.
  ~XQEventEngine() override;
  XQEventEngine(const XQEventEngine&) = delete;
  XQEventEngine& operator=(const XQEventEngine&) = delete;

  // Starts taking tasks: makes the task queue (a previous one is dropped with its tasks) and the
  // wake-up event that keeps the loop alive. Tasks posted before run() wait for it.
  void registerTaskQueue();
  // Stops taking tasks: drops the queued ones unrun and removes the wake-up event. Also safe
  // while the loop thread runs a task; it then finishes that task and runs no further one.
  void unregisterTaskQueue();
  // Queues |task| for the loop thread from any thread. Without a task queue |task| is destroyed
  // unrun at once, so that a caller waiting on something the task holds (a promise) is released
  // rather than left waiting; with one it waits for the loop, also while the loop is stopped.
  void addTask(std::function<void()>&& task) override;

  // Runs the loop on the calling thread until it is stopped; tasks still queued when it ends stay
  // queued until the queue is unregistered or the loop runs again.
  void run();
  // Ends the loop after |delay| (null: once the callbacks of the current iteration have run).
  void stop(const timeval* delay);
  // Ends the loop after the callback running now.
  void break_loop();

  // A new timer on the loop, already armed; |intervalMs| is narrowed to 32 bits. The caller owns it.
  std::unique_ptr<event_timer> create_timer(std::function<void()> callback, uint64_t intervalMs, bool repeat);

  // Starts a TCP connection to the IP address |host| at |port| for |listener|, which must also be
  // a connect_listener. Returns the connection's bufferevent; when the attempt fails at once the
  // listener's on_connect gets BEV_EVENT_ERROR, the bufferevent is freed and null is returned.
  // A later outcome arrives through on_event. After on_event or on_connect with BEV_EVENT_EOF or
  // BEV_EVENT_ERROR the engine frees the bufferevent itself.
  virtual bufferevent* tcp_connect(const std::string& host, uint16_t port, tcp_listener* listener);
  // Points |bev|'s callbacks at |listener| and enables reading and writing.
  void set_tcp_listener(bufferevent* bev, tcp_listener* listener);
  // Queues |length| bytes of |data| on |bev|: |length| when taken, kSendFailed otherwise.
  virtual int send_buffer(bufferevent* bev, const char* data, size_t length);
  // Frees |bev| (closing its socket); null does nothing.
  void disconnect(bufferevent* bev);

  // Binds a UDP socket as event_udp does (the caller owns the result, bound or not).
  std::unique_ptr<event_udp> udp_bind(std::function<void(int fd)> callback, int family, std::string& address,
                                      uint16_t& port, int tries);
  // Sends one datagram of |length| bytes of |data| from |fd| to |to|: |length| when the system
  // took it, kSendFailed otherwise (errno then tells why).
  int sendto(int fd, const quaro::commons::ip::sockaddr_t& to, const char* data, size_t length);

  static void tcp_read_callback(bufferevent* bev, void* listener);
  static void tcp_write_callback(bufferevent* bev, void* listener);
  static void tcp_event_callback(bufferevent* bev, short events, void* listener);
  static void connect_callback(bufferevent* bev, short events, void* listener);
  // Runs the queued tasks (the wake-up event's callback; |arg| is the engine).
  static void event_callback(int fd, short events, void* arg);

 private:
  // Moves the queued tasks out of the queue so that the caller destroys them unlocked.
  std::deque<std::function<void()>> takeQueuedTasksLocked();

  event_base* mBase = nullptr;

  // Guards the queue and the wake-up event against posting threads, the loop thread's drain and
  // shutdown.
  std::mutex mQueueLock;
  std::unique_ptr<event_taskQueue> mTaskQueue;
  event* mWakeEvent = nullptr;
};

}  // namespace tenvik

/*
 * Runs a libevent loop on its own thread and builds timers, TCP clients and UDP sockets on it.
 * Work enters through Post, which queues a task under a lock and activates a wake event; OnWake
 * then runs the queue on the loop thread. The timers and sockets hold the raw event_base and keep
 * their state without locks, so they belong to the loop thread and must be gone before the
 * delegate frees the base. Their callbacks may destroy them, so the handlers call copies of the
 * callables. The log part collects lines under a mutex and lets a test wait for one.
 */
#include "tests/support/LibeventTransportDelegate.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>

#include "transport/commons/ip.h"

namespace xq::test {

using quaro::commons::ip::sockaddr_t;
using namespace quaro::transport;

namespace {

// Splits milliseconds into whole seconds and the rest in microseconds, since tv_usec must stay
// below one million: 1500 becomes 1 s and 500000 us.
timeval ToTimeval(uint32_t ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
  return tv;
}

// A loop timer; destroying it, also from inside its own callable, stops it.
class LibeventTimer : public TimerInterface {
 public:
  LibeventTimer(event_base* base, std::function<void()> fn, uint32_t interval_ms, bool repeat)
      : fn_(std::move(fn)), interval_ms_(interval_ms) {
    // There is no descriptor (-1), so only the timeout fires the event. EV_PERSIST makes libevent
    // arm it again after each firing; without it the timer fires once and needs another Start.
    event_ = event_new(base, -1, repeat ? EV_PERSIST : 0, &LibeventTimer::OnFire, this);
    Start();
  }
  ~LibeventTimer() override {
    *alive_ = false;
    // event_free also removes a pending event, so OnFire cannot be called later with a dangling
    // pointer.
    event_free(event_);
  }
  // Adding an event that is already pending moves its deadline, so a second Start begins the
  // interval anew and does not make the timer fire twice.
  void Start() override {
    const timeval tv = ToTimeval(interval_ms_);
    event_add(event_, &tv);
  }
  void Stop() override { event_del(event_); }
  // The new interval counts in full from this call, whatever had already elapsed, and a stopped
  // timer is running again afterwards.
  void UpdateInterval(uint32_t ms) override {
    interval_ms_ = ms;
    Stop();
    Start();
  }

 private:
  static void OnFire(evutil_socket_t, short, void* arg) {
    auto* self = static_cast<LibeventTimer*>(arg);
    // The callable may destroy this timer: it runs from copies.
    auto fn = self->fn_;
    auto alive = self->alive_;
    // Nothing may touch self after this call, as the timer may be gone by then.
    fn();
    (void)alive;
  }

  std::function<void()> fn_;
  uint32_t interval_ms_;
  event* event_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// A TCP client over a bufferevent. Every callback may delete the client: after each one the
// client checks its alive token before touching itself again.
class LibeventTcpClient : public TcpClientInterface {
 public:
  // The write limit is a pointer to a value owned by the delegate and read at each send, so a
  // change applies to clients that already exist. The pointer must stay valid as long as the
  // client does.
  LibeventTcpClient(event_base* base, std::string host, uint16_t port, TcpClientCallback callback,
                    const size_t* write_limit)
      : base_(base), host_(std::move(host)), port_(port), callback_(std::move(callback)), write_limit_(write_limit) {}

  ~LibeventTcpClient() override {
    *alive_ = false;
    Close();
  }

  // Returns false only if an attempt or a connection already exists. Any other failure still
  // returns true and arrives later through on_connected with false, so the caller is not called
  // back from inside connect by FailLater.
  bool connect() override {
    if (bev_ != nullptr || connected_) return false;
    const sockaddr_t address = quaro::commons::ip::to_address(host_, port_);
    const size_t length = quaro::commons::ip::length_from_address(address);
    // The bufferevent gets no descriptor and creates its socket when it connects;
    // BEV_OPT_CLOSE_ON_FREE makes Close shut that socket along with it.
    bev_ = bufferevent_socket_new(base_, -1, BEV_OPT_CLOSE_ON_FREE);
    bufferevent_setcb(bev_, &OnRead, &OnWrite, &OnEvent, this);
    bufferevent_enable(bev_, EV_READ | EV_WRITE);
    // Set before the attempt starts, because OnEvent and OnTimeout use this flag to tell a failed
    // connect from the loss of an established connection.
    connecting_ = true;
    ArmTimeout();
    if (length == 0 || bufferevent_socket_connect(bev_, &address.sa, static_cast<int>(length)) != 0) {
      // Reported from the loop, as a late failure would be.
      FailLater();
    }
    return true;
  }

  void set_timeout(uint32_t ms) override {
    timeout_ms_ = ms;
    if (connecting_) ArmTimeout();
  }
  bool is_connected() override { return connected_; }

  // Returns 0 once the bytes are queued, which does not mean they were sent. A full queue gives -1
  // with write_not_ready_ set, and a missing connection gives -14 with it clear, so
  // has_error_write_not_ready describes the latest call only.
  long send_buffer(const char* data, size_t length) override {
    write_not_ready_ = false;
    if (!connected_ || bev_ == nullptr) return -14;
    // The limit is compared with what is queued before this write, so one write may pass it: with
    // a limit of 1000 and 999 bytes queued, 500 more are accepted (1499), and the next send is
    // refused until the queue shrinks.
    if (evbuffer_get_length(bufferevent_get_output(bev_)) >= *write_limit_) {
      write_not_ready_ = true;
      waiting_to_write_ = true;
      return -1;
    }
    return bufferevent_write(bev_, data, length) == 0 ? 0 : -14;
  }

  // Closes without a report; the transport library never asks a client to delete itself.
  void disconnect(bool) override { Close(); }
  void set_port_allocator(std::shared_ptr<PortAllocatorInterface>) override {}
  void mark_as_cellular() override {}
  bool has_error_write_not_ready() override { return write_not_ready_; }

 private:
  // Drops any unsent output and calls no callback. Clearing the pointers and both flags makes a
  // second Close harmless and lets connect start again on the same object.
  void Close() {
    connected_ = false;
    connecting_ = false;
    if (timer_ != nullptr) timer_ = (event_free(timer_), nullptr);
    if (bev_ != nullptr) bev_ = (bufferevent_free(bev_), nullptr);
  }

  // A timeout of 0 arms nothing, which leaves the attempt to end by libevent's own events. The
  // timer is created once and reused; adding it again moves the deadline.
  void ArmTimeout() {
    if (timeout_ms_ == 0) return;
    if (timer_ == nullptr) timer_ = evtimer_new(base_, &OnTimeout, this);
    const timeval tv = ToTimeval(timeout_ms_);
    evtimer_add(timer_, &tv);
  }

  // Shares the timer with the connect timeout and moves it to a zero delay, so OnTimeout reports
  // the failure from the loop instead of from within connect.
  void FailLater() {
    if (timer_ == nullptr) timer_ = evtimer_new(base_, &OnTimeout, this);
    const timeval tv{};
    evtimer_add(timer_, &tv);
  }

  // Closes first, so the callback finds a client that is not connected and may call connect again
  // or delete it. The callable is copied because deleting the client destroys callback_.
  void ConnectFailed() {
    Close();
    auto fn = callback_.on_connected;
    if (fn) fn(this, false);
  }

  template <typename Fn>
  void Call(const Fn& fn) {
    // The argument refers to a member of the client, so without the copy a callback that deletes
    // the client would destroy the function while it runs.
    auto copy = fn;
    if (copy) copy(this);
  }

  static void OnTimeout(evutil_socket_t, short, void* arg) {
    auto* self = static_cast<LibeventTcpClient*>(arg);
    if (self->connecting_) self->ConnectFailed();
  }

  static void OnEvent(bufferevent*, short what, void* arg) {
    auto* self = static_cast<LibeventTcpClient*>(arg);
    if (what & BEV_EVENT_CONNECTED) {
      self->connecting_ = false;
      self->connected_ = true;
      // The deadline covers the connect only, so it is removed once the connection stands.
      if (self->timer_ != nullptr) evtimer_del(self->timer_);
      auto fn = self->callback_.on_connected;
      if (fn) fn(self, true);
      return;
    }
    // Other event flags, such as a bare timeout, do not end the connection.
    if (!(what & (BEV_EVENT_ERROR | BEV_EVENT_EOF))) return;
    if (self->connecting_) {
      self->ConnectFailed();
      return;
    }
    // By the time on_socket_error runs the client is already closed, so that callback may connect
    // again.
    self->Close();
    self->Call(self->callback_.on_socket_error);
  }

  static void OnRead(bufferevent* bev, void* arg) {
    auto* self = static_cast<LibeventTcpClient*>(arg);
    auto alive = self->alive_;
    auto fn = self->callback_.on_data;
    evbuffer* input = bufferevent_get_input(bev);
    char chunk[4096];
    // Each callback may delete the client, disconnect it or start a new connection. The input
    // buffer belongs to the old bufferevent, so reading goes on only while the client lives and
    // still uses that one. With 10000 bytes waiting, the callback gets 4096, 4096 and 1808.
    while (*alive && self->bev_ == bev) {
      const int n = evbuffer_remove(input, chunk, sizeof(chunk));
      if (n <= 0) break;
      if (fn) fn(self, chunk, static_cast<size_t>(n));
    }
  }

  // Libevent calls this whenever the output has drained to its low watermark, by default when it
  // is empty. It is passed on only after a refused send, so ordinary writes cause no
  // on_ready_to_write.
  static void OnWrite(bufferevent*, void* arg) {
    auto* self = static_cast<LibeventTcpClient*>(arg);
    if (!self->waiting_to_write_) return;
    // Cleared before the callback, so that a send refused inside it can set the flag again and get
    // its own notice.
    self->waiting_to_write_ = false;
    self->Call(self->callback_.on_ready_to_write);
  }

  event_base* base_;
  std::string host_;
  uint16_t port_;
  TcpClientCallback callback_;
  const size_t* write_limit_;
  bufferevent* bev_ = nullptr;
  event* timer_ = nullptr;
  uint32_t timeout_ms_ = 0;
  bool connecting_ = false;
  bool connected_ = false;
  bool write_not_ready_ = false;
  bool waiting_to_write_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// A UDP socket read on the loop. Only real receive errors are reported and stop reading; a
// drained socket (EAGAIN) just waits for the next datagram.
class LibeventUdpServer : public UdpServerInterface {
 public:
  LibeventUdpServer(event_base* base, UdpServerCallback callback) : base_(base), callback_(std::move(callback)) {}
  ~LibeventUdpServer() override {
    *alive_ = false;
    if (event_ != nullptr) event_free(event_);
    if (fd_ >= 0) ::close(fd_);
  }

  // The socket exists only after a successful bind, so the option cannot be set earlier and the
  // call returns -1.
  int set_socket_ip_tos(bool on) override {
    if (fd_ < 0) return -1;
    const int tos = on ? 0xb8 : 0;
    return setsockopt(fd_, IPPROTO_IP, IP_TOS, &tos, sizeof(tos));
  }
  std::string local_ip() override {
    const sockaddr_t address = Local();
    // The unspecified address is no specific local ip.
    const std::string text = quaro::commons::ip::address_to_ip(address);
    return text == "0.0.0.0" || text == "::" ? std::string() : text;
  }
  uint16_t local_port() override { return quaro::commons::ip::address_to_port(Local()); }
  bool bind(int family) override { return bind(family, std::string()); }
  bool bind(int family, const std::string& ip) override {
    if (fd_ >= 0) return false;
    sockaddr_t address{};
    if (ip.empty()) {
      size_t length = 0;
      address = quaro::commons::ip::initialize_address(family, length);
    } else {
      address = quaro::commons::ip::to_address(ip, 0);
      // An address of another family than the requested one is refused, because the socket below
      // is created with the requested family.
      if (address.sa.sa_family != family) return false;
    }
    const size_t length = quaro::commons::ip::length_from_address(address);
    if (length == 0) return false;
    // Must be non-blocking: OnReadable reads until the kernel reports EAGAIN, and a blocking
    // socket would halt the whole loop at that point.
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::bind(fd, &address.sa, static_cast<socklen_t>(length)) != 0) {
      ::close(fd);
      return false;
    }
    // Stored only once the bind has succeeded, so a failed attempt leaves the object unbound and
    // bind can be tried again.
    fd_ = fd;
    event_ = event_new(base_, fd_, EV_READ | EV_PERSIST, &OnReadable, this);
    event_add(event_, nullptr);
    return true;
  }
  bool binded() override { return fd_ >= 0; }
  bool bind_device(const std::string&, int) override { return false; }
  // Returns 0 or the negated errno. The receive size is set first, so it may already have changed
  // when the send size fails.
  int set_socket_buffer_size(size_t size) override {
    if (fd_ < 0) return -1;
    const int value = static_cast<int>(size);
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &value, sizeof(value)) != 0 ||
        setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &value, sizeof(value)) != 0) {
      return -errno;
    }
    return 0;
  }
  void set_proxy_server(std::shared_ptr<Sock5ClientInterface>) override {}
  int get_socket_fd() override { return fd_; }
  // Sends at once and queues nothing: a full socket buffer counts as a failure (-1) like any
  // other, and the datagram is lost unless the caller sends it again.
  int send_buffer(const std::string& ip, uint16_t port, const char* data, size_t length) override {
    if (fd_ < 0) return -14;
    const sockaddr_t to = quaro::commons::ip::to_address(ip, port);
    const size_t to_length = quaro::commons::ip::length_from_address(to);
    if (to_length == 0) return -1;
    const ssize_t sent = ::sendto(fd_, data, length, 0, &to.sa, static_cast<socklen_t>(to_length));
    return sent == static_cast<ssize_t>(length) ? 0 : -1;
  }
  void set_port_allocator(std::shared_ptr<PortAllocatorInterface>) override {}
  void mark_as_cellular() override {}

 private:
  // Asks the kernel each time, which is how a port it picked at bind becomes known. Without a
  // socket, or on failure, the result is a zeroed address.
  sockaddr_t Local() const {
    sockaddr_t address{};
    socklen_t length = sizeof(address);
    if (fd_ < 0 || getsockname(fd_, &address.sa, &length) != 0) return sockaddr_t{};
    return address;
  }

  static void OnReadable(evutil_socket_t, short, void* arg) {
    auto* self = static_cast<LibeventUdpServer*>(arg);
    auto alive = self->alive_;
    auto on_datagram = self->callback_.on_datagram;
    auto on_error = self->callback_.on_error;
    // Larger than the biggest UDP payload (65507 bytes over IPv4), so a datagram is not cut off.
    char buffer[65536];
    // Drains the socket in one wakeup. The token is checked before each read because on_datagram
    // may have destroyed the server, and fd_ with it.
    while (*alive) {
      sockaddr_t from{};
      socklen_t from_length = sizeof(from);
      const ssize_t n = ::recvfrom(self->fd_, buffer, sizeof(buffer), 0, &from.sa, &from_length);
      // Zero is a valid result, an empty datagram, and is delivered too; for UDP it does not mean
      // end of stream.
      if (n >= 0) {
        if (on_datagram) on_datagram(self, from, buffer, static_cast<size_t>(n));
        continue;
      }
      // Saved at once, since later calls may overwrite errno.
      const int error = errno;
      if (error == EINTR) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) return;
      // Stops reading before the report, because on_error may destroy the server and self must not
      // be used after it.
      event_del(self->event_);
      if (on_error) on_error(self, error);
      return;
    }
  }

  event_base* base_;
  UdpServerCallback callback_;
  int fd_ = -1;
  event* event_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

// Affects later writes only; lines already collected stay.
void CapturingTransportLog::SetEnable(bool enable) {
  std::lock_guard<std::mutex> guard(lock_);
  enabled_ = enable;
}

// Formats outside the lock into a fixed buffer, so a longer message is cut to 2047 characters plus
// the terminator. A waiter is also woken while logging is disabled; it just checks the lines
// again.
void CapturingTransportLog::Write(LogLevel, const char* format, ...) {
  char line[2048];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (enabled_) lines_.emplace_back(line);
  }
  written_.notify_all();
}

// Returns a copy made under the lock, so the caller can walk it while other threads go on writing.
std::vector<std::string> CapturingTransportLog::lines() const {
  std::lock_guard<std::mutex> guard(lock_);
  return lines_;
}

bool CapturingTransportLog::Contains(const std::string& text) const {
  std::lock_guard<std::mutex> guard(lock_);
  return ContainsLocked(text);
}

// The lines are checked before the first wait, so text logged earlier returns true at once; after
// the timeout the result is that of a last check. Waiting on the loop thread would hold up the
// very tasks that might write the line.
bool CapturingTransportLog::WaitForLine(const std::string& text, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> guard(lock_);
  return written_.wait_for(guard, timeout, [&] { return ContainsLocked(text); });
}

// The caller must hold lock_, which is not recursive, so calling Contains from here or from the
// wait predicate would deadlock.
bool CapturingTransportLog::ContainsLocked(const std::string& text) const {
  for (const std::string& line : lines_) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

LibeventTransportDelegate::LibeventTransportDelegate() {
  // Libevent locks only bases created after threading was enabled, so this must precede
  // event_base_new. The static runs it once per process, however many delegates are made.
  static const int threads_ready = evthread_use_pthreads();
  (void)threads_ready;
  base_ = event_base_new();
  // This event has no descriptor and is not added to the loop; event_active in Post is what fires
  // it. It exists before the thread starts, so a task can be posted right after construction.
  wake_ = event_new(base_, -1, EV_PERSIST, &LibeventTransportDelegate::OnWake, this);
  // Without EVLOOP_NO_EXIT_ON_EMPTY the loop would return as soon as no event was pending, for
  // example before the first timer or socket is made.
  thread_ = std::thread([this] { event_base_loop(base_, EVLOOP_NO_EXIT_ON_EMPTY); });
}

LibeventTransportDelegate::~LibeventTransportDelegate() {
  // The loop forgets a break asked for before it starts running, so the break is a task of the
  // loop itself: it runs whether or not the loop thread has started yet.
  Post([this] { event_base_loopbreak(base_); });
  // Must not be reached on the loop thread, which cannot join itself. Tasks in the same batch as
  // the break still run; the base is freed only after the thread has ended.
  thread_.join();
  event_free(wake_);
  event_base_free(base_);
}

void LibeventTransportDelegate::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> guard(tasks_lock_);
    tasks_.push_back(std::move(task));
  }
  // Several posts before the loop gets round to it may lead to a single OnWake, which is why that
  // takes the whole queue and not one task.
  event_active(wake_, EV_READ, 0);
}

// The lambda refers to the parameter, so it is valid only until Run returns.
void LibeventTransportDelegate::Run(std::function<void()> task) { Call([&] { task(); }); }

void LibeventTransportDelegate::OnWake(int, short, void* arg) {
  auto* self = static_cast<LibeventTransportDelegate*>(arg);
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard<std::mutex> guard(self->tasks_lock_);
    // Taking the queue out lets tasks run without the lock, so a task may itself call Post. What
    // it posts lands in the now empty queue and runs in a later OnWake, not in this batch.
    tasks.swap(self->tasks_);
  }
  for (auto& task : tasks) task();
}

// The timer is already running when it is returned.
std::unique_ptr<TimerInterface> LibeventTransportDelegate::CreateTimer(std::function<void()>&& fn,
                                                                       uint32_t interval_ms, bool repeat) {
  return std::make_unique<LibeventTimer>(base_, std::move(fn), interval_ms, repeat);
}

std::unique_ptr<UdpServerInterface> LibeventTransportDelegate::CreateUdpServer(UdpServerCallback&& callback) {
  return std::make_unique<LibeventUdpServer>(base_, std::move(callback));
}

// Only creates the client; no socket is opened until connect is called. It gets the address of
// tcp_write_limit_, so it must not outlive this delegate.
std::unique_ptr<TcpClientInterface> LibeventTransportDelegate::CreateTcpClient(const std::string& host, uint16_t port,
                                                                               TcpClientCallback&& callback) {
  return std::make_unique<LibeventTcpClient>(base_, host, port, std::move(callback), &tcp_write_limit_);
}

// errno is kept per thread, so ask on the thread where the call failed and before another call
// changes it.
int LibeventTransportDelegate::GetSocketError() { return errno; }

// A steady clock does not jump when the system time is changed; only differences between two
// values mean something, not the value itself.
uint64_t LibeventTransportDelegate::TickMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace xq::test

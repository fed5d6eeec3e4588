/*
 * Wraps libevent so that one loop thread serves timers, UDP sockets, TCP connections and work
 * posted by other threads. A posted task goes into the queue under the engine's lock and activates
 * a wake-up event, whose callback on the loop thread drains the queue and runs tasks with the lock
 * released. Timers and sockets pass themselves to libevent as raw callback arguments, so their
 * addresses must stay fixed or be registered again. registerTaskQueue comes before run, since its
 * pending event keeps the loop from returning for lack of work. Tasks being dropped are destroyed
 * outside the engine's lock, because their captures may post again.
 */
#include "src/runtime/XQEventEngine.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "foundation/XQLog.h"

namespace tenvik {

namespace {

// Splits milliseconds into the seconds and microseconds libevent expects: 1500 gives tv_sec 1 and
// tv_usec 500000, so tv_usec stays below one million.
timeval toTimeval(uint32_t ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
  return tv;
}

// The engine frees a connection's bufferevent once its last event (end of stream or error) has
// been handed to the listener.
void freeAfterLastEvent(bufferevent* bev, short events, const char* where) {
  // A lone BEV_EVENT_CONNECTED leaves the connection open. A listener must not free the
  // bufferevent itself while handling an end of stream or an error, or it would be freed twice
  // here.
  if ((events & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) == 0 || bev == nullptr) return;
  XQLog::getInstance(0)->getLogStream() << where << ":bufferevent_free " << static_cast<const void*>(bev);
  bufferevent_free(bev);
}

}  // namespace

// ---- event_taskQueue ----------------------------------------------------------------------------

void event_taskQueue::addTask(std::function<void()>&& task) {
  std::lock_guard<std::mutex> guard(mLock);
  mTasks.push_back(std::move(task));
}

// Testing for empty and removing happen under one lock, so two callers cannot take the same task.
bool event_taskQueue::frontTask(std::function<void()>& task) {
  std::lock_guard<std::mutex> guard(mLock);
  if (mTasks.empty()) return false;
  task = std::move(mTasks.front());
  mTasks.pop_front();
  return true;
}

void event_taskQueue::clearTask() {
  // Declared before the locked block so that the tasks are destroyed after the mutex is released;
  // a capture whose destructor calls addTask would otherwise lock the same mutex again.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> guard(mLock);
    dropped.swap(mTasks);
  }
}

// ---- event_timer --------------------------------------------------------------------------------

event_timer::event_timer(std::function<void()> callback, event_base* base, uint32_t intervalMs, bool repeat)
    : mCallback(std::make_shared<std::function<void()>>(std::move(callback))), mIntervalMs(intervalMs) {
  // The event has no descriptor, so its timeout is what fires it; EV_PERSIST makes libevent arm it
  // again after each firing, without it the timer fires once per schedule.
  const short events = repeat ? static_cast<short>(EV_READ | EV_PERSIST) : static_cast<short>(EV_READ);
  mEvent = event_new(base, -1, events, &event_timer::timer_callback, this);
  schedule(mIntervalMs);
}

// Called from a thread other than the loop's, event_del waits for a running callback to finish, so
// that thread must not hold a lock the callback needs.
event_timer::~event_timer() {
  if (mEvent != nullptr) {
    event_del(mEvent);
    event_free(mEvent);
  }
}

void event_timer::Start() { schedule(mIntervalMs); }

void event_timer::Stop() { cancel(); }

void event_timer::UpdateInterval(uint32_t ms) {
  mIntervalMs = ms;
  Stop();
  Start();
}

// Adding a pending event replaces its timeout instead of adding a second one. The stored interval
// is untouched: after schedule(50) a repeating timer created with 1000 repeats every 50 ms until
// Start puts it back to 1000.
void event_timer::schedule(uint32_t ms) {
  if (mEvent == nullptr) return;
  const timeval tv = toTimeval(ms);
  event_add(mEvent, &tv);
}

void event_timer::cancel() {
  if (mEvent != nullptr) event_del(mEvent);
}

void event_timer::timer_callback(int, short, void* arg) {
  auto* self = static_cast<event_timer*>(arg);
  // Holds a reference to the function while it runs, since the callback may delete |self|; nothing
  // after the call may touch |self|.
  const std::shared_ptr<std::function<void()>> callback = self->mCallback;
  if (*callback) (*callback)();
}

// ---- event_udp ----------------------------------------------------------------------------------

event_udp::event_udp(std::function<void(int fd)> callback, event_base* base, int family, std::string& address,
                     uint16_t& port, int tries)
    : mCallback(std::move(callback)) {
  namespace ip = quaro::commons::ip;
  size_t length = 0;
  ip::sockaddr_t local = ip::initialize_address(family, length);
  if (quaro::commons::ipv6::is_valid(address)) {
    local.sin6 = quaro::commons::ipv6::to_address(address, port);
  } else if (quaro::commons::ipv4_2::is_valid(address)) {
    local.sin = quaro::commons::ipv4_2::to_address(address, port);
  }
  // From here on a failure just leaves mEvent null; callers find out through hasEvent, as no
  // exception or error code is given.
  const int fd = ::socket(family, SOCK_DGRAM, IPPROTO_UDP);
  if (fd < 0) return;
  evutil_make_socket_nonblocking(fd);
#ifdef SO_NOSIGPIPE
  // Where this option exists, it turns a write to a broken socket into an error instead of a
  // SIGPIPE that would end the process.
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof(on));
#endif
  bool bound = false;
  // |port| is the caller's variable and counts up directly: from 5000 with three tries, 5000, 5001
  // and 5002 are attempted, and if all fail the caller is left with 5003. With |tries| at zero or
  // below nothing is bound.
  for (int attempt = 0; attempt < tries && !bound; ++attempt) {
    if (family == AF_INET) local.sin.sin_port = htons(port);
    if (family == AF_INET6) local.sin6.sin6_port = htons(port);
    // A length of zero counts as a failed attempt without calling bind.
    const size_t addressLength = ip::length_from_address(local);
    bound = addressLength != 0 && ::bind(fd, &local.sa, static_cast<socklen_t>(addressLength)) == 0;
    if (!bound) ++port;
  }
  if (!bound) {
    ::close(fd);
    return;
  }
  ip::sockaddr_t boundAddress{};
  socklen_t boundLength = sizeof(boundAddress);
  // Asks the system for the real endpoint, because a bind to port 0 lets it choose the port. If
  // the query fails, |address| and |port| keep the values used for the bind.
  if (getsockname(fd, &boundAddress.sa, &boundLength) == 0) {
    address = ip::address_to_ip(boundAddress);
    port = ip::address_to_port(boundAddress);
  }
  // The event is level-triggered, so datagrams the callback leaves unread make it run again on the
  // next pass of the loop.
  mEvent = event_new(base, fd, EV_READ | EV_PERSIST, &event_udp::event_udp_callback, this);
  if (mEvent == nullptr) {
    ::close(fd);
    return;
  }
  event_add(mEvent, nullptr);
}

event_udp::event_udp(event_udp&& other) noexcept
    : mCallback(std::move(other.mCallback)), mEvent(std::exchange(other.mEvent, nullptr)) {
  // The event's callback argument is the object that owns it.
  if (mEvent != nullptr) {
    // event_assign must not touch a pending event, so it is removed first, pointed at this object
    // and then added again. |other| now has no event, and its destructor therefore closes nothing.
    event_del(mEvent);
    event_assign(mEvent, event_get_base(mEvent), event_get_fd(mEvent), EV_READ | EV_PERSIST,
                 &event_udp::event_udp_callback, this);
    event_add(mEvent, nullptr);
  }
}

event_udp::~event_udp() {
  if (mEvent == nullptr) return;
  // The descriptor is read while the event still exists and closed after the event is gone, so the
  // loop never watches a closed or reused descriptor.
  const int descriptor = event_get_fd(mEvent);
  event_free(mEvent);
  if (descriptor != -1) ::close(descriptor);
}

int event_udp::fd() const { return mEvent != nullptr ? event_get_fd(mEvent) : -1; }

void event_udp::event_udp_callback(int fd, short events, void* arg) {
  if (events != EV_READ) return;
  // The callback may destroy this socket: it runs from a copy.
  const std::function<void(int)> callback = static_cast<event_udp*>(arg)->mCallback;
  if (callback) callback(fd);
}

// ---- XQEventEngine ------------------------------------------------------------------------------

XQEventEngine::XQEventEngine() {
  // Locking must be enabled before an event base is made, or that base would have no locks and
  // other threads could not wake it. The static makes this happen once per process.
  static const int pthreadLocking = evthread_use_pthreads();
  (void)pthreadLocking;
  event_config* config = event_config_new();
  // On failure mBase stays null, and registerTaskQueue, run, stop and break_loop then do nothing.
  if (config == nullptr) return;
  event_config_set_flag(config, EVENT_BASE_FLAG_PRECISE_TIMER);
  mBase = event_base_new_with_config(config);
  event_config_free(config);
}

XQEventEngine::~XQEventEngine() {
  // Outlives the locked block below: a task destroyed under mQueueLock whose captures call addTask
  // would deadlock. Once the queue is reset, such a late post is refused.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> guard(mQueueLock);
    dropped = takeQueuedTasksLocked();
    if (mWakeEvent != nullptr) {
      event_free(mWakeEvent);
      mWakeEvent = nullptr;
    }
    mTaskQueue.reset();
  }
  // Tasks may hold loop objects (timers, sockets): they go while the base still exists.
  dropped.clear();
  if (mBase != nullptr) event_base_free(mBase);
}

// The caller must hold mQueueLock and should let the result die after releasing it. The order of
// the tasks is kept.
std::deque<std::function<void()>> XQEventEngine::takeQueuedTasksLocked() {
  std::deque<std::function<void()>> tasks;
  if (!mTaskQueue) return tasks;
  std::function<void()> task;
  while (mTaskQueue->frontTask(task)) tasks.push_back(std::move(task));
  return tasks;
}

void XQEventEngine::registerTaskQueue() {
  if (mBase == nullptr) return;
  // No descriptor: the event only ever fires when addTask activates it.
  event* wake = event_new(mBase, -3, EV_READ | EV_PERSIST, &XQEventEngine::event_callback, this);
  // The new event is made before anything is replaced, so a failure here leaves the previous queue
  // and its event working.
  if (wake == nullptr) return;
  std::deque<std::function<void()>> dropped;
  event* previous = nullptr;
  {
    std::lock_guard<std::mutex> guard(mQueueLock);
    dropped = takeQueuedTasksLocked();
    mTaskQueue = std::make_unique<event_taskQueue>();
    previous = std::exchange(mWakeEvent, wake);
  }
  // Freed outside mQueueLock: freeing may wait for a drain running on the loop thread, and that
  // drain needs the same lock to fetch its next task.
  if (previous != nullptr) event_free(previous);
  // Added without a timeout, the event stays pending, so the loop has something to wait for even
  // when there are no timers or sockets.
  event_add(wake, nullptr);
}

void XQEventEngine::unregisterTaskQueue() {
  std::deque<std::function<void()>> dropped;
  event* wake = nullptr;
  {
    std::lock_guard<std::mutex> guard(mQueueLock);
    // A second call finds no event and returns, so unregistering twice does no harm.
    if (mWakeEvent == nullptr) return;
    dropped = takeQueuedTasksLocked();
    mTaskQueue.reset();
    // Taken out under the lock, so that no addTask can activate the event once it is about to be
    // freed.
    wake = std::exchange(mWakeEvent, nullptr);
  }
  // From another thread this waits until a drain in progress has finished its current task.
  event_del(wake);
  event_free(wake);
}

void XQEventEngine::addTask(std::function<void()>&& task) {
  std::function<void()> refused;
  {
    std::lock_guard<std::mutex> guard(mQueueLock);
    if (mTaskQueue && mWakeEvent != nullptr) {
      mTaskQueue->addTask(std::move(task));
      // Activated under the lock, so the event cannot be freed in between. Several posts may merge
      // into one activation: three tasks can lead to a single callback, which is why
      // event_callback drains until the queue is empty.
      event_active(mWakeEvent, EV_READ, 0);
      return;
    }
    refused = std::move(task);
  }
  // |refused| is destroyed here, outside the lock: its captures may post or wait themselves.
}

void XQEventEngine::run() {
  if (mBase == nullptr) return;
  XQLog::getInstance(0)->getLogStream() << "event_base_loop";
  event_base_loop(mBase, 0);
}

// Called while no loop runs, this still takes effect: the next run ends after its first round of
// callbacks when |delay| is null.
void XQEventEngine::stop(const timeval* delay) {
  if (mBase != nullptr) event_base_loopexit(mBase, delay);
}

// Unlike stop, this has no effect on a later run when no loop is running, and callbacks already
// active in the current pass may be left for the next one.
void XQEventEngine::break_loop() {
  if (mBase != nullptr) event_base_loopbreak(mBase);
}

std::unique_ptr<event_timer> XQEventEngine::create_timer(std::function<void()> callback, uint64_t intervalMs,
                                                         bool repeat) {
  // The narrowing keeps the low 32 bits, so an interval of 4294967297 ms becomes 1 ms; callers
  // must stay below about 49.7 days.
  return std::make_unique<event_timer>(std::move(callback), mBase, static_cast<uint32_t>(intervalMs), repeat);
}

bufferevent* XQEventEngine::tcp_connect(const std::string& host, uint16_t port, tcp_listener* listener) {
  // There is no socket yet; bufferevent_socket_connect makes it, and BEV_OPT_CLOSE_ON_FREE ties
  // its closing to bufferevent_free. If this allocation fails, null is returned without a call to
  // the listener.
  bufferevent* bev = bufferevent_socket_new(mBase, -1, BEV_OPT_CLOSE_ON_FREE);
  XQLog::getInstance(0)->getLogStream() << "create tcp_connect " << static_cast<const void*>(bev);
  if (bev == nullptr) return nullptr;
  bufferevent_setcb(bev, &XQEventEngine::tcp_read_callback, &XQEventEngine::tcp_write_callback,
                    &XQEventEngine::tcp_event_callback, listener);
  bufferevent_enable(bev, EV_READ | EV_WRITE);
  const quaro::commons::ip::sockaddr_t address = quaro::commons::ip::to_address(host, port);
  const size_t length = quaro::commons::ip::length_from_address(address);
  if (bufferevent_socket_connect(bev, &address.sa, static_cast<int>(length)) < 0) {
    // connect_callback casts its void pointer straight back to connect_listener, so it must be
    // given that very base pointer; the tcp_listener pointer of the same object can have a
    // different address. A listener without that base gets no call, and the bufferevent is just
    // freed.
    auto* connectSide = dynamic_cast<connect_listener*>(listener);
    if (connectSide != nullptr) {
      connect_callback(bev, BEV_EVENT_ERROR, connectSide);
    } else {
      freeAfterLastEvent(bev, BEV_EVENT_ERROR, "connect_callback");
    }
    return nullptr;
  }
  XQLog::getInstance(0)->getLogStream() << "tcp_connect"
                                        << "  end";
  // The connection may still be in progress here; success is reported later to on_event as
  // BEV_EVENT_CONNECTED.
  return bev;
}

// |listener| must not be null and must outlive the connection or be replaced first, because the
// callbacks use it unchecked.
void XQEventEngine::set_tcp_listener(bufferevent* bev, tcp_listener* listener) {
  if (bev == nullptr) return;
  bufferevent_setcb(bev, &XQEventEngine::tcp_read_callback, &XQEventEngine::tcp_write_callback,
                    &XQEventEngine::tcp_event_callback, listener);
  bufferevent_enable(bev, EV_READ | EV_WRITE);
}

int XQEventEngine::send_buffer(bufferevent* bev, const char* data, size_t length) {
  if (bev == nullptr) return kSendFailed;
  // bufferevent_write copies the bytes into the output buffer, so |data| may be reused at once; a
  // positive result means queued, not yet sent.
  return bufferevent_write(bev, data, length) == 0 ? static_cast<int>(length) : kSendFailed;
}

// Output still waiting in the buffer is discarded, and the listener gets no closing event.
void XQEventEngine::disconnect(bufferevent* bev) {
  if (bev == nullptr) return;
  XQLog::getInstance(0)->getLogStream() << "disconnect"
                                        << ":bufferevent_free " << static_cast<const void*>(bev);
  bufferevent_free(bev);
}

std::unique_ptr<event_udp> XQEventEngine::udp_bind(std::function<void(int fd)> callback, int family,
                                                   std::string& address, uint16_t& port, int tries) {
  return std::make_unique<event_udp>(std::move(callback), mBase, family, address, port, tries);
}

int XQEventEngine::sendto(int fd, const quaro::commons::ip::sockaddr_t& to, const char* data, size_t length) {
  const size_t toLength = quaro::commons::ip::length_from_address(to);
  const ssize_t sent = ::sendto(fd, data, length, 0, &to.sa, static_cast<socklen_t>(toLength));
  // A datagram is taken whole or not at all, so |length| stands for the sent count. On a
  // non-blocking socket a full send buffer also ends in kSendFailed.
  return sent >= 0 ? static_cast<int>(length) : kSendFailed;
}

void XQEventEngine::tcp_read_callback(bufferevent* bev, void* listener) {
  static_cast<tcp_listener*>(listener)->on_read(bev);
}

void XQEventEngine::tcp_write_callback(bufferevent* bev, void* listener) {
  static_cast<tcp_listener*>(listener)->on_write(bev);
}

void XQEventEngine::tcp_event_callback(bufferevent* bev, short events, void* listener) {
  XQLog::getInstance(0)->getLogStream() << "tcp_event_callback" << static_cast<const void*>(bev)
                                        << " event:" << events;
  // The listener runs before the free, so at an end of stream it can still read what is left in
  // the input buffer.
  static_cast<tcp_listener*>(listener)->on_event(bev, events);
  freeAfterLastEvent(bev, events, "tcp_event_callback");
}

void XQEventEngine::connect_callback(bufferevent* bev, short events, void* listener) {
  static_cast<connect_listener*>(listener)->on_connect(bev, events);
  freeAfterLastEvent(bev, events, "connect_callback");
}

void XQEventEngine::event_callback(int, short, void* arg) {
  if (arg == nullptr) return;
  auto* engine = static_cast<XQEventEngine*>(arg);
  for (;;) {
    std::function<void()> task;
    {
      // Looked up again before every task: a task may have unregistered the queue.
      std::lock_guard<std::mutex> guard(engine->mQueueLock);
      // The lock covers just the lookup and the removal. Tasks posted during the drain are picked
      // up by this same loop.
      if (!engine->mTaskQueue || !engine->mTaskQueue->frontTask(task)) return;
    }
    // Runs unlocked so that the task may post or unregister. It must not destroy the engine, whose
    // lock is taken again for the next lookup.
    task();
  }
}

}  // namespace tenvik

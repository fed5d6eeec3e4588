/*
 * Opens a netlink socket for link, address and route events plus an eventfd, and parks one thread
 * in poll() on both. A burst of events is drained first and leads to a single mRead(), whose
 * result goes to mCallback only if it differs from the stored value. The descriptors stay
 * unchanged from a successful start() until stop() has joined the thread, so run() uses them
 * without a lock.
 */
#include "api/platform/QuaroChatNetworkMonitor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace quaro {

QuaroChatNetworkMonitor::QuaroChatNetworkMonitor(Read read, Callback callback)
    : mRead(std::move(read)), mCallback(std::move(callback)) {}

QuaroChatNetworkMonitor::~QuaroChatNetworkMonitor() { stop(); }

bool QuaroChatNetworkMonitor::start() {
  if (mThread.joinable()) return true;
  // Non-blocking, so the drain loop in run() ends with an error from recv() once the queue is
  // empty.
  mSocket = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (mSocket < 0) return false;
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  mWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (mWake < 0 || bind(mSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(mSocket);
    if (mWake >= 0) close(mWake);
    mSocket = mWake = -1;
    return false;
  }
  // Read after bind(), so a change that comes during this read is already queued for the thread.
  // This first value is stored without calling mCallback.
  mValue = mRead();
  mThread = std::thread([this] { run(); });
  return true;
}

void QuaroChatNetworkMonitor::stop() {
  if (mThread.joinable()) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(mWake, &one, sizeof(one));
    // Joined before the descriptors are closed, since run() still polls them.
    mThread.join();
  }
  if (mSocket >= 0) close(mSocket);
  if (mWake >= 0) close(mWake);
  mSocket = mWake = -1;
}

void QuaroChatNetworkMonitor::run() {
  alignas(nlmsghdr) char buffer[16384];
  for (;;) {
    pollfd waits[2] = {{mSocket, POLLIN, 0}, {mWake, POLLIN, 0}};
    if (poll(waits, 2, -1) < 0) continue;
    if (waits[1].revents != 0) return;
    // Drain every message of this burst, then read the value once.
    bool changed = false;
    for (;;) {
      const ssize_t received = recv(mSocket, buffer, sizeof(buffer), 0);
      if (received <= 0) {
        // Events were lost when the socket's buffer overflowed: read the value anyway.
        if (received < 0 && errno == ENOBUFS) changed = true;
        break;
      }
      const size_t length = static_cast<size_t>(received);
      for (size_t offset = 0; offset + sizeof(nlmsghdr) <= length;) {
        const auto* header = reinterpret_cast<const nlmsghdr*>(buffer + offset);
        // A length of 0 would keep offset from moving on, and one beyond the received bytes would
        // lead past the data.
        if (header->nlmsg_len < sizeof(nlmsghdr) || header->nlmsg_len > length - offset) break;
        switch (header->nlmsg_type) {
          case RTM_NEWLINK:
          case RTM_DELLINK:
          case RTM_NEWADDR:
          case RTM_DELADDR:
          case RTM_NEWROUTE:
          case RTM_DELROUTE:
            changed = true;
            break;
          default:
            break;
        }
        offset += NLMSG_ALIGN(header->nlmsg_len);
      }
    }
    if (!changed) continue;
    const uint32_t value = mRead();
    if (mValue.exchange(value) != value && mCallback) mCallback(value);
  }
}

}  // namespace quaro

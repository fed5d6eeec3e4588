#pragma once
// The fan-out of every event the library reports to the host: a list of delegates, each held
// weakly with the dispatch queue it wants to be called on. The reporting object sends an event
// once; each live delegate receives its own call asynchronously on its own queue, in
// registration order per queue. A delegate that has gone away is skipped and its entry dropped.
// The bridges of the managers each own one.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "api/platform/QuaroChatDispatchQueue.h"

namespace quaro {

template <typename Delegate>
class QuaroChatMulticastDelegateEnumerator;

// In C++ every delegate implements every method of its interface (a method it does not override
// does nothing), so "responds to a method" holds for every live delegate; the method queries
// take the method as a member pointer only to say which one is asked for.
template <typename Delegate>
class QuaroChatMulticastDelegate {
 public:
  // One registration: the delegate (weak) and its queue (strong).
  struct Node {
    std::weak_ptr<Delegate> delegate;
    std::shared_ptr<QuaroChatDispatchQueue> delegateQueue;
    // The delegate's address, compared on removal without taking a reference: a reference taken
    // there could be the last one, and the delegate's destructor would then run inside the lock.
    const Delegate* address = nullptr;
  };

  QuaroChatMulticastDelegate() = default;
  ~QuaroChatMulticastDelegate() { removeAllDelegates(); }
  QuaroChatMulticastDelegate(const QuaroChatMulticastDelegate&) = delete;
  QuaroChatMulticastDelegate& operator=(const QuaroChatMulticastDelegate&) = delete;

  // Registers |delegate| to be called on |queue|; nothing when either is null. A delegate
  // registered twice is called twice.
  void addDelegate(const std::shared_ptr<Delegate>& delegate, std::shared_ptr<QuaroChatDispatchQueue> queue) {
    if (!delegate || !queue) return;
    std::lock_guard<std::mutex> lock(mMutex);
    mNodes.push_back(Node{delegate, std::move(queue), delegate.get()});
  }
  // Removes every registration of |delegate| (the object itself) on |queue|, or on any queue
  // when |queue| is null; nothing for a null delegate. Calls already queued still arrive.
  void removeDelegate(const Delegate* delegate, const QuaroChatDispatchQueue* queue = nullptr) {
    if (delegate == nullptr) return;
    std::vector<Node> dropped;  // released after the lock (a queue's last owner joins its thread)
    std::lock_guard<std::mutex> lock(mMutex);
    for (size_t i = mNodes.size(); i-- > 0;) {
      if (mNodes[i].address == delegate && (queue == nullptr || mNodes[i].delegateQueue.get() == queue)) {
        dropped.push_back(std::move(mNodes[i]));
        mNodes.erase(mNodes.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  // Removes every registration.
  void removeAllDelegates() {
    std::vector<Node> dropped;
    std::lock_guard<std::mutex> lock(mMutex);
    dropped.swap(mNodes);
  }
  // The number of registrations, live or not.
  size_t count() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mNodes.size();
  }
  // The number of registrations whose delegate is alive and of class |Kind| (or derived from it).
  template <typename Kind>
  size_t countOfClass() const {
    return countLive(snapshot(), [](const Delegate& delegate) { return isOfClass<Kind>(delegate); });
  }
  // The number of registrations whose delegate is alive and answers |method|.
  template <typename Method>
  size_t countForSelector(Method Delegate::*method) const {
    (void)method;
    return countLive(snapshot(), [](const Delegate&) { return true; });
  }
  // Whether a live delegate answers |method|.
  template <typename Method>
  bool hasDelegateThatRespondsToSelector(Method Delegate::*method) const {
    return countForSelector(method) > 0;
  }
  // A walk over a copy of the registrations as they are now, outside the list's lock.
  QuaroChatMulticastDelegateEnumerator<Delegate> delegateEnumerator() const {
    return QuaroChatMulticastDelegateEnumerator<Delegate>(snapshot());
  }

  template <typename Kind>
  static bool isOfClass(const Delegate& delegate) {
    if constexpr (std::is_base_of_v<Kind, Delegate>) {
      (void)delegate;
      return true;
    } else {
      return dynamic_cast<const Kind*>(&delegate) != nullptr;
    }
  }
  template <typename Predicate>
  static size_t countLive(const std::vector<Node>& nodes, Predicate predicate) {
    size_t count = 0;
    for (const Node& node : nodes) {
      std::shared_ptr<Delegate> delegate = node.delegate.lock();
      if (delegate && predicate(*delegate)) ++count;
    }
    return count;
  }

  // Sends one event: |call| runs once per live registration, asynchronously on its queue, with
  // the delegate held alive until it has run. The caller never waits for a delegate. The calls
  // are queued under the list's lock, so events sent at once from several threads reach every
  // delegate in one order; a queue never runs a task inside the call that hands it over, so no
  // delegate runs here and each may add or remove delegates (or send another event) from inside
  // its call. A queue run by a host's executor is handed its tasks after the lock: the executor
  // is the host's code, which may wait for its own loop or take its own locks, and a delegate on
  // that loop may be changing the registrations meanwhile. Registrations of delegates that have
  // gone away are dropped.
  void invoke(const std::function<void(Delegate&)>& call) {
    if (!call) return;
    // Released after the lock: a dropped node may hold a queue's last owner, and a call a closed
    // queue drops may hold the last reference to its delegate, whose destructor may remove
    // itself from this list.
    std::vector<Node> dropped;
    std::vector<std::shared_ptr<Delegate>> held;
    std::vector<QuaroChatDispatchQueue::Task> handOvers;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      bool sawDead = false;
      for (const Node& node : mNodes) {
        std::shared_ptr<Delegate> delegate = node.delegate.lock();
        if (!delegate) {
          sawDead = true;
          continue;
        }
        held.push_back(delegate);
        QuaroChatDispatchQueue::Task handOver =
            node.delegateQueue->enqueue([delegate = std::move(delegate), call] { call(*delegate); });
        if (handOver) handOvers.push_back(std::move(handOver));
      }
      if (sawDead) {
        std::vector<Node> live;
        for (Node& node : mNodes) (node.delegate.expired() ? dropped : live).push_back(std::move(node));
        mNodes.swap(live);
      }
    }
    for (QuaroChatDispatchQueue::Task& handOver : handOvers) handOver();
  }

 private:
  // The registrations as they are now. The counts look at the delegates outside the lock: a
  // reference taken there may be the last one, and the delegate's destructor may remove itself.
  std::vector<Node> snapshot() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mNodes;
  }

  mutable std::mutex mMutex;
  std::vector<Node> mNodes;
};

// A snapshot of a multicast delegate's registrations, walked in registration order. Every
// registration looked at is passed, taken or not; registrations whose delegate has gone away are
// never taken.
template <typename Delegate>
class QuaroChatMulticastDelegateEnumerator {
 public:
  using Multicast = QuaroChatMulticastDelegate<Delegate>;
  using Node = typename Multicast::Node;

  explicit QuaroChatMulticastDelegateEnumerator(std::vector<Node> nodes) : mNodes(std::move(nodes)) {}

  // The number of registrations in the snapshot, live or not.
  size_t count() const { return mNodes.size(); }
  template <typename Kind>
  size_t countOfClass() const {
    return Multicast::countLive(mNodes, [](const Delegate& delegate) { return Multicast::template isOfClass<Kind>(delegate); });
  }
  template <typename Method>
  size_t countForSelector(Method Delegate::*method) const {
    (void)method;
    return Multicast::countLive(mNodes, [](const Delegate&) { return true; });
  }

  // Takes the next registration whose delegate is alive: fills |delegate| and |delegateQueue|
  // (each only when given) and answers true; false once the snapshot is walked through.
  bool getNextDelegate(std::shared_ptr<Delegate>* delegate, std::shared_ptr<QuaroChatDispatchQueue>* delegateQueue) {
    return next(delegate, delegateQueue, [](const Delegate&) { return true; });
  }
  // The same, taking only delegates of class |Kind| (or derived from it).
  template <typename Kind>
  bool getNextDelegateOfClass(std::shared_ptr<Delegate>* delegate,
                              std::shared_ptr<QuaroChatDispatchQueue>* delegateQueue) {
    return next(delegate, delegateQueue,
                [](const Delegate& candidate) { return Multicast::template isOfClass<Kind>(candidate); });
  }
  // The same, taking only delegates that answer |method|.
  template <typename Method>
  bool getNextDelegateForSelector(std::shared_ptr<Delegate>* delegate,
                                  std::shared_ptr<QuaroChatDispatchQueue>* delegateQueue, Method Delegate::*method) {
    (void)method;
    return next(delegate, delegateQueue, [](const Delegate&) { return true; });
  }

 private:
  template <typename Predicate>
  bool next(std::shared_ptr<Delegate>* delegate, std::shared_ptr<QuaroChatDispatchQueue>* delegateQueue,
            Predicate predicate) {
    while (mCurrentNodeIndex < mNodes.size()) {
      const Node& node = mNodes[mCurrentNodeIndex++];
      std::shared_ptr<Delegate> live = node.delegate.lock();
      if (!live || !predicate(*live)) continue;
      if (delegate != nullptr) *delegate = std::move(live);
      if (delegateQueue != nullptr) *delegateQueue = node.delegateQueue;
      return true;
    }
    return false;
  }

  std::vector<Node> mNodes;
  size_t mCurrentNodeIndex = 0;
};

}  // namespace quaro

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
#include <vector>

#include "api/platform/QuaroChatDispatchQueue.h"

namespace quaro {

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

  // Sends one event: |call| runs once per live registration, asynchronously on its queue, with
  // the delegate held alive until it has run. The caller never waits for a delegate; the list's
  // lock is held only while the calls are queued, so a delegate may add or remove delegates (or
  // send another event) from inside its call. Registrations of delegates that have gone away are
  // dropped.
  void invoke(const std::function<void(Delegate&)>& call) {
    if (!call) return;
    std::vector<Node> dropped;
    std::lock_guard<std::mutex> lock(mMutex);
    bool sawDead = false;
    for (const Node& node : mNodes) {
      std::shared_ptr<Delegate> delegate = node.delegate.lock();
      if (!delegate) {
        sawDead = true;
        continue;
      }
      node.delegateQueue->async([delegate = std::move(delegate), call] { call(*delegate); });
    }
    if (sawDead) {
      std::vector<Node> live;
      for (Node& node : mNodes) (node.delegate.expired() ? dropped : live).push_back(std::move(node));
      mNodes.swap(live);
    }
  }

 private:
  mutable std::mutex mMutex;
  std::vector<Node> mNodes;
};

}  // namespace quaro

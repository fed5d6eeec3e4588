#pragma once
// The protocol layer's recursive mutex: guards the protocol client's handler lists and maps, the
// blocking connection and the meta-id generator. Usable with std::lock_guard / std::unique_lock.
#include <memory>

namespace tenvik::util {

class Mutex {
 public:
  class MutexImpl;

  Mutex();
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Locks; the thread that holds the mutex may lock it again. Returns the POSIX result.
  int lock();
  // Releases one lock taken by this thread. Returns the POSIX result.
  int unlock();

 private:
  std::unique_ptr<MutexImpl> impl_;
};

}  // namespace tenvik::util

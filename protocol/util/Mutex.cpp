/*
 * Keeps a recursive pthread mutex behind a pointer, so pthread types stay out of the header. Each
 * lock needs its own unlock: after two locks, other threads get in only after the second unlock.
 */
#include "protocol/util/Mutex.h"

#include <pthread.h>

namespace tenvik::util {

class Mutex::MutexImpl {
 public:
  MutexImpl() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&mutex_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~MutexImpl() { pthread_mutex_destroy(&mutex_); }
  MutexImpl(const MutexImpl&) = delete;
  MutexImpl& operator=(const MutexImpl&) = delete;

  int lock() { return pthread_mutex_lock(&mutex_); }
  int unlock() { return pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_;
};

Mutex::Mutex() : impl_(std::make_unique<MutexImpl>()) {}
// Defaulted here because unique_ptr needs the complete MutexImpl to delete it.
Mutex::~Mutex() = default;

int Mutex::lock() { return impl_->lock(); }
int Mutex::unlock() { return impl_->unlock(); }

}  // namespace tenvik::util

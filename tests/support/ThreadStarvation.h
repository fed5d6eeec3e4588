#pragma once
// Makes thread starts fail in a child process of a death test: the address space is capped just
// above what is already mapped, so no new thread stack fits while small allocations still do.
// The sanitizers reserve vast shadow mappings, which make such a cap meaningless; a test skips
// under them.
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <system_error>
#include <thread>

namespace xqtest {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadStartsCanBeStarved = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kThreadStartsCanBeStarved = false;
#else
inline constexpr bool kThreadStartsCanBeStarved = true;
#endif
#else
inline constexpr bool kThreadStartsCanBeStarved = true;
#endif

// Caps the address space of this process; whether a thread start now fails. The stacks of
// threads that ended are kept for reuse and need no new mapping, so threads that never end take
// them up first: only for a child process that ends with _exit.
inline bool starveThreadStarts() {
  size_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  const rlimit limit{pages * static_cast<size_t>(sysconf(_SC_PAGESIZE)) + (4u << 20), RLIM_INFINITY};
  if (setrlimit(RLIMIT_AS, &limit) != 0) return false;
  for (int parked = 0; parked < 64; ++parked) {
    try {
      std::thread([] {
        for (;;) pause();
      }).detach();
    } catch (const std::system_error&) {
      return true;
    }
  }
  return false;
}

// Caps the address space of this process |headroom| bytes above what is mapped now, so that one
// allocation larger than that fails; whether the cap is set. For a child process, as above.
inline bool capAddressSpace(size_t headroom) {
  size_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  const rlimit limit{pages * static_cast<size_t>(sysconf(_SC_PAGESIZE)) + headroom, RLIM_INFINITY};
  return setrlimit(RLIMIT_AS, &limit) == 0;
}

// Lifts the cap that starveThreadStarts or capAddressSpace set.
inline void endThreadStarvation() {
  const rlimit none{RLIM_INFINITY, RLIM_INFINITY};
  setrlimit(RLIMIT_AS, &none);
}

}  // namespace xqtest

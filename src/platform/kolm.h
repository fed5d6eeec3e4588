#pragma once
// The operating-system layer's services the core uses: registration of this library by name, the
// layer's log, and crash-dump capture. On this platform they are our own: crash capture installs
// signal handlers for the fatal signals that write a minimal dump file into the attached folder
// and call the attached callback once with a record of the crash, then let the signal take its
// previous course. The crash monitor (XQCrashMonitor) is the one user of the dump facility.
#include <cstddef>
#include <cstdint>

extern "C" {

// What the dump facility tells its callback about one crash.
struct xdump_info_t {
  size_t dump_size;         // bytes written to the dump file, 0 when none was written
  const char* module_name;  // the module the crash address lies in ("unknown" when none)
  const char* dump_path;    // the dump file, null when none could be written
  int32_t signal_number;    // the fatal signal
  uint64_t crash_at;        // the instruction address at the crash, 0 when unknown
  uint64_t load_begin;      // the load range of the module, 0 and 0 when unknown
  uint64_t load_end;
  int32_t signal_code;      // the signal's code (why it was raised)
};

// Called once per crash, inside the signal handler: it may only use async-signal-safe calls.
typedef void (*xdump_callback_t)(const xdump_info_t* info);

// Registers the module that holds |address| under |name| (crashes in it then report that name).
// |flags| is not used. 0 on success; -1 with errno set (EINVAL for a missing name or address,
// ENOENT when no loaded module holds the address).
int kolm_so_register(const char* name, const void* address, int flags);

// Writes one line of |level| made from the printf |format| and its arguments to the layer's log
// (the standard error stream).
void kolm_log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Starts crash capture: dumps go into |folder| and each crash is reported to |callback|. A second
// call replaces folder and callback. 0 on success; -1 for a missing or over-long folder, a
// missing callback, or handlers that could not be installed.
int kolm_xdump_attach(const char* folder, xdump_callback_t callback);

// Ends crash capture and restores the signal handlers found at attach; no callback follows.
// 0 on success, -1 when capture was not attached.
int kolm_xdump_detach(void);
}

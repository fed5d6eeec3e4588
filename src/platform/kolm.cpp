/*
 * Records a crash of the process in a small text file. Attaching copies the folder, lists the
 * loaded modules and installs one handler for the fatal signals; the handler then works from those
 * static buffers and atomics, because inside it memory cannot be allocated nor locks taken. The
 * first crashing thread claims the record, writes the dump, runs the callback, puts the earlier
 * handlers back and lets the signal strike again under them. Registration only stores a name and
 * an address range, which the dump compares with the module of the crash address.
 */
#include "src/platform/kolm.h"

#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "foundation/XQSignalSafeWriter.h"

namespace {

using tenvik::XQSignalSafeWriter;

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
constexpr size_t kSignalCount = sizeof(kFatalSignals) / sizeof(kFatalSignals[0]);

// A loaded module: its load range and the base name of its file.
struct Module {
  uintptr_t begin;
  uintptr_t end;
  char name[128];
};
constexpr size_t kMaxModules = 512;
Module gModules[kMaxModules];
std::atomic<size_t> gModuleCount{0};

char gRegisteredName[128];
std::atomic<uintptr_t> gRegisteredBegin{0};
std::atomic<uintptr_t> gRegisteredEnd{0};

char gFolder[PATH_MAX];
std::atomic<xdump_callback_t> gCallback{nullptr};
std::atomic<bool> gInstalled{false};
struct sigaction gPrevious[kSignalCount];
// The thread writing a crash record (0 none), and whether it has finished.
std::atomic<pid_t> gHandlingThread{0};
std::atomic<bool> gHandled{false};

// An alternate stack, so that a stack overflow on the attaching thread can still be recorded.
alignas(16) char gAlternateStack[64 * 1024];

// Points into |path| itself, so nothing is allocated: "/usr/lib/libm.so" gives "libm.so", and a
// text without a slash comes back whole.
const char* baseName(const char* path) {
  const char* name = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/') name = p + 1;
  }
  return name;
}

void copyText(char* to, size_t capacity, const char* from) {
  XQSignalSafeWriter writer(to, capacity);
  writer.text(from);
}

int collectModule(dl_phdr_info* info, size_t, void* data) {
  auto* count = static_cast<size_t*>(data);
  if (*count >= kMaxModules) return 1;
  // The range starts inverted so that the first loadable segment sets both ends. With a load
  // address of 0x1000 and segments at 0x0 (size 0x500) and 0x2000 (size 0x300) it becomes 0x1000
  // to 0x3300, end excluded.
  uintptr_t begin = UINTPTR_MAX;
  uintptr_t end = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type != PT_LOAD) continue;
    const uintptr_t start = info->dlpi_addr + header.p_vaddr;
    if (start < begin) begin = start;
    if (start + header.p_memsz > end) end = start + header.p_memsz;
  }
  if (end <= begin) return 0;
  Module& module = gModules[(*count)++];
  module.begin = begin;
  module.end = end;
  const char* path = info->dlpi_name;
  // The program itself has no name in the loader's list.
  if (path == nullptr || *path == '\0') path = program_invocation_name;
  copyText(module.name, sizeof(module.name), baseName(path != nullptr ? path : "program"));
  return 0;
}

// Lists the loaded modules (outside any signal handler: the loader takes locks).
void collectModules() {
  // The count stands at zero while the entries are rewritten, so that a crash during the walk
  // lists no modules instead of half-written ones.
  size_t count = 0;
  gModuleCount.store(0, std::memory_order_release);
  dl_iterate_phdr(&collectModule, &count);
  gModuleCount.store(count, std::memory_order_release);
}

const Module* moduleAt(uintptr_t address) {
  const size_t count = gModuleCount.load(std::memory_order_acquire);
  for (size_t i = 0; i < count; ++i) {
    if (address >= gModules[i].begin && address < gModules[i].end) return &gModules[i];
  }
  return nullptr;
}

pid_t currentThread() { return static_cast<pid_t>(syscall(SYS_gettid)); }

void writeAll(int fd, const char* data, size_t length, size_t& written) {
  // A write may take just part of the data or be interrupted; the loop carries on from where it
  // stopped. Any other failure ends it quietly, and |written| then counts just the bytes that were
  // accepted.
  while (length > 0) {
    const ssize_t n = ::write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    length -= static_cast<size_t>(n);
    written += static_cast<size_t>(n);
  }
}

void contextAddresses(const void* context, uint64_t& pc, uint64_t& sp) {
  pc = 0;
  sp = 0;
  if (context == nullptr) return;
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  pc = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
  sp = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
  pc = uc->uc_mcontext.pc;
  sp = uc->uc_mcontext.sp;
#else
  (void)uc;
#endif
}

// Writes the minimal dump: what happened, where, and the module list for symbolising the
// addresses later. No memory contents (they could hold the user's data). Fills |record|.
void writeDump(int signal, const siginfo_t* info, const void* context, xdump_info_t& record, char* path,
               size_t pathCapacity) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const int64_t nowMs = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  uint64_t pc = 0;
  uint64_t sp = 0;
  contextAddresses(context, pc, sp);

  record.signal_number = signal;
  record.signal_code = info != nullptr ? info->si_code : 0;
  record.crash_at = pc;
  record.module_name = "unknown";
  if (const Module* module = moduleAt(static_cast<uintptr_t>(pc))) {
    record.load_begin = module->begin;
    record.load_end = module->end;
    // Compared by range and not by table position, since attaching rebuilds the table after a
    // registration.
    const bool registered = module->begin == gRegisteredBegin.load() && module->end == gRegisteredEnd.load();
    record.module_name = registered && gRegisteredName[0] != '\0' ? gRegisteredName : module->name;
  }

  XQSignalSafeWriter name(path, pathCapacity);
  name.text(gFolder).text("/xqcrash-").decimal(nowMs).text("-").decimal(getpid()).text(".dmp");
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // Without a file the callback still gets the signal and module, with a null path and size 0.
  if (fd < 0) return;
  record.dump_path = path;
  size_t written = 0;
  char line[256];
  auto emit = [&](XQSignalSafeWriter& text) { writeAll(fd, text.c_str(), text.size(), written); };
  {
    XQSignalSafeWriter text(line, sizeof(line));
    text.text("XQDUMP 1\nsignal ").decimal(signal).text("\ncode ").decimal(record.signal_code);
    text.text("\nfault_address 0x").hex(info != nullptr ? reinterpret_cast<uintptr_t>(info->si_addr) : 0);
    text.text("\npc 0x").hex(pc).text("\nsp 0x").hex(sp);
    text.text("\npid ").decimal(getpid()).text("\ntid ").decimal(currentThread()).text("\ntime ").decimal(nowMs);
    text.text("\nmodule ").text(record.module_name).text("\n");
    emit(text);
  }
  const size_t count = gModuleCount.load(std::memory_order_acquire);
  for (size_t i = 0; i < count; ++i) {
    XQSignalSafeWriter text(line, sizeof(line));
    text.text("loaded 0x").hex(gModules[i].begin).text(" 0x").hex(gModules[i].end).text(" ");
    text.text(gModules[i].name).text("\n");
    emit(text);
  }
  ::close(fd);
  record.dump_size = written;
}

void restorePreviousHandlers() {
  for (size_t i = 0; i < kSignalCount; ++i) sigaction(kFatalSignals[i], &gPrevious[i], nullptr);
  gInstalled.store(false);
}

void onFatalSignal(int signal, siginfo_t* info, void* context) {
  const pid_t self = currentThread();
  pid_t expected = 0;
  // The exchange picks a single owner of the record. When it fails it puts the owner's id in
  // |expected|, which decides below between waiting for another thread and giving up at once.
  if (!gHandlingThread.compare_exchange_strong(expected, self)) {
    if (expected != self) {
      // Another thread is writing its record: let it finish (at most 2 s), then go the way it went.
      for (int i = 0; i < 200 && !gHandled.load(); ++i) {
        const timespec pause{0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
      }
    }
    // Crashing inside this handler, or still unhandled: end with the signal's default action.
    if (expected == self || !gHandled.load()) {
      struct sigaction fallback {};
      fallback.sa_handler = SIG_DFL;
      sigaction(signal, &fallback, nullptr);
    }
    // The signal is blocked while its handler runs, so the one sent here is delivered on return,
    // under the handling then in force.
    if (info == nullptr || info->si_code <= 0) syscall(SYS_tgkill, getpid(), self, signal);
    return;
  }

  // Kept off the stack, which may be the 64 KB alternate one; only the thread that claimed the
  // record gets here.
  static char path[PATH_MAX + 64];
  xdump_info_t record{};
  writeDump(signal, info, context, record, path, sizeof(path));
  if (const xdump_callback_t callback = gCallback.load()) callback(&record);
  // This must come before gHandled is set: a waiting thread returns as soon as it sees the flag,
  // and would enter this handler again if the earlier handlers were not back in place.
  restorePreviousHandlers();
  gHandled.store(true);
  // A fault raised by the processor happens again on return, now under the previous handling; a
  // signal sent by a call (abort, kill) is sent again for it.
  if (info == nullptr || info->si_code <= 0) syscall(SYS_tgkill, getpid(), self, signal);
}

}  // namespace

extern "C" {

int kolm_so_register(const char* name, const void* address, int) {
  if (name == nullptr || *name == '\0' || address == nullptr) {
    errno = EINVAL;
    return -1;
  }
  collectModules();
  const Module* module = moduleAt(reinterpret_cast<uintptr_t>(address));
  if (module == nullptr) {
    errno = ENOENT;
    return -1;
  }
  copyText(gRegisteredName, sizeof(gRegisteredName), name);
  gRegisteredBegin.store(module->begin);
  gRegisteredEnd.store(module->end);
  return 0;
}

void kolm_log(int level, const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  std::fprintf(stderr, "[kolm:%d] %s\n", level, line);
}

int kolm_xdump_attach(const char* folder, xdump_callback_t callback) {
  // A folder that would not fit with its ending zero is refused here, because a shortened one
  // would name a different place.
  if (folder == nullptr || *folder == '\0' || callback == nullptr || std::strlen(folder) >= sizeof(gFolder)) {
    return -1;
  }
  copyText(gFolder, sizeof(gFolder), folder);
  collectModules();
  gCallback.store(callback);
  // Installing a second time would save this handler as its own predecessor, and restoring would
  // then lead back into it.
  if (gInstalled.load()) return 0;

  stack_t current{};
  // The alternate stack belongs to the calling thread alone, and a thread that already has one
  // keeps it.
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
    stack_t alternate{};
    alternate.ss_sp = gAlternateStack;
    alternate.ss_size = sizeof(gAlternateStack);
    sigaltstack(&alternate, nullptr);
  }
  struct sigaction action {};
  action.sa_sigaction = &onFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  // With an empty mask the other fatal signals stay open during the handler, so a different fault
  // inside it enters it again and is ended by the branch for the handling thread.
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < kSignalCount; ++i) {
    // If one signal is refused, those already changed get their earlier handling back, so a failed
    // attach leaves no handler behind.
    if (sigaction(kFatalSignals[i], &action, &gPrevious[i]) != 0) {
      for (size_t j = 0; j < i; ++j) sigaction(kFatalSignals[j], &gPrevious[j], nullptr);
      gCallback.store(nullptr);
      return -1;
    }
  }
  // An owner left from an earlier recorded crash would make the next crash skip its dump.
  gHandlingThread.store(0);
  gHandled.store(false);
  gInstalled.store(true);
  return 0;
}

int kolm_xdump_detach(void) {
  gCallback.store(nullptr);
  // After a recorded crash the handler has already restored the earlier handling itself, so
  // detaching then answers -1.
  if (!gInstalled.load()) return -1;
  restorePreviousHandlers();
  return 0;
}

}  // extern "C"

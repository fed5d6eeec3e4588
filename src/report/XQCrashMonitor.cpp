/*
 * Collects, while the process is healthy, the values a crash record needs, and turns a crash into
 * one appended line of text. Attaching copies the options into process-wide variables and
 * registers xdump_cb; the user and network setters refresh them later. When the dump facility
 * calls xdump_cb, it has formatRecord build the line from the dump record and those variables,
 * then appends it with plain system calls. The callback path works in fixed-size buffers, because
 * memory allocation and locks are not usable in a signal handler.
 */
#include "src/report/XQCrashMonitor.h"

#include "src/options/XQChatConfigs.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "foundation/XQConstants.h"
#include "foundation/XQDataReport.h"
#include "foundation/XQLog.h"
#include "foundation/XQPathUtil.h"
#include "foundation/XQSignalSafeWriter.h"
#include "src/runtime/XQCrashRecord.h"

// Registers the library with the operating-system layer when it is loaded.
extern "C" __attribute__((constructor)) void _SorvaneChat_so_reg_ctor() {
  if (kolm_so_register("SorvaneChat", reinterpret_cast<const void*>(&_SorvaneChat_so_reg_ctor), 0) < 0) {
    kolm_log(4, "so lib %s register failed, err %d.", "SorvaneChat", errno);
  }
}

namespace tenvik {

std::string& XQCrashMonitor::g_ServiceId = *new std::string;
std::string& XQCrashMonitor::g_DeviceId = *new std::string;
std::string& XQCrashMonitor::g_Did = *new std::string;
std::string& XQCrashMonitor::g_SDKVersion = *new std::string;
int32_t XQCrashMonitor::g_OsType = -1;
std::string& XQCrashMonitor::g_UId = *new std::string;
int32_t XQCrashMonitor::g_Net = 0;

namespace {

// The folder given at attach, for a crash whose record names no dump folder.
char gAttachedFolder[PATH_MAX];

// One note of the crash callback on the standard error stream: |text|, then |detail| and a line
// end unless |detail| ends with one.
void note(const char* text, const char* detail = "") {
  // A full record line fits here, with 64 bytes to spare for the words before it and the line end.
  char line[XQCrashMonitor::kRecordCapacity + 64];
  XQSignalSafeWriter writer(line, sizeof(line));
  writer.text(text).text(detail);
  const size_t length = std::strlen(detail);
  // A record line that formatRecord had to cut has lost its line end, so it gets one here.
  if (length == 0 || detail[length - 1] != '\n') writer.text("\n");
  ssize_t ignored = ::write(STDERR_FILENO, writer.c_str(), writer.size());
  (void)ignored;
}

// The folder of |path|: the text before its last '/' or '\', written into |folder|; false when
// the path has no folder part.
bool folderOf(const char* path, XQSignalSafeWriter& folder) {
  const char* last = nullptr;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') last = p;
  }
  // A file directly under the root, such as "/a.dmp", counts as having no folder, while
  // "/data/d/a.dmp" gives "/data/d".
  if (last == nullptr || last == path) return false;
  folder.text(path, static_cast<size_t>(last - path));
  return true;
}

}  // namespace

XQCrashMonitor::XQCrashMonitor(std::shared_ptr<XQChatConfigs> configs, const std::string& dumpFolder) {
  attach(std::move(configs), dumpFolder);
}

XQCrashMonitor::~XQCrashMonitor() { detach(); }

void XQCrashMonitor::attach(std::shared_ptr<XQChatConfigs> configs, const std::string& dumpFolder) {
  // Without options the values of an earlier attach stay; the version, the folder and the callback
  // are set all the same.
  if (configs) {
    g_OsType = XQDataReport::get_instance()->OsMapping(configs->osType);
    g_ServiceId = configs->serviceId;
    g_DeviceId = configs->deviceUuid;
    g_Did = configs->deviceDid;
  }
  g_SDKVersion = PLEXO_VERSION;
  // The values and the folder are written before the callback is registered, since a crash may
  // call it at once.
  XQSignalSafeWriter folder(gAttachedFolder, sizeof(gAttachedFolder));
  folder.text(dumpFolder.c_str());
  const int result = kolm_xdump_attach(dumpFolder.c_str(), &xdump_cb);
  XQLog::getInstance(0)->getLogStream() << "kolm_xdump_attach ret:" << result;
}

void XQCrashMonitor::detach() {
  const int result = kolm_xdump_detach();
  XQLog::getInstance(0)->getLogStream() << "kolm_xdump_detach ret:" << result;
}

void XQCrashMonitor::updateNetworkType(int type) { g_Net = type; }

void XQCrashMonitor::setUId(const std::string& uid) { g_UId = uid; }

size_t XQCrashMonitor::formatRecord(const xdump_info_t& info, const char* crashTimeMs,
                                    char (&line)[kRecordCapacity]) {
  XQSignalSafeWriter writer(line, kRecordCapacity);
  // Texts go in the record's field form, so that none can move the fields after it.
  const auto text = [&writer](const char* value) -> XQSignalSafeWriter& {
    appendCrashRecordText(writer, value);
    return writer;
  };
  // The order of the fields is a contract with the reader of the file, which picks them by
  // position. The size is hexadecimal, so 4096 bytes read "1000"; the other numbers are decimal.
  writer.hex(info.dump_size).text("|");
  text(info.module_name).text("|");
  text(info.dump_path).text("|");
  writer.decimal(info.signal_number).text("|").unsignedDecimal(info.crash_at).text("|");
  writer.unsignedDecimal(info.load_begin).text("|").unsignedDecimal(info.load_end).text("|");
  writer.decimal(info.signal_code).text("|");
  text(g_ServiceId.c_str()).text("|");
  text(g_DeviceId.c_str()).text("|");
  writer.decimal(g_OsType).text("|").decimal(g_Net).text("|");
  text(crashTimeMs).text("|");
  text(g_SDKVersion.c_str()).text("|");
  text(g_UId.c_str()).text("|");
  text(g_Did.c_str()).text("\n");
  return writer.size();
}

void xdump_cb(const xdump_info_t* info) {
  if (info == nullptr) {
    note("xdump_cb null file");
    return;
  }
  if (info->crash_at == 0) {
    note("xdump_cb: crash_at == 0,ignored!");
    const char* path = info->dump_path;
    const size_t length = path != nullptr ? std::strlen(path) : 0;
    // The name must be longer than the ending itself, so a path of just ".dmp" is left alone.
    if (length > 4 && std::strcmp(path + length - 4, ".dmp") == 0) ::unlink(path);
    return;
  }

  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  char crashTime[24];
  XQSignalSafeWriter time(crashTime, sizeof(crashTime));
  // Seconds and nanoseconds become whole milliseconds: 5 s and 250000000 ns give 5250.
  time.decimal(static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
  char line[XQCrashMonitor::kRecordCapacity];
  const size_t length = XQCrashMonitor::formatRecord(*info, crashTime, line);

  // The 32 extra bytes hold the slash, the 17 characters of the file name and the terminator
  // behind a folder of full length.
  char file[PATH_MAX + 32];
  XQSignalSafeWriter path(file, sizeof(file));
  if (info->dump_path == nullptr || !folderOf(info->dump_path, path)) path.text(gAttachedFolder);
  path.text("/").text(XQCrashMonitor::kRecordFileName);
  // Append mode puts this record behind those of earlier crashes that are not reported yet.
  const int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, XQPathUtil::kPrivateFileMode);
  if (fd < 0) return;
  size_t done = 0;
  // One write may take only part of the line, so the rest is offered again from where it stopped;
  // an interrupted write is repeated.
  while (done < length) {
    const ssize_t n = ::write(fd, line + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    // Other failures end the loop, so a full disk cannot hold up the crashing process.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  note("xdump_cb:", line);
}

}  // namespace tenvik

// The crash monitor: the record line it appends for a crash (checked against the C library's
// formatting of the record format), the records it refuses, and real crashes of a child process
// whose record and dump the parent reads back and uploads to a loopback HTTP server.
#include "src/report/XQCrashMonitor.h"

#include "src/options/XQChatConfigs.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/XQHttpRequest.h"
#include "foundation/XQSignalSafeWriter.h"
#include "foundation/XQUtil.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/TestLogCapture.h"

namespace tenvik::test {
namespace {

// Options of OS type 0 with the ids a crash record carries.
std::shared_ptr<XQChatConfigs> options(const std::string& service, const std::string& install,
                                       const std::string& device) {
  // The ids reach the monitor's static fields when it is built from these options: deviceUuid
  // becomes g_DeviceId and deviceDid becomes g_Did.
  auto configs = std::make_shared<XQChatConfigs>("", "", "org#app", "", 0);
  configs->osType = static_cast<XQChatConfigs::OSType>(0);
  configs->serviceId = service;
  configs->deviceUuid = install;
  configs->deviceDid = device;
  return configs;
}

// Sixteen fields, which the tests address by index from 0: 0 is the dump size in hex, 2 the dump
// path, 3 the signal, 4 the crash address, 5 and 6 the module's load range, 8 the service, 9 the
// install id, 11 the network, 12 the time, 14 the user and 15 the device.
constexpr char kRecordFormat[] = "%zx|%s|%s|%d|%lu|%lu|%lu|%d|%s|%s|%d|%d|%s|%s|%s|%s\n";

using xqtest::readFile;

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  std::string piece;
  std::istringstream in(text);
  while (std::getline(in, piece, separator)) pieces.push_back(piece);
  // getline reports no piece after a final separator, so "a|b|" would give only two. The empty
  // third piece is added here, which keeps the field count right when a record's last field is
  // empty.
  if (!text.empty() && text.back() == separator) pieces.emplace_back();
  return pieces;
}

std::vector<std::string> recordLines(const std::string& folder) {
  std::vector<std::string> lines;
  for (auto& line : split(readFile(folder + "/crash_records.csv"), '\n')) {
    // The newline that ends the last record leaves an empty piece behind, which is not a record.
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// The crash id the runtime derives from a record's dump path.
std::string crashId(const std::string& dumpPath) {
  const std::string name = std::filesystem::path(dumpPath).filename().string();
  // Cuts at the first dot, not the last: "abc.def.dmp" gives "abc". The folder is removed
  // beforehand, so a dot in a folder name has no effect.
  return name.substr(0, name.find('.'));
}

// Wall-clock time in the unit of a record's time field, so that a test can bracket that field
// between two calls.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class XQCrashMonitorTest : public ::testing::Test {
 protected:
  // The monitor keeps its identity in static fields that outlive a test. Setting them here gives
  // each test the same start, whatever an earlier one left in them.
  XQCrashMonitorTest() {
    XQCrashMonitor::g_ServiceId = "service-1";
    XQCrashMonitor::g_DeviceId = "install-1";
    XQCrashMonitor::g_Did = "device-1";
    XQCrashMonitor::g_SDKVersion = "1.0.0.1";
    XQCrashMonitor::g_OsType = 2;
    XQCrashMonitor::g_Net = 2;
    XQCrashMonitor::g_UId = "u";
    // The folder has to exist before file() is used, because an ofstream does not create missing
    // folders.
    std::filesystem::create_directories(folder_);
  }

  std::string file(const std::string& name, const std::string& bytes = "dump") {
    const std::string path = folder_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  xqtest::TempDir dir_;
  // Initialised from dir_, so it must stay declared after it.
  const std::string folder_ = dir_.file("crash_dir");
};

// Holds bare pointers, so the texts a case names must live as long as the test run: literals do,
// and so does a constant at namespace scope.
struct FormatCase {
  const char* name;
  xdump_info_t info;
  const char* serviceId;
  int32_t osType;
  int32_t net;
  const char* uid;
  const char* crashTime;
  // The module name and service id as the line holds them (null: as given).
  const char* moduleWritten = nullptr;
  // Set only where the written text differs from the given one. The expected line is built with a
  // plain snprintf, which knows nothing of the escaping.
  const char* serviceWritten = nullptr;
};

class XQCrashMonitorFormatTest : public XQCrashMonitorTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(XQCrashMonitorFormatTest, WritesTheLineTheRecordFormatGives) {
  const FormatCase& c = GetParam();
  XQCrashMonitor::g_ServiceId = c.serviceId;
  XQCrashMonitor::g_OsType = c.osType;
  XQCrashMonitor::g_Net = c.net;
  XQCrashMonitor::g_UId = c.uid;
  char line[XQCrashMonitor::kRecordCapacity];
  const size_t length = XQCrashMonitor::formatRecord(c.info, c.crashTime, line);
  char expected[XQCrashMonitor::kRecordCapacity];
  // Both lines are built in buffers of the same capacity, so an overlong record must be cut at the
  // same character in each. snprintf returns the length the uncut text would have had, which is
  // why the length check below measures the finished text instead.
  snprintf(expected, sizeof(expected), kRecordFormat, c.info.dump_size,
           c.moduleWritten != nullptr ? c.moduleWritten : c.info.module_name, c.info.dump_path,
           c.info.signal_number, static_cast<unsigned long>(c.info.crash_at),
           static_cast<unsigned long>(c.info.load_begin), static_cast<unsigned long>(c.info.load_end),
           c.info.signal_code, c.serviceWritten != nullptr ? c.serviceWritten : XQCrashMonitor::g_ServiceId.c_str(),
           XQCrashMonitor::g_DeviceId.c_str(),
           XQCrashMonitor::g_OsType, XQCrashMonitor::g_Net, c.crashTime, XQCrashMonitor::g_SDKVersion.c_str(),
           XQCrashMonitor::g_UId.c_str(), XQCrashMonitor::g_Did.c_str());
  EXPECT_STREQ(line, expected);
  EXPECT_EQ(length, std::strlen(expected));
}

// Longer by itself than a line cut to 1023 characters, so the cut falls inside the user field and
// both the device id and the newline after it are lost.
const std::string kLongUser(1100, 'w');

INSTANTIATE_TEST_SUITE_P(
    Records, XQCrashMonitorFormatTest,
    ::testing::Values(
        FormatCase{"Typical", {0x1f, "M", "/f/abc.def.dmp", 11, 1234, 1000, 5000, 1}, "s", 2, 2, "u", "1700000000000"},
        FormatCase{"Extremes",
                   {SIZE_MAX, "lib|with|bars", "", INT32_MIN, UINT64_MAX, 0, UINT64_MAX, INT32_MAX},
                   "a|b",
                   -1,
                   0,
                   "",
                   "0",
                   // A separator inside a text is escaped, so that it cannot move later fields.
                   "lib\\x7cwith\\x7cbars",
                   "a\\x7cb"},
        FormatCase{"CutTo1023", {0, "M", "/p.dmp", 6, 1, 2, 3, -6}, "s", 10, 3, kLongUser.c_str(), "1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(XQSignalSafeWriterTest, WritesNumbersAsTheCLibraryDoesAndCutsAtTheCapacity) {
  char buffer[64];
  XQSignalSafeWriter writer(buffer, sizeof(buffer));
  // INT64_MIN has no positive counterpart in 64 bits, so a writer that simply negates its argument
  // would fail here. UINT64_MAX checks that the unsigned path does not pass through a signed type.
  writer.decimal(INT64_MIN).text(" ").decimal(0).text(" ").unsignedDecimal(UINT64_MAX).text(" ").hex(0xabcdef);
  char expected[64];
  snprintf(expected, sizeof(expected), "%lld %d %llu %x", static_cast<long long>(INT64_MIN), 0,
           static_cast<unsigned long long>(UINT64_MAX), 0xabcdef);
  EXPECT_STREQ(writer.c_str(), expected);
  // Four bytes hold three characters and the terminating zero: "abcdef" is cut to "abc", and the
  // number written afterwards adds nothing.
  char small[4];
  XQSignalSafeWriter cut(small, sizeof(small));
  cut.text("abcdef").decimal(12);
  EXPECT_STREQ(cut.c_str(), "abc");
  EXPECT_EQ(cut.size(), 3u);
}

TEST_F(XQCrashMonitorTest, AppendsOneLineNamingTheCrashToTheRecordsInTheDumpsFolder) {
  const std::string dump = file("abc.def.dmp");
  // The crash address, 1234, lies between the load addresses 1000 and 5000. The size 0x1f is
  // simply claimed here; the file itself holds four bytes.
  const xdump_info_t info{0x1f, "M", dump.c_str(), 11, 1234, 1000, 5000, 1};
  const int64_t before = nowMs();
  xdump_cb(&info);
  const int64_t after = nowMs();
  const std::vector<std::string> lines = recordLines(folder_);
  ASSERT_EQ(lines.size(), 1u);
  const std::vector<std::string> fields = split(lines[0], '|');
  ASSERT_EQ(fields.size(), 16u);
  // Lower-case hex without a prefix, taken from the crash information and not measured from the
  // file.
  EXPECT_EQ(fields[0], "1f");
  EXPECT_EQ(fields[1], "M");
  EXPECT_EQ(fields[2], dump);
  EXPECT_EQ(fields[4], "1234");
  EXPECT_EQ(fields[10], "2");
  EXPECT_EQ(fields[11], "2");
  EXPECT_GE(std::stoll(fields[12]), before);
  EXPECT_LE(std::stoll(fields[12]), after);
  EXPECT_EQ(fields[13], "1.0.0.1");
  EXPECT_EQ(fields[14], "u");
  EXPECT_EQ(crashId(fields[2]), "abc");
  // With a crash address present the dump is kept, since the record now refers to it.
  EXPECT_TRUE(std::filesystem::exists(dump));
}

TEST_F(XQCrashMonitorTest, CrashesBeforeAnyLoginAndInTwoRunsLeaveTheirLinesInOrder) {
  XQCrashMonitor::g_UId = "";
  const std::string first = file("first.dmp");
  const xdump_info_t one{1, "M", first.c_str(), 6, 10, 1, 100, 0};
  xdump_cb(&one);
  // A changed user stands for a second run: the callback must append to the records already there,
  // not replace them.
  XQCrashMonitor::g_UId = "later";
  const std::string second = file("second.dmp");
  const xdump_info_t two{2, "M", second.c_str(), 11, 20, 1, 100, 0};
  xdump_cb(&two);
  const std::vector<std::string> lines = recordLines(folder_);
  ASSERT_EQ(lines.size(), 2u);
  // An empty user still takes up its place between two separators, so the fields behind it keep
  // their index.
  EXPECT_EQ(split(lines[0], '|')[14], "");
  EXPECT_EQ(split(lines[0], '|')[2], first);
  EXPECT_EQ(split(lines[1], '|')[14], "later");
  EXPECT_EQ(split(lines[1], '|')[2], second);
}

struct IgnoredCrashCase {
  const char* name;
  const char* dumpName;  // in the crash folder; null: no dump path
  // Only a name that ends in ".dmp" counts as a dump. "x.dmp.txt" merely contains it, and must
  // survive.
  bool deleted;
};

class XQCrashMonitorIgnoredTest : public XQCrashMonitorTest, public ::testing::WithParamInterface<IgnoredCrashCase> {};

TEST_P(XQCrashMonitorIgnoredTest, ARecordWithoutCrashAddressWritesNothingAndDropsOnlyADmpFile) {
  const IgnoredCrashCase& c = GetParam();
  // The crash information keeps a pointer into this string, so it has to outlive the callback.
  const std::string dump = c.dumpName != nullptr ? file(c.dumpName) : std::string();
  // A crash address of 0 is what makes the callback ignore this record. The other fields hold
  // ordinary values, so nothing else can be the reason.
  const xdump_info_t info{4, "M", c.dumpName != nullptr ? dump.c_str() : nullptr, 11, 0, 1, 2, 0};
  xdump_cb(&info);
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/crash_records.csv"));
  if (c.dumpName != nullptr) {
    EXPECT_EQ(std::filesystem::exists(dump), !c.deleted);
  }
}

INSTANTIATE_TEST_SUITE_P(Dumps, XQCrashMonitorIgnoredTest,
                         ::testing::Values(IgnoredCrashCase{"DmpFile", "x.dmp", true},
                                           IgnoredCrashCase{"OtherFile", "x.dmp.txt", false},
                                           IgnoredCrashCase{"NoDump", nullptr, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The path ".dmp" itself is too short to name a dump.
TEST_F(XQCrashMonitorTest, ARecordWithoutCrashAddressKeepsAFileNamedOnlyDmp) {
  // The callback is given the relative path ".dmp", which resolves against the current directory,
  // so the file has to be there and not in the temporary folder.
  const std::filesystem::path bare = std::filesystem::current_path() / ".dmp";
  // The test overwrites and finally removes this file, so it must not start if one already exists.
  ASSERT_FALSE(std::filesystem::exists(bare));
  std::ofstream(bare) << "kept";
  const xdump_info_t info{4, "M", ".dmp", 11, 0, 1, 2, 0};
  xdump_cb(&info);
  EXPECT_TRUE(std::filesystem::exists(bare));
  std::filesystem::remove(bare);
}

// The callback runs inside a signal handler: its notes go straight to standard error, never
// through the SDK log, whose locks and allocations could hang the crashing process.
TEST_F(XQCrashMonitorTest, TheCallbacksNotesGoToStandardErrorAndNotTheSdkLog) {
  const std::string dump = file("noted.dmp");
  const xdump_info_t ignored{4, "M", nullptr, 11, 0, 1, 2, 0};
  const xdump_info_t crash{4, "M", dump.c_str(), 11, 1234, 1, 2, 0};
  struct Case {
    const xdump_info_t* info;
    const char* note;
  };
  // One case for each way through the callback: no information, an ignored record, and a written
  // one, whose note starts with the record line itself (size 4, module "M").
  for (const Case& c : {Case{nullptr, "xdump_cb null file"}, Case{&ignored, "xdump_cb: crash_at == 0,ignored!"},
                        Case{&crash, "xdump_cb:4|M|"}}) {
    SCOPED_TRACE(c.note);
    // Made anew for each case, so that text logged in an earlier round cannot count for this one.
    TestLogCapture log;
    ::testing::internal::CaptureStderr();
    xdump_cb(c.info);
    // Ends the capture, so that messages from the checks below reach the real standard error
    // again.
    const std::string standardError = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(standardError.find(c.note), std::string::npos) << standardError;
    const std::string logged = log.text();
    EXPECT_EQ(logged.find("xdump_cb"), std::string::npos) << logged;
  }
}

TEST_F(XQCrashMonitorTest, ANullRecordWritesNothing) {
  // Without information there is no dump path and no crash address, so the callback has to return
  // before it reads through the pointer.
  xdump_cb(nullptr);
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/crash_records.csv"));
}

TEST_F(XQCrashMonitorTest, AttachStoresTheIdentityAndACrashWithoutDumpIsRecordedInTheAttachedFolder) {
  TestLogCapture capture;
  {
    // Lives in an inner scope because its destructor detaches: the detach note must be in the log
    // before the capture is read.
    XQCrashMonitor monitor(options("service-9", "install-9", "device-9"), folder_);
    EXPECT_EQ(XQCrashMonitor::g_OsType, 2);  // the options' OS type 0 is report code 2
    EXPECT_EQ(XQCrashMonitor::g_ServiceId, "service-9");
    EXPECT_EQ(XQCrashMonitor::g_DeviceId, "install-9");
    EXPECT_EQ(XQCrashMonitor::g_Did, "device-9");
    EXPECT_EQ(XQCrashMonitor::g_SDKVersion, "1.0.0.1");
    monitor.setUId("bob");
    monitor.updateNetworkType(3);
    // The crash address 77 keeps this record from being ignored, and the null dump path leaves the
    // attached folder as the place for the record.
    const xdump_info_t info{0, "M", nullptr, 11, 77, 1, 100, 0};
    xdump_cb(&info);
  }
  const std::vector<std::string> lines = recordLines(folder_);
  ASSERT_EQ(lines.size(), 1u);
  const std::vector<std::string> fields = split(lines[0], '|');
  ASSERT_EQ(fields.size(), 16u);
  // A null dump path is written as an empty field.
  EXPECT_EQ(fields[2], "");
  EXPECT_EQ(fields[8], "service-9");
  EXPECT_EQ(fields[11], "3");
  EXPECT_EQ(fields[14], "bob");
  EXPECT_EQ(fields[15], "device-9");
  const std::string log = capture.text();
  EXPECT_NE(log.find("kolm_xdump_attach ret:0"), std::string::npos) << log;
  EXPECT_NE(log.find("kolm_xdump_detach ret:0"), std::string::npos) << log;
}

// A dump path without a folder part of its own: the record goes to the attached folder, never to
// the file system's root.
class XQCrashMonitorFolderlessTest : public XQCrashMonitorTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(XQCrashMonitorFolderlessTest, RecordOfADumpPathWithoutFolderGoesToTheAttachedFolder) {
  XQCrashMonitor monitor(options("service-9", "install-9", "device-9"), folder_);
  const xdump_info_t info{0, "M", GetParam(), 11, 77, 1, 100, 0};
  xdump_cb(&info);
  const std::vector<std::string> lines = recordLines(folder_);
  ASSERT_EQ(lines.size(), 1u);
  // Only the record's folder is chosen anew; the path inside the record stays exactly as the
  // callback got it.
  EXPECT_EQ(split(lines[0], '|')[2], GetParam());
}

INSTANTIATE_TEST_SUITE_P(Paths, XQCrashMonitorFolderlessTest, ::testing::Values("x.dmp", "/x.dmp"));

// ---- Real crashes in a child process ------------------------------------------------------

// A store the compiler cannot see to be invalid, so that it really runs and faults.
volatile uintptr_t gInvalidAddress = 16;
// Address 16 lies in the lowest page, which Linux does not normally map, so the store raises
// SIGSEGV.
void faultOnInvalidStore() { *reinterpret_cast<volatile int*>(gInvalidAddress) = 1; }
// The signal is raised inside the C library, so the record names that module and not the test's
// own.
void abortNow() { std::abort(); }
// Becomes an illegal instruction on x86-64 and so raises SIGILL. Other processors may answer with
// another signal, which is why the case is limited to that platform.
void trapNow() { __builtin_trap(); }

struct CrashCase {
  const char* name;
  int signal;
  // Runs in the child only and is expected not to return.
  void (*crash)();
  const char* module;  // the module name the record must carry (a prefix)
};

class XQCrashMonitorCrashTest : public XQCrashMonitorTest, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(XQCrashMonitorCrashTest, AChildKilledByARealSignalLeavesItsRecordAndADumpThatUploads) {
  const CrashCase& c = GetParam();
  // The child's own signal handling ends in the default action, whatever this process had.
  struct sigaction original {};
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  // Done before the monitor attaches and undone after it has detached, so the two changes of the
  // signal's handling stay nested.
  sigaction(c.signal, &fallback, &original);
  const int64_t before = nowMs();
  pid_t child = -1;
  {
    XQCrashMonitor monitor(options("service-c", "install-c", "device-c"), folder_);
    monitor.setUId("crasher");
    monitor.updateNetworkType(2);
    // The child inherits the installed handlers, the static identity and the attached folder as
    // they are at this moment, so the user and the network type must be set first. The parent
    // leaves the scope and detaches its own copy, which does not affect the child.
    child = fork();
    if (child == 0) {
      c.crash();
      // Reached only if the crash function returned. _exit skips the destructors and the test
      // framework's shutdown, which belong to the parent; the parent would then see a normal exit
      // and print the raw status 25344 (99 times 256).
      _exit(99);
    }
  }
  // Comes before the first assertion, since a failed one leaves the test and the default action
  // would stay in place.
  sigaction(c.signal, &original, nullptr);
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  const int64_t after = nowMs();
  // The child has to die from the signal itself: a handler that wrote its record and then exited
  // normally would hide the crash from whoever waits for the process.
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << status;
  EXPECT_EQ(WTERMSIG(status), c.signal);

  const std::vector<std::string> lines = recordLines(folder_);
  ASSERT_EQ(lines.size(), 1u);
  const std::vector<std::string> fields = split(lines[0], '|');
  ASSERT_EQ(fields.size(), 16u) << lines[0];
  const std::string dump = fields[2];
  // The dump lies directly in the attached folder, which is also where the record was found.
  EXPECT_EQ(std::filesystem::path(dump).parent_path().string(), folder_);
  ASSERT_TRUE(std::filesystem::exists(dump)) << dump;
  const std::string dumpBytes = readFile(dump);
  // rfind with position 0 can match only at the start, so this checks the dump's header without
  // searching the rest.
  EXPECT_EQ(dumpBytes.rfind("XQDUMP 1\nsignal " + std::to_string(c.signal) + "\n", 0), 0u) << dumpBytes;
  // The size field is hexadecimal, so "1f" reads as 31. In a real crash it must equal the size of
  // the finished dump.
  EXPECT_EQ(std::stoull(fields[0], nullptr, 16), dumpBytes.size());
  // A prefix is enough because a library's file name may go on with a version, as in "libc.so.6".
  EXPECT_EQ(fields[1].rfind(c.module, 0), 0u) << fields[1];
  EXPECT_EQ(fields[3], std::to_string(c.signal));
  const uint64_t crashAt = std::stoull(fields[4]);
  EXPECT_NE(crashAt, 0u);
  // The load range is half-open: the begin address belongs to the module, the end address does
  // not.
  EXPECT_LE(std::stoull(fields[5]), crashAt);
  EXPECT_LT(crashAt, std::stoull(fields[6]));
  EXPECT_EQ(fields[8], "service-c");
  EXPECT_EQ(fields[9], "install-c");
  EXPECT_EQ(fields[10], "2");
  EXPECT_EQ(fields[11], "2");
  EXPECT_GE(std::stoll(fields[12]), before);
  // The upper bound was taken after waitpid returned, so the child had certainly finished writing.
  EXPECT_LE(std::stoll(fields[12]), after);
  EXPECT_EQ(fields[13], "1.0.0.1");
  EXPECT_EQ(fields[14], "crasher");
  EXPECT_EQ(fields[15], "device-c");

  // As the runtime uploads it at the next start: the dump zipped with a log, under its crash id.
  const std::string id = crashId(dump);
  // The log shares the dump's crash id, and that id also names the archive and identifies the
  // upload.
  const std::string log = file(id + ".log", "log lines");
  const std::string zip = folder_ + "/" + id + ".zip";
  ASSERT_TRUE(XQUtil::createZip(zip, {dump, log}));
  // The record names the user and the dump holds memory of the process: like the archive made
  // of them, they are the user's alone.
  for (const std::string& path : {folder_ + "/" + XQCrashMonitor::kRecordFileName, dump, zip}) {
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0) << path;
    // The mask keeps the set-user, set-group and sticky bits as well, so equality with 0600 means
    // read and write for the owner and nothing else.
    EXPECT_EQ(info.st_mode & 07777, 0600u) << path;
  }
  TestHttpServer server;
  XQHttpRequest request(server.url("/upload/api/upload_offline"), XQVector<std::string>(), zip, 300);
  std::string response;
  EXPECT_EQ(request.uploadCrashDump(id, id, fields[9], zip, "dmp", response), 200);
  // Waits until the server has a request on record, because at(0) below would throw on an empty
  // list.
  ASSERT_TRUE(server.waitForRequests(1, std::chrono::seconds(10)));
  const std::vector<TestHttpPart> parts = server.requests().at(0).parts();
  ASSERT_EQ(parts.size(), 5u);
  EXPECT_EQ(parts[3].name, "lstCrashUid");
  EXPECT_EQ(parts[3].data, id);
  // The last part has to carry the archive byte for byte.
  EXPECT_EQ(parts[4].data, readFile(zip));
}

INSTANTIATE_TEST_SUITE_P(Signals, XQCrashMonitorCrashTest,
                         ::testing::Values(CrashCase{"InvalidStore", SIGSEGV, faultOnInvalidStore, "SorvaneChat"},
#if defined(__x86_64__)
                                           CrashCase{"Trap", SIGILL, trapNow, "SorvaneChat"},
#endif
                                           CrashCase{"Abort", SIGABRT, abortNow, "libc"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tenvik::test

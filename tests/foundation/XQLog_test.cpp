// The two logs on a temporary folder: line format and level filtering, masking of the file copy
// only, console echo and callbacks unmasked, rotation at the exact byte threshold with three
// moved files kept, recreation of a deleted current file, packing and moving of the log files.
#include "foundation/XQLog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/XQPathUtil.h"
#include "tests/support/RunCommand.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/TempDir.h"
#include "tests/support/ThreadStarvation.h"

namespace tenvik {
namespace test {

class XQLogPeer {
 public:
  // Runs |fn| on |log|'s writing thread, behind every line ended so far, and waits for it.
  static void onWriteThread(XQLog& log, std::function<void(XQLog&)> fn) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ran = done->get_future();
    log.queueBehindLines([&log, &fn, done] {
      fn(log);
      done->set_value();
    });
    ran.wait();
  }
  static void setClock(XQLog& log, std::chrono::system_clock::time_point now) {
    onWriteThread(log, [now](XQLog& l) { l.mClock = [now] { return now; }; });
  }
  static int64_t byteCount(XQLog& log) {
    int64_t count = 0;
    onWriteThread(log, [&](XQLog& l) { count = l.byteCount(); });
    return count;
  }
  static void closeStream(XQLog& log) {
    onWriteThread(log, [](XQLog& l) { l.stream().reset(); });
  }
};

namespace {

using xqtest::readFile;

std::chrono::system_clock::time_point localTime(int year, int month, int day, int hour, int minute,
                                                int second) {
  std::tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  fields.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&fields));
}

// Collects the lines handed to the log callbacks.
class Collector : public XQLogCallbackInterface {
 public:
  void onLogCallback(const std::string& line) override {
    std::lock_guard<std::mutex> guard(mMutex);
    mLines.push_back(line);
    mChanged.notify_all();
  }
  std::vector<std::string> waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait_for(lock, std::chrono::seconds(10), [&] { return mLines.size() >= count; });
    return mLines;
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<std::string> mLines;
};

class ThrowingCallback : public XQLogCallbackInterface {
 public:
  void onLogCallback(const std::string&) override { throw std::runtime_error("host failure"); }
};

class XQLogTest : public testing::Test {
 protected:
  void SetUp() override {
    // Lines held from before (logged by earlier tests while the log had no folder) lead the first
    // folder set: they go to one of their own, not into this test's files.
    for (const xqtest::TempDir* dir : {&mEarlierLines, &mDir}) {
      for (XQLog* log : {sdk(), msg()}) {
        log->setLogPath(dir->path().string());
        log->flush();
      }
    }
  }
  void TearDown() override {
    for (XQLog* log : {sdk(), msg()}) {
      log->mEnableConsoleLog = false;
      log->setLogPath("");
      log->flush();
    }
    sdk()->setLogLevel(XQLog::XQLOG_LEVEL_ALL);
  }

  static XQLog* sdk() { return XQLog::getInstance(XQLog::kSdkLog); }
  static XQLog* msg() { return XQLog::getInstance(XQLog::kMessageLog); }
  std::string sdkFile() const { return mDir.file(LOG_FILE_LAST_NAME); }
  std::string msgFile() const { return mDir.file(MSG_FILE_LAST_NAME); }

  xqtest::TempDir mEarlierLines;
  xqtest::TempDir mDir;
};

TEST(XQLogFormatTest, PrefixAndMovedNameUseLocalTime) {
  const auto when = localTime(2024, 3, 5, 9, 7, 1) + std::chrono::microseconds(42999);
  EXPECT_EQ(XQLog::timePrefix(when), "[2024/03/05 09:07:01:042]: ");
  EXPECT_EQ(XQLog::movedFileName("tenvik", when), "tenvik_2024-03-05_09-07-01.log");
}

TEST_F(XQLogTest, LevelFiltersOnlyDebugAndWarningLinesOfTheSdkLog) {
  struct Case {
    XQLog::XQLogLevel level;
    bool debugWritten;
    bool warningWritten;
  };
  const Case cases[] = {{XQLog::XQLOG_LEVEL_ALL, true, true},
                        {XQLog::XQLOG_LEVEL_NO_DEBUG, false, true},
                        {XQLog::XQLOG_LEVEL_NO_WARNING, false, false},
                        {static_cast<XQLog::XQLogLevel>(7), false, false}};
  for (const Case& c : cases) {
    sdk()->setLogLevel(c.level);
    const std::string tag = "level" + std::to_string(c.level);
    XQLog::debug() << tag << " debug " << 1 << true;
    XQLog::warning() << tag << " warning";
    XQLog::info() << tag << " info";
    XQLog::error() << tag << " error";
    XQLog::message() << tag << " message";
  }
  sdk()->flush();
  msg()->flush();
  const std::string sdkText = readFile(sdkFile());
  const std::string msgText = readFile(msgFile());
  for (const Case& c : cases) {
    const std::string tag = "level" + std::to_string(c.level);
    SCOPED_TRACE(tag);
    EXPECT_EQ(sdkText.find(tag + " debug 11\n") != std::string::npos, c.debugWritten);
    EXPECT_EQ(sdkText.find(tag + " warning\n") != std::string::npos, c.warningWritten);
    EXPECT_NE(sdkText.find(tag + " info\n"), std::string::npos);
    EXPECT_NE(sdkText.find(tag + " error\n"), std::string::npos);
    EXPECT_NE(msgText.find(tag + " message\n"), std::string::npos);
    EXPECT_EQ(sdkText.find(tag + " message"), std::string::npos);
  }
  // Every line starts with the time prefix.
  std::istringstream lines(sdkText);
  for (std::string line; std::getline(lines, line);) {
    ASSERT_GE(line.size(), 27u);
    EXPECT_EQ(line[0], '[');
    EXPECT_EQ(line.substr(24, 3), "]: ") << line;
  }
}

TEST_F(XQLogTest, FileGetsMaskedLineWhileEchoAndCallbacksGetItUnmasked) {
  Collector collector;
  ThrowingCallback throwing;
  sdk()->addLogCallback(&throwing);  // must not keep the other callback from its lines
  sdk()->addLogCallback(&collector);
  sdk()->addLogCallback(&collector);  // registering twice changes nothing
  sdk()->mEnableConsoleLog = true;
  msg()->mEnableConsoleLog = true;
  testing::internal::CaptureStdout();
  XQLog::info() << "deviceId: 12345";
  XQLog::message() << "from: abc/de";
  const std::string echoed = testing::internal::GetCapturedStdout();
  const std::vector<std::string> delivered = collector.waitFor(1);
  sdk()->removeLogCallback(&collector);
  sdk()->removeLogCallback(&throwing);
  sdk()->flush();
  msg()->flush();

  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].substr(27), "deviceId: 12345");
  EXPECT_NE(echoed.find("[0]" + delivered[0] + "\n"), std::string::npos) << echoed;
  EXPECT_NE(echoed.find("]: from: abc/de\n"), std::string::npos) << echoed;
  // The message log's line is echoed behind its index: "[1][2024/...]: from: abc/de".
  EXPECT_EQ(echoed.substr(echoed.find("]: from: abc/de") - 27, 4), "[1][") << echoed;
  EXPECT_EQ(readFile(sdkFile()).substr(27), "deviceId: *****\n");
  EXPECT_EQ(readFile(msgFile()).substr(27), "from: ***/**\n");
}

TEST_F(XQLogTest, RotatesWhenCountedBytesExceedLimit) {
  // Exactly 5,242,879 counted bytes (line ends are not counted) do not rotate.
  const std::string chunk(1048575, 'a');
  for (int i = 0; i < 5; ++i) {
    sdk()->addTaskToSave(chunk);
  }
  sdk()->addTaskToSave("abcd");
  sdk()->flush();
  EXPECT_EQ(test::XQLogPeer::byteCount(*sdk()), 5242879);
  EXPECT_EQ(sdk()->getLogFiles(false, ""), std::vector<std::string>{LOG_FILE_LAST_NAME});

  sdk()->addTaskToSave("x");  // the 5,242,880th byte
  sdk()->flush();
  const std::vector<std::string> files = sdk()->getLogFiles(false, "");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[1], LOG_FILE_LAST_NAME);
  EXPECT_EQ(XQPathUtil::fileSize(mDir.file(files[0])), 5242880 + 7);
  EXPECT_EQ(XQPathUtil::fileSize(sdkFile()), 0);
  EXPECT_EQ(test::XQLogPeer::byteCount(*sdk()), 0);
}

TEST_F(XQLogTest, KeepsTheThreeNewestMovedFiles) {
  const auto start = localTime(2024, 3, 5, 9, 7, 1);
  std::vector<std::string> moved;
  for (int i = 0; i < 4; ++i) {
    const auto now = start + std::chrono::seconds(i);
    moved.push_back(XQLog::movedFileName(LOG_FILE_BASE_NAME, now));
    test::XQLogPeer::setClock(*sdk(), now);
    sdk()->addTaskToSave("line " + std::to_string(i));
    test::XQLogPeer::onWriteThread(*sdk(), [](XQLog& log) { log.switchLogFile(); });
  }
  test::XQLogPeer::setClock(*sdk(), std::chrono::system_clock::now());
  EXPECT_EQ(sdk()->getLogFiles(false, ""),
            (std::vector<std::string>{moved[1], moved[2], moved[3], LOG_FILE_LAST_NAME}));
  EXPECT_FALSE(XQPathUtil::isFileExist(mDir.file(moved[0])));
  EXPECT_EQ(readFile(mDir.file(moved[3])), "line 3\n");
  // The message log's files are not the SDK log's.
  EXPECT_EQ(msg()->getLogFiles(false, ""), std::vector<std::string>{MSG_FILE_LAST_NAME});
}

// Two rotations within one second: the second moved file takes a name of its own instead of
// replacing the first, so no line is lost.
TEST_F(XQLogTest, RotationsWithinOneSecondKeepEveryMovedFile) {
  const auto now = localTime(2024, 3, 5, 9, 7, 1);
  test::XQLogPeer::setClock(*sdk(), now);
  for (int i = 0; i < 2; ++i) {
    sdk()->addTaskToSave("line " + std::to_string(i));
    test::XQLogPeer::onWriteThread(*sdk(), [](XQLog& log) { log.switchLogFile(); });
  }
  test::XQLogPeer::setClock(*sdk(), std::chrono::system_clock::now());
  const std::string first = XQLog::movedFileName(LOG_FILE_BASE_NAME, now);
  const std::string second = first.substr(0, first.size() - 4) + "_1.log";
  EXPECT_EQ(readFile(mDir.file(first)), "line 0\n");
  EXPECT_EQ(readFile(mDir.file(second)), "line 1\n");
  std::vector<std::string> files = sdk()->getLogFiles(false, "");
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{LOG_FILE_LAST_NAME, first, second}));
}

// Many rotations within one second, more than the moved files kept: pruning takes the oldest
// moved files, never the newest (a name freed by pruning is not taken again, and "_10" is newer
// than "_9"); a rotation in the next second is newer still.
TEST_F(XQLogTest, ManyRotationsWithinOneSecondKeepTheNewestMovedFiles) {
  const auto now = localTime(2024, 3, 5, 9, 7, 1);
  auto rotate = [this](int i) {
    sdk()->addTaskToSave("line " + std::to_string(i));
    test::XQLogPeer::onWriteThread(*sdk(), [](XQLog& log) { log.switchLogFile(); });
  };
  auto keptLines = [this] {
    std::vector<std::string> lines;
    for (const std::string& name : sdk()->getLogFiles(false, "")) {
      if (name != LOG_FILE_LAST_NAME) lines.push_back(readFile(mDir.file(name)));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  struct Case {
    int rotations;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {5, {"line 2\n", "line 3\n", "line 4\n"}},
      {12, {"line 10\n", "line 11\n", "line 9\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rotations);
    for (const std::string& name : sdk()->getLogFiles(false, "")) {
      if (name != LOG_FILE_LAST_NAME) std::remove(mDir.file(name).c_str());
    }
    test::XQLogPeer::setClock(*sdk(), now);
    for (int i = 0; i < c.rotations; ++i) rotate(i);
    EXPECT_EQ(keptLines(), c.kept);
  }
  test::XQLogPeer::setClock(*sdk(), now + std::chrono::seconds(1));
  rotate(12);
  test::XQLogPeer::setClock(*sdk(), std::chrono::system_clock::now());
  EXPECT_EQ(keptLines(), (std::vector<std::string>{"line 10\n", "line 11\n", "line 12\n"}));
  EXPECT_EQ(readFile(mDir.file(XQLog::movedFileName(LOG_FILE_BASE_NAME,
                                                    now + std::chrono::seconds(1)))),
            "line 12\n");
}

TEST_F(XQLogTest, DeletedCurrentFileIsRecreatedByTheNextLine) {
  sdk()->addTaskToSave("before");
  sdk()->flush();
  ASSERT_EQ(readFile(sdkFile()), "before\n");
  ASSERT_EQ(std::remove(sdkFile().c_str()), 0);
  sdk()->addTaskToSave("after");
  sdk()->flush();
  EXPECT_EQ(readFile(sdkFile()), "after\n");
  EXPECT_EQ(test::XQLogPeer::byteCount(*sdk()), 5);
}

TEST_F(XQLogTest, ExistingFileIsContinuedWhenTheStreamIsNotOpen) {
  sdk()->addTaskToSave("earlier run");
  sdk()->flush();
  test::XQLogPeer::closeStream(*sdk());
  sdk()->addTaskToSave("this run");
  sdk()->flush();
  EXPECT_EQ(readFile(sdkFile()), "earlier run\nthis run\n");
  EXPECT_EQ(test::XQLogPeer::byteCount(*sdk()), 11 + 1 + 8);
}

// A full disk refuses a write of the log's file; once there is space again the next lines reach
// that file, each on a line of its own.
TEST_F(XQLogTest, LinesReachTheFileAgainOnceAFullDiskHasSpace) {
  xqtest::SmallDisk disk(256 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs could be mounted: " << disk.error();
  sdk()->setLogPath(disk.path());
  sdk()->addTaskToSave("before");
  sdk()->flush();
  ASSERT_TRUE(disk.fill());
  // Longer than the room left in the file's last block: the write is refused part way.
  sdk()->addTaskToSave(std::string(64 * 1024, 'x'));
  sdk()->flush();
  disk.free();
  sdk()->addTaskToSave("after");
  sdk()->flush();
  const std::string text = readFile(disk.file(LOG_FILE_LAST_NAME));
  sdk()->setLogPath(mDir.path().string());
  sdk()->flush();
  EXPECT_EQ(text.compare(0, 7, "before\n"), 0) << text.substr(0, 64);
  ASSERT_GE(text.size(), 7u);
  EXPECT_EQ(text.substr(text.size() - 7), "\nafter\n");
}

TEST_F(XQLogTest, FolderChangeSendsLaterLinesToTheNewFolder) {
  xqtest::TempDir other;
  sdk()->addTaskToSave("old folder");
  sdk()->setLogPath(other.path().string());
  sdk()->addTaskToSave("new folder");
  sdk()->flush();
  EXPECT_EQ(sdk()->logPath(), other.path().string());
  EXPECT_EQ(readFile(sdkFile()), "old folder\n");
  EXPECT_EQ(readFile(other.file(LOG_FILE_LAST_NAME)), "new folder\n");
  EXPECT_EQ(test::XQLogPeer::byteCount(*sdk()), 10);
  sdk()->setLogPath(mDir.path().string());
  sdk()->flush();
}

// A host's current folder is not the library's: until a folder is set the lines wait in memory
// (up to a cap), then lead the first file; the file is private whatever the umask.
TEST_F(XQLogTest, LinesBeforeAFolderIsSetLeadTheFirstFileAndNoFileIsWrittenMeanwhile) {
  sdk()->setLogPath("");
  sdk()->flush();
  EXPECT_EQ(sdk()->logPath(), "");
  EXPECT_TRUE(sdk()->getLogFiles(false, "").empty());
  EXPECT_EQ(sdk()->compress2GZfile("packed.gz"), "");
  sdk()->addTaskToSave("held line deviceId: 12345");
  const std::string filler(1000, 'x');
  for (size_t i = 0; i < XQLog::kHeldBytes / filler.size() + 10; ++i) sdk()->addTaskToSave(filler);
  sdk()->flush();
  xqtest::TempDir folder;
  const mode_t umaskBefore = ::umask(0);
  sdk()->setLogPath(folder.path().string());
  sdk()->addTaskToSave("after the folder");
  sdk()->flush();
  ::umask(umaskBefore);
  const std::string text = readFile(folder.file(LOG_FILE_LAST_NAME));
  EXPECT_EQ(text.rfind("held line deviceId: *****\n", 0), 0u) << text.substr(0, 80);
  EXPECT_LE(text.size(), XQLog::kHeldBytes + 100);
  EXPECT_EQ(text.substr(text.size() - 17), "after the folder\n");
  EXPECT_EQ(test::XQLogPeer::byteCount(*sdk()), static_cast<int64_t>(text.size()) - 1);
  struct stat info {};
  ASSERT_EQ(::stat(folder.file(LOG_FILE_LAST_NAME).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, XQPathUtil::kPrivateFileMode);
  sdk()->setLogPath(mDir.path().string());
  sdk()->flush();
}

// Ending the log's threads while other threads go on logging: the next writer starts only
// after the earlier one has written its lines, so each thread's lines reach the file whole and
// in the order they were ended.
TEST_F(XQLogTest, JoiningTheThreadsWhileOthersLogKeepsEveryLineWholeAndInOrder) {
  constexpr int kThreads = 3;
  constexpr int kLines = 4000;
  std::atomic<int> finished{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t, &finished] {
      for (int n = 0; n < kLines; ++n) {
        XQLog::getInstance(XQLog::kSdkLog)
            ->addTaskToSave("writer" + std::to_string(t) + " line" + std::to_string(n));
      }
      ++finished;
    });
  }
  while (finished.load() < kThreads) sdk()->joinThreads();
  for (std::thread& writer : writers) writer.join();
  sdk()->flush();

  std::vector<int> next(kThreads, 0);
  std::istringstream lines(readFile(sdkFile()));
  for (std::string line; std::getline(lines, line);) {
    int t = -1;
    int n = -1;
    char rest = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "writer%d line%d%c", &t, &n, &rest), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    ASSERT_EQ(n, next[t]) << line;
    ++next[t];
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kLines));
}

// In a child process: a line ended while no writing thread can be started is lost without
// ending the process, and once threads start again the next line reaches the file. Exits 0 when
// it went so, 1 when it did not, 2 when thread starts could not be made to fail.
[[noreturn]] void loseTheLineWhenNoWriterStarts(XQLog& log, const std::string& file) {
  log.joinThreads();  // the next line needs a new writing thread
  if (!xqtest::starveThreadStarts()) _exit(2);
  log.addTaskToSave("while starved");
  xqtest::endThreadStarvation();
  log.addTaskToSave("after");
  log.flush();
  _exit(readFile(file) == "after\n" ? 0 : 1);
}

TEST_F(XQLogTest, LineEndedWhileNoWriterCanStartIsLostWithoutEndingTheProcess) {
  if (!xqtest::kThreadStartsCanBeStarved) GTEST_SKIP() << "thread starts cannot be starved under a sanitizer";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(loseTheLineWhenNoWriterStarts(*sdk(), sdkFile()), testing::ExitedWithCode(0), "");
}

// In a child process: while no writing thread can be started, a folder change and a flush
// return to their caller (the change is lost with the lines) instead of throwing or waiting for
// a writer that never comes. Exits 0 when they did, 1 when not, 2 when thread starts could not
// be made to fail.
[[noreturn]] void returnFromFlushWhenNoWriterStarts(XQLog& log, const std::string& folder) {
  log.joinThreads();
  if (!xqtest::starveThreadStarts()) _exit(2);
  try {
    log.setLogPath(folder);
    log.flush();
  } catch (...) {
    _exit(1);
  }
  xqtest::endThreadStarvation();
  log.flush();
  _exit(0);
}

TEST_F(XQLogTest, FlushWhileNoWriterCanStartReturnsToItsCaller) {
  if (!xqtest::kThreadStartsCanBeStarved) GTEST_SKIP() << "thread starts cannot be starved under a sanitizer";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(returnFromFlushWhenNoWriterStarts(*sdk(), sdkFile() + ".elsewhere"), testing::ExitedWithCode(0), "");
}

TEST_F(XQLogTest, PacksTheLogFilesIntoOneGzipFile) {
  sdk()->addTaskToSave("moved line");
  test::XQLogPeer::onWriteThread(*sdk(), [](XQLog& log) { log.switchLogFile(); });
  sdk()->addTaskToSave("current line deviceId: 12345");
  sdk()->flush();
  const std::vector<std::string> files = sdk()->getLogFiles(false, "");
  ASSERT_EQ(files.size(), 2u);
  const std::string packed = sdk()->compress2GZfile("log.gz");
  EXPECT_EQ(packed, mDir.file("log.gz"));
  EXPECT_EQ(xqtest::runCommand("gzip -t " + xqtest::shellQuote(packed)).exitCode, 0);
  const auto unpacked = xqtest::runCommand("zcat " + xqtest::shellQuote(packed));
  ASSERT_EQ(unpacked.exitCode, 0);
  auto header = [&](const std::string& name) {
    return "\n\n<<<<<<<<<<File: " + mDir.path().string() + "/" + name + " >>>>>>>>>>\n\n";
  };
  EXPECT_EQ(unpacked.output, header(files[0]) + "moved line\n" + header(files[1]) +
                                 "current line deviceId: *****\n");
  // The packed file is not one of the log's files.
  EXPECT_EQ(sdk()->getLogFiles(false, "").size(), 2u);
}

TEST_F(XQLogTest, MovesLogFilesFromTheAppKeyFolder) {
  const std::string newFolder = mDir.file("org#app-id/logs");
  const std::string oldFolder = mDir.file("org#app-key/logs");
  ASSERT_TRUE(XQPathUtil::makeDirectory(newFolder));
  ASSERT_TRUE(XQPathUtil::makeDirectory(oldFolder));
  std::ofstream(oldFolder + "/tenvik.log") << "old current\n";
  std::ofstream(oldFolder + "/tenvik_2020-01-01_00-00-00.log") << "old moved\n";
  std::ofstream(oldFolder + "/unrelated.txt") << "stays\n";
  sdk()->setLogPath(newFolder);
  sdk()->flush();
  sdk()->moveLogFiles("org#app-key", "org#app-id");
  const std::vector<std::string> moved = sdk()->getLogFiles(false, newFolder);
  ASSERT_EQ(moved.size(), 3u);  // the two old files and the new current one
  EXPECT_EQ(readFile(newFolder + "/tenvik_2020-01-01_00-00-00.log"), "old moved\n");
  EXPECT_TRUE(sdk()->getLogFiles(false, oldFolder).empty());
  EXPECT_TRUE(XQPathUtil::isFileExist(oldFolder + "/unrelated.txt"));
}

// The old folder's current file stays where it is when it cannot be renamed (here every free
// name for it is taken by a folder): the live current file of the new folder keeps its lines.
TEST_F(XQLogTest, MovingFromTheAppKeyFolderNeverReplacesTheLiveCurrentFile) {
  const std::string newFolder = mDir.file("org#app-id/logs");
  const std::string oldFolder = mDir.file("org#app-key/logs");
  ASSERT_TRUE(XQPathUtil::makeDirectory(newFolder));
  ASSERT_TRUE(XQPathUtil::makeDirectory(oldFolder));
  std::ofstream(oldFolder + "/" + LOG_FILE_LAST_NAME) << "old current\n";
  const auto now = localTime(2024, 3, 5, 9, 7, 1);
  const std::string moved = XQLog::movedFileName(LOG_FILE_BASE_NAME, now);
  ASSERT_TRUE(XQPathUtil::makeDirectory(oldFolder + "/" + moved));
  for (int n = 1; n < 1000; ++n) {
    const std::string name = moved.substr(0, moved.size() - 4) + "_" + std::to_string(n) + ".log";
    ASSERT_TRUE(XQPathUtil::makeDirectory(oldFolder + "/" + name));
  }
  sdk()->setLogPath(newFolder);
  sdk()->addTaskToSave("live line");
  sdk()->flush();
  test::XQLogPeer::setClock(*sdk(), now);
  sdk()->moveLogFiles("org#app-key", "org#app-id");
  test::XQLogPeer::setClock(*sdk(), std::chrono::system_clock::now());
  sdk()->flush();
  const std::string live = readFile(newFolder + "/" + LOG_FILE_LAST_NAME);
  EXPECT_EQ(live.find("old current"), std::string::npos) << live;
  EXPECT_NE(live.find("live line\n"), std::string::npos) << live;
  EXPECT_EQ(readFile(oldFolder + "/" + LOG_FILE_LAST_NAME), "old current\n");
}

// ---- Masking ----------------------------------------------------------------------------------

struct MaskCase {
  std::string line;
  std::string masked;
};

class XQLogMaskingTest : public testing::TestWithParam<MaskCase> {};

TEST_P(XQLogMaskingTest, MasksTheValuesOfTheFirstMatchingKeyWordGroup) {
  const MaskCase& c = GetParam();
  EXPECT_EQ(XQLog::maskingMessage(c.line), c.masked);
  const std::string prefix = "[2024/03/05 09:07:01:042]: ";
  EXPECT_EQ(XQLog::maskingMessage(prefix + c.line), prefix + c.masked);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, XQLogMaskingTest,
    testing::Values(
        MaskCase{"appkey:org1#app1234", "appkey:****#****234"},
        MaskCase{"appkey:ab#cdefg", "appkey:**#****g"},
        MaskCase{"appkey:abcdef, tag #123", "appkey:abcdef, ****#123"},
        MaskCase{"url=app_key=org1%23appname&x=1", "url=app_key=****%23****ame&x=1"},
        MaskCase{"appkey:plainvalue", "appkey:plainvalue"},
        MaskCase{"deviceId: 12345", "deviceId: *****"},
        MaskCase{"deviceId: 123456789012", "deviceId: 123456789012"},
        MaskCase{"deviceId: 12345678901234567890", "deviceId: ****5678901234567890"},
        MaskCase{"uuid: 123e4567-e89b-12d3-a456-426614174000",
                 "uuid: 123e4567********************14174000"},
        MaskCase{"domain: a.b.cc.d:443", "domain: a.*.**.d:***"},
        MaskCase{"setServer: 10.20.30.40:5222", "setServer: 10.**.**.40:****"},
        MaskCase{"domain: a.b.c ip: 1.2.3.4", "domain: a.*.c ip: 1.*.*.4"},
        MaskCase{"Client: 1.2.3.4:5 Server: 6.7.8.9:10", "Client: 1.*.*.4:* Server: 6.*.*.9:**"},
        MaskCase{"from: org#app_alice/phone_5550172648", "from: org#a********/********50172648"},
        MaskCase{"from: abc/de", "from: ***/**"},
        MaskCase{"from: a/bc to: d/ef muc_id: g/hi", "from: */** to: */** muc_id: */**"},
        MaskCase{"from: a/bc muc_id: g/hi", "from: */** muc_id: g/hi"},
        MaskCase{"to: abcdefghij", "to: abcdefghij"},
        MaskCase{"{\"deviceId\": \"12345\"}", "{\"deviceId\": \"12345\"}"},
        MaskCase{"{\"deviceId\":\"12345\"}", "{\"deviceId\":\"*****\"}"},
        MaskCase{"appkey:org1#app1234 deviceId: 12345", "appkey:****#****234 deviceId: 12345"},
        MaskCase{"deviceId: 12345, deviceId: 67890", "deviceId: *****, deviceId: *****"},
        MaskCase{"deviceId is 12345, deviceId: 67890", "deviceId is 12345, deviceId: 67890"},
        MaskCase{"guid: abc device_uuid: def resource: ghi",
                 "guid: *** device_uuid: *** resource: ***"},
        MaskCase{"uuid: abc device_token: def device_Id: ghi device_id: jkl",
                 "uuid: *** device_token: *** device_Id: *** device_id: ***"},
        MaskCase{"resource: mobile1", "resource: *******"},
        MaskCase{"connectSocket: 1.2.3.4:80", "connectSocket: 1.*.*.4:**"},
        MaskCase{"nothing to see here", "nothing to see here"},
        MaskCase{"deviceId:", "deviceId:"},
        MaskCase{"deviceId::12345", "deviceId::12345"},
        MaskCase{"", ""}));

TEST(XQLogConvertTest, MasksFromTheStartPositionOnAndIgnoresUnknownKeyWords) {
  EXPECT_EQ(XQLog::convertMessage("deviceId: 1, deviceId: 2", "deviceId", 5),
            "deviceId: 1, deviceId: *");
  EXPECT_EQ(XQLog::convertMessage("to: abc/de", "to", 0), "to: ***/**");
  EXPECT_EQ(XQLog::convertMessage("name: abc/de", "name", 0), "name: abc/de");
  EXPECT_EQ(XQLog::convertMessage("deviceId: 1", "deviceId", 100), "deviceId: 1");
}

}  // namespace
}  // namespace test
}  // namespace tenvik

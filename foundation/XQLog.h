#pragma once
// The core's two logs: the SDK log "tenvik.log" (diagnostic lines of every component, filtered
// by level) and the message log "xq_msg.log" (message traffic and connection changes). Callers
// end lines through a Logstream; the log echoes them to the console when enabled and writes them
// on its own worker thread: callbacks get the line unmasked, the file gets it with identifying
// values masked, and the file rotates after 5 MiB, keeping the three newest moved files.
//
//   XQLog::debug() << "connect to " << host;     // SDK log, debug line
//   XQLog::message() << "send msg " << msgId;    // message log
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Logstream.h"
#include "foundation/XQLogCallbackInterface.h"
#include "foundation/XQSet.h"

namespace tenvik {
namespace test {
class XQLogPeer;
}

class XQTaskQueue;

inline constexpr char LOG_FILE_BASE_NAME[] = "tenvik";
inline constexpr char LOG_FILE_LAST_NAME[] = "tenvik.log";
inline constexpr char MSG_FILE_BASE_NAME[] = "xq_msg";
inline constexpr char MSG_FILE_LAST_NAME[] = "xq_msg.log";

class XQLog {
 public:
  // Which lines of the SDK log are written: 0 all, 1 no debug lines, 2 (or more) no debug and no
  // warning lines. The message log is never filtered.
  enum XQLogLevel : int32_t {
    XQLOG_LEVEL_ALL = 0,
    XQLOG_LEVEL_NO_DEBUG = 1,
    XQLOG_LEVEL_NO_WARNING = 2,
  };

  static constexpr int kSdkLog = 0;
  static constexpr int kMessageLog = 1;
  // A log file is moved aside once the bytes counted for it exceed this.
  static constexpr int64_t kRotationThresholdBytes = 5 * 1024 * 1024 - 1;
  // Moved log files kept besides the current file.
  static constexpr size_t kKeptMovedFiles = 3;
  // Bytes of lines held while the log has no folder; later lines are dropped from the file.
  static constexpr size_t kHeldBytes = 256 * 1024;

  // Returns the message log for |index| 1 and the SDK log for any other value; each is made once.
  static XQLog* getInstance(int index);

  // Shorthands for the streams of the SDK log (info, debug, warning, error) and the message log.
  static Logstream info() { return getInstance(kSdkLog)->getLogStream(); }
  static Logstream debug() { return getInstance(kSdkLog)->getDebugLogStream(); }
  static Logstream warning() { return getInstance(kSdkLog)->getWarningLogStream(); }
  static Logstream error() { return getInstance(kSdkLog)->getErrorLogStream(); }
  static Logstream message() { return getInstance(kMessageLog)->getMsgLogStream(); }

  XQLog(const XQLog&) = delete;
  XQLog& operator=(const XQLog&) = delete;

  // Returns a stream of an info line of the SDK log; never filtered.
  Logstream getLogStream();
  // Returns a stream of an error line of the SDK log; never filtered.
  Logstream getErrorLogStream();
  // Returns a stream of a warning line of the SDK log, inert at level 2 and above.
  Logstream getWarningLogStream();
  // Returns a stream of a debug line of the SDK log, inert at level 1 and above.
  Logstream getDebugLogStream();
  // Returns a stream of a line of the message log; never filtered.
  Logstream getMsgLogStream();

  // Sets the SDK log's |level|, effective for the next stream obtained.
  void setLogLevel(XQLogLevel level);
  XQLogLevel getLogLevel() const;

  // Points the log at |folder|: lines ended before this call go to the old folder, later ones to
  // "|folder|/<base name>.log". Until a folder is set (and after an empty |folder|) no file is
  // written: the lines are held, up to kHeldBytes, and written first into the next folder set.
  // Returns at once; the change runs on the writing thread.
  void setLogPath(const std::string& folder);
  // Returns the log folder (empty until setLogPath has taken effect).
  std::string logPath();

  // Registers |callback| to receive every saved line unmasked; registering twice changes nothing.
  void addLogCallback(XQLogCallbackInterface* callback);
  // Unregisters |callback|; waits for a delivery in progress, after which it is not called.
  void removeLogCallback(XQLogCallbackInterface* callback);

  // Returns the names of this log's files in |folder| (the log folder when empty): the moved
  // files oldest first, the current file last; none while the log has no folder. |unused| has
  // no effect.
  std::vector<std::string> getLogFiles(bool unused, const std::string& folder);
  // Packs this log's files into the gzip file "<log folder>/|name|" and returns its path; empty
  // while the log has no folder.
  std::string compress2GZfile(const std::string& name);
  // After a switch from |appKey| to |appId|, moves the log files of the folder named with the
  // app key into the current log folder.
  void moveLogFiles(const std::string& appKey, const std::string& appId);

  // Echoes the finished |line| when console echo is on and queues it for writing.
  void addTaskToSave(std::string line);
  // Delivers |line| to the callbacks, writes it masked to the current file and rotates the file
  // when due. Runs on the writing thread.
  void saveLog(const std::string& line);
  // Moves the current file aside under a time-stamped name and starts a new one, keeping the
  // three newest moved files. Runs on the writing thread.
  void switchLogFile();
  // Blocks until every line ended before this call has been written and flushed. Not for use
  // on the log's own writing thread.
  void flush();
  // Writes every line ended so far, hands the callbacks theirs, then ends and joins the log's
  // threads; the next line starts them again. For a host library that shuts down: no thread of
  // it outlives the shutdown. Not for use on the log's own threads.
  void joinThreads();

  // Returns |line| with identifying values partly replaced by '*', by the first group of key
  // words that changes it.
  static std::string maskingMessage(const std::string& line);
  // Returns |line| with the values after each occurrence of |key| from |start| on masked by the
  // key word's rule.
  static std::string convertMessage(const std::string& line, const std::string& key,
                                    unsigned long start);
  // Orders full paths of log files: current files last, the others by status-change time.
  static bool less_fileCreateTime(const std::string& a, const std::string& b);

  // Returns the line prefix "[YYYY/MM/DD hh:mm:ss:mmm]: " for the local time of |now|.
  static std::string timePrefix(std::chrono::system_clock::time_point now);
  // Returns the name a file of |baseName| is moved to at the local time of |now|.
  static std::string movedFileName(const std::string& baseName,
                                   std::chrono::system_clock::time_point now);

  // Console echo of every line ("[<index>]" and the unmasked line); off at first.
  std::atomic<bool> mEnableConsoleLog{false};

 private:
  friend class test::XQLogPeer;
  friend class Logstream;
  struct Batch;

  explicit XQLog(int index);
  ~XQLog() = delete;  // the two logs live until the process ends

  const char* baseName() const;
  std::string currentFilePath(const std::string& folder) const;
  std::unique_ptr<std::ofstream>& stream();
  int64_t& byteCount();
  // Queues |task| on the writing thread behind every line ended so far; false when no writing
  // thread can be started (|task| is dropped).
  bool queueBehindLines(std::function<void()> task);
  // Queues |task| on the write queue, behind the writer joinThreads replaced while that one
  // still writes; mPendingLock held. False when no thread can be started.
  bool queueWriteLocked(std::function<void()> task);
  // Echoes the line |prefix| + |text| when enabled and adds it to the open batch.
  void endLine(std::string_view prefix, std::string_view text);
  void writeBatch(const std::shared_ptr<Batch>& batch);
  void deliverToCallbacks(std::vector<std::string> lines);
  void openCurrentFile(const std::string& path);
  void ensureCurrentFile();
  void writeLine(std::string_view line);
  void changeFolder(const std::string& folder);

  std::unique_ptr<std::ofstream> mSdkStream;
  std::unique_ptr<std::ofstream> mMsgStream;
  std::recursive_mutex mFolderLock;
  std::shared_ptr<XQTaskQueue> mWriteQueue;
  std::shared_ptr<XQTaskQueue> mCallbackQueue;  // guarded by mCallbackQueueLock
  std::mutex mCallbackQueueLock;
  std::atomic<int32_t> mLevel{XQLOG_LEVEL_ALL};
  int64_t mSdkByteCount = 0;
  int64_t mMsgByteCount = 0;
  XQSet<XQLogCallbackInterface*> mCallbacks;
  std::string mLogPath;
  // Masked lines ended while there was no folder, for the first file opened; writing thread only.
  std::string mHeldLines;
  const int mLogIndex;

  // Lines ended but not yet written, gathered so that a burst costs one hand-over.
  std::mutex mPendingLock;
  std::shared_ptr<Batch> mOpenBatch;
  // Ready once the writer that joinThreads replaced has written its lines; empty when none is.
  std::shared_future<void> mWriterGate;
  static constexpr size_t kSpareBatches = 4;
  std::vector<std::shared_ptr<Batch>> mSpareBatches;
  std::string mMaskBuffer;
  static constexpr size_t kFileBufferBytes = 64 * 1024;
  std::unique_ptr<char[]> mFileBuffer;
  // The clock of the moved-file names; replaced by tests.
  std::function<std::chrono::system_clock::time_point()> mClock = [] {
    return std::chrono::system_clock::now();
  };
};

}  // namespace tenvik

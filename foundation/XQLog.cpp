#include "foundation/XQLog.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <future>
#include <iostream>
#include <string_view>
#include <system_error>
#include <utility>

#include "foundation/XQFileCompressor.h"
#include "foundation/XQPathUtil.h"
#include "foundation/XQTaskQueue.h"

namespace tenvik {

// Lines ended but not yet written, kept end to end in one buffer so that a burst of lines costs
// the logging threads neither an allocation nor a hand-over per line.
struct XQLog::Batch {
  // Small enough to come from the heap rather than a fresh mapping.
  static constexpr size_t kCapacity = 64 * 1024;

  Batch() { text.reserve(kCapacity); }

  std::string text;
  std::vector<size_t> ends;  // the end offset of each line in |text|

  void add(std::string_view prefix, std::string_view line) {
    text.append(prefix).append(line);
    ends.push_back(text.size());
  }
  template <typename F>
  void forEachLine(F&& f) const {
    size_t start = 0;
    for (size_t end : ends) {
      f(std::string_view(text).substr(start, end - start));
      start = end;
    }
  }
};

namespace {

// ---- Masking of identifying values ----------------------------------------------------------

enum class MaskRule { kAppKey, kAppKeyEscaped, kAddress, kHost, kIdentifier, kNone };

MaskRule maskRuleFor(std::string_view key) {
  if (key == "appkey") return MaskRule::kAppKey;
  if (key == "app_key") return MaskRule::kAppKeyEscaped;
  if (key == "from" || key == "to" || key == "muc_id") return MaskRule::kAddress;
  if (key == "domain" || key == "ip" || key == "setServer" || key == "connectSocket" ||
      key == "Client" || key == "Server") {
    return MaskRule::kHost;
  }
  if (key == "guid" || key == "device_uuid" || key == "resource" || key == "uuid" ||
      key == "device_Id" || key == "device_id" || key == "deviceId" || key == "device_token") {
    return MaskRule::kIdentifier;
  }
  return MaskRule::kNone;
}

// Replaces line[from, from + count) by '*'; records whether any character really changed.
void star(std::string& line, size_t from, size_t count, bool& changed) {
  for (size_t i = from; i < from + count; ++i) {
    if (line[i] != '*') {
      line[i] = '*';
      changed = true;
    }
  }
}

// An app key written "org%23app" (URL-escaped '#'): up to four characters on each side.
void maskEscapedAppKey(std::string& line, size_t start, size_t end, bool& changed) {
  const size_t length = end - start;
  if (length < 3) {
    return;
  }
  const size_t escape = std::string_view(line).substr(start, length).find("%23");
  if (escape == std::string_view::npos) {
    return;
  }
  star(line, start + escape + 3, std::min<size_t>(4, length - escape - 3), changed);
  star(line, start + escape - std::min<size_t>(4, escape), std::min<size_t>(4, escape), changed);
}

// An app key written "org#app": up to four characters after the '#' (inside the value) and up to
// four before it.
void maskAppKey(std::string& line, size_t start, size_t end, bool& changed) {
  const size_t hash = line.find('#', start);
  if (hash == std::string::npos) {
    maskEscapedAppKey(line, start, end, changed);
    return;
  }
  if (hash < end) {
    star(line, hash + 1, std::min<size_t>(4, end - hash - 1), changed);
  }
  const size_t before = std::min<size_t>(4, hash - start);
  star(line, hash - before, before, changed);
}

// A user address "app_user/resource" or "user@domain": eight characters on each side of the
// first '/' (or, without one, the first '@').
void maskAddress(std::string& line, size_t start, size_t end, bool& changed) {
  std::string_view value = std::string_view(line).substr(start, end - start);
  size_t pivot = value.find('/');
  if (pivot == std::string_view::npos) {
    pivot = value.find('@');
  }
  if (pivot == std::string_view::npos) {
    return;
  }
  star(line, start + pivot + 1, std::min<size_t>(8, value.size() - pivot - 1), changed);
  const size_t before = std::min<size_t>(8, pivot);
  star(line, start + pivot - before, before, changed);
}

// A host "a.b.c.d:port": the port and every dot-separated part but the first and the last.
void maskHost(std::string& line, size_t start, size_t end, bool& changed) {
  const size_t colon = std::string_view(line).substr(start, end - start).find(':');
  if (colon != std::string_view::npos) {
    star(line, start + colon + 1, end - start - colon - 1, changed);
  }
  for (size_t dot = line.find('.', start); dot < end;) {
    const size_t next = line.find('.', dot + 1);
    if (next >= end) {
      break;
    }
    star(line, dot + 1, next - dot - 1, changed);
    dot = next;
  }
}

// A device or user id: short ones entirely, long ones but for their first and last eight.
void maskIdentifier(std::string& line, size_t start, size_t end, bool& changed) {
  const size_t length = end - start;
  if (length <= 7) {
    star(line, start, length, changed);
  } else if (length >= 17 && length <= 23) {
    star(line, start, length - 16, changed);
  } else if (length >= 24) {
    star(line, start + 8, length - 16, changed);
  }
}

// Masks in place the values after each occurrence of |key| from |start| on; returns whether the
// line changed. Stops at the first occurrence that is not followed by a well-formed value.
bool maskKeyValues(std::string& line, std::string_view key, size_t start) {
  const MaskRule rule = maskRuleFor(key);
  bool changed = false;
  while (start <= line.size()) {
    const size_t keyPos = line.find(key, start);
    if (keyPos == std::string::npos) {
      break;
    }
    size_t separator = line.find(':', keyPos);
    if (separator == std::string::npos) {
      separator = line.find('=', keyPos);
    }
    if (separator == std::string::npos || separator - (keyPos + key.size()) > 2) {
      break;
    }
    size_t valueStart = separator + 1;
    if (line.size() - valueStart < 2 || line[valueStart] == ':') {
      break;
    }
    if (line[valueStart] == '"') {
      ++valueStart;
    }
    while (valueStart < line.size() && line[valueStart] == ' ') {
      ++valueStart;
    }
    if (valueStart >= line.size()) {
      break;
    }
    // The terminators are tried in priority order, each over the whole rest of the line.
    size_t valueEnd = std::string::npos;
    for (char terminator : {'"', ',', '&', ' ', '}'}) {
      valueEnd = line.find(terminator, valueStart);
      if (valueEnd != std::string::npos) {
        break;
      }
    }
    if (valueEnd == std::string::npos) {
      valueEnd = line.size();
    }
    switch (rule) {
      case MaskRule::kAppKey:
        maskAppKey(line, valueStart, valueEnd, changed);
        return changed;
      case MaskRule::kAppKeyEscaped:
        maskEscapedAppKey(line, valueStart, valueEnd, changed);
        return changed;
      case MaskRule::kNone:
        return changed;
      case MaskRule::kAddress:
        maskAddress(line, valueStart, valueEnd, changed);
        break;
      case MaskRule::kHost:
        maskHost(line, valueStart, valueEnd, changed);
        break;
      case MaskRule::kIdentifier:
        maskIdentifier(line, valueStart, valueEnd, changed);
        break;
    }
    start = valueEnd;
  }
  return changed;
}

// The key words that lead the eleven groups, in the order the groups are tried.
constexpr std::string_view kLeadKeys[] = {"appkey", "app_key",       "domain",    "guid",
                                          "Client", "connectSocket", "setServer", "uuid",
                                          "resource", "from",        "deviceId"};
constexpr size_t kLeadKeyCount = std::size(kLeadKeys);

// Returns one bit per lead key word present in |line|, found in a single pass: most lines hold
// none of them, and eleven separate searches would cost the writer most of its time.
uint32_t presentLeadKeys(std::string_view line) {
  static const std::array<uint16_t, 256> byFirstByte = [] {
    std::array<uint16_t, 256> table{};
    for (size_t k = 0; k < kLeadKeyCount; ++k) {
      table[static_cast<unsigned char>(kLeadKeys[k][0])] |= static_cast<uint16_t>(1u << k);
    }
    return table;
  }();
  uint32_t present = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    uint32_t candidates = byFirstByte[static_cast<unsigned char>(line[i])] & ~present;
    while (candidates != 0) {
      const int k = std::countr_zero(candidates);
      candidates &= candidates - 1;
      const std::string_view key = kLeadKeys[k];
      // Every key word has two or more bytes; the second byte rules out most candidates cheaply.
      if (i + key.size() <= line.size() && line[i + 1] == key[1] &&
          line.compare(i + 2, key.size() - 2, key.substr(2)) == 0) {
        present |= 1u << k;
      }
    }
  }
  return present;
}

// Masks |line| in place by the first group of key words whose lead word changes it.
void maskLine(std::string& line) {
  const uint32_t present = presentLeadKeys(line);
  if (present == 0) {
    return;
  }
  auto lead = [&](size_t k) {
    return (present & (1u << k)) != 0 && maskKeyValues(line, kLeadKeys[k], 0);
  };
  auto apply = [&line](std::string_view key) {
    return line.find(key) != std::string::npos && maskKeyValues(line, key, 0);
  };
  if (lead(0) || lead(1)) {  // appkey, app_key
    return;
  }
  if (lead(2)) {  // domain
    apply("ip");
  } else if (lead(3)) {  // guid
    if (apply("device_uuid")) apply("resource");
  } else if (lead(4)) {  // Client
    apply("Server");
  } else if (lead(5) || lead(6)) {  // connectSocket, setServer
    return;
  } else if (lead(7)) {  // uuid
    if (apply("device_token")) {
      apply("device_Id");
      apply("device_id");
    }
  } else if (lead(8)) {  // resource
    return;
  } else if (lead(9)) {  // from
    if (apply("to")) apply("muc_id");
  } else {
    lead(10);  // deviceId
  }
}

// ---- Files ----------------------------------------------------------------------------------

bool nameMarksCurrentFile(const std::string& path) {
  const std::string name = XQPathUtil::lastPathComponent(path);
  return name.find(LOG_FILE_LAST_NAME) != std::string::npos ||
         name.find(MSG_FILE_LAST_NAME) != std::string::npos;
}

// The number N of a moved name of the form "<stem>_N.log" (a second rotation within one
// second), 0 for any other name; |stem| receives the name without its "_N".
long sameSecondNumber(const std::string& name, std::string* stem) {
  if (stem) *stem = name;
  constexpr std::string_view kEnd = ".log";
  if (name.size() <= kEnd.size() || !name.ends_with(kEnd)) {
    return 0;
  }
  const size_t end = name.size() - kEnd.size();
  size_t digits = end;
  while (digits > 0 && std::isdigit(static_cast<unsigned char>(name[digits - 1]))) --digits;
  if (digits == end || digits == 0 || name[digits - 1] != '_' || end - digits > 9) {
    return 0;
  }
  if (stem) *stem = name.substr(0, digits - 1).append(kEnd);
  return std::stol(name.substr(digits, end - digits));
}

// Order of moved names for pruning, oldest first: byte order of the names, except that the
// moved files of one second follow the plain name in the order they were made ("_2" before
// "_10").
bool movedNameOlder(const std::string& a, const std::string& b) {
  std::string stemA;
  std::string stemB;
  const long numberA = sameSecondNumber(a, &stemA);
  const long numberB = sameSecondNumber(b, &stemB);
  if (stemA != stemB) return stemA < stemB;
  return numberA < numberB;
}

// |folder|/|name|, or, when moved files of that second exist already (another rotation within
// one second), the name with "_1", "_2", ... before its ".log": a rename must not replace a moved
// file. The number follows the highest one present, never one freed by pruning, so the newest
// moved file always sorts last and pruning takes the oldest.
std::string xqLogFreeMovedPath(const std::string& folder, const std::string& name) {
  const size_t dot = std::min(name.rfind(".log"), name.size());
  bool taken = XQPathUtil::isFileExist(folder + "/" + name);
  long highest = 0;
  if (DIR* handle = ::opendir(folder.c_str())) {
    while (struct dirent* entry = ::readdir(handle)) {
      std::string stem;
      const long number = sameSecondNumber(entry->d_name, &stem);
      if (number > 0 && stem == name) {
        taken = true;
        highest = std::max(highest, number);
      }
    }
    ::closedir(handle);
  }
  if (!taken) {
    return folder + "/" + name;
  }
  // Numbers stop at 999, as many as a second can sensibly hold.
  const long number = std::min(highest + 1, 999L);
  return folder + "/" + name.substr(0, dot) + "_" + std::to_string(number) + name.substr(dot);
}

// Ends the last line of the file at |path|, just opened for appending as |file|, when a write
// cut it short (the disk filled up in the middle of a line, or the process ended): the next line
// starts on a line of its own.
void endPartialLine(const std::string& path, const std::unique_ptr<std::ofstream>& file) {
  if (!file || !file->is_open()) return;
  std::ifstream existing(path, std::ios::binary);
  if (!existing.seekg(-1, std::ios::end)) return;
  char last = '\n';
  if (existing.get(last) && last != '\n') {
    file->put('\n');
    file->flush();
  }
}

std::time_t changeTime(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 ? info.st_ctime : 0;
}

}  // namespace

// ---- Streams and levels ----------------------------------------------------------------------

namespace {

// One spare line buffer per thread: making a string stream costs more than filling it. The
// thread's objects end before the thread does (the main thread's before the static objects,
// which may still log at exit): from then on each line takes a buffer of its own. The flag has
// no destructor, so it can be read to the thread's last instruction.
thread_local bool tSpareBufferGone = false;
struct SpareBuffer {
  std::unique_ptr<std::ostringstream> buffer;
  ~SpareBuffer() { tSpareBufferGone = true; }
};
thread_local SpareBuffer tSpareBuffer;

bool hasDefaultFormat(const std::ostringstream& stream) {
  return stream.flags() == (std::ios_base::dec | std::ios_base::skipws) &&
         stream.precision() == 6 && stream.width() == 0 && stream.fill() == ' ' && stream.good();
}

}  // namespace

Logstream::Logstream(int logIndex) : mLogIndex(logIndex) {
  if (!tSpareBufferGone && tSpareBuffer.buffer) {
    mBuffer = std::move(tSpareBuffer.buffer);
  } else {
    mBuffer = std::make_unique<std::ostringstream>();
  }
}

Logstream::~Logstream() {
  if (!mBuffer) {
    return;
  }
  const std::string prefix = XQLog::timePrefix(std::chrono::system_clock::now());
  XQLog::getInstance(mLogIndex)->endLine(prefix, mBuffer->view());
  if (!tSpareBufferGone && !tSpareBuffer.buffer && hasDefaultFormat(*mBuffer)) {
    mBuffer->str(std::string());
    tSpareBuffer.buffer = std::move(mBuffer);
  }
}

XQLog* XQLog::getInstance(int index) {
  // Never destroyed: components may still log while static objects are torn down at exit.
  if (index == kMessageLog) {
    static XQLog* const messageLog = new XQLog(kMessageLog);
    return messageLog;
  }
  static XQLog* const sdkLog = new XQLog(kSdkLog);
  return sdkLog;
}

XQLog::XQLog(int index)
    : mWriteQueue(XQTaskQueue::create(1, "LogingTaskQueue")), mLogIndex(index) {}

Logstream XQLog::getLogStream() { return Logstream(kSdkLog); }
Logstream XQLog::getErrorLogStream() { return Logstream(kSdkLog); }

Logstream XQLog::getWarningLogStream() {
  return mLevel.load(std::memory_order_relaxed) < XQLOG_LEVEL_NO_WARNING ? Logstream(kSdkLog)
                                                                          : Logstream();
}

Logstream XQLog::getDebugLogStream() {
  return mLevel.load(std::memory_order_relaxed) < XQLOG_LEVEL_NO_DEBUG ? Logstream(kSdkLog)
                                                                        : Logstream();
}

Logstream XQLog::getMsgLogStream() { return Logstream(kMessageLog); }

void XQLog::setLogLevel(XQLogLevel level) { mLevel.exchange(level); }

XQLog::XQLogLevel XQLog::getLogLevel() const { return static_cast<XQLogLevel>(mLevel.load()); }

std::string XQLog::timePrefix(std::chrono::system_clock::time_point now) {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const std::time_t second = static_cast<std::time_t>(micros / 1000000);
  // The part up to the seconds is formatted once per second and thread.
  thread_local std::time_t cachedSecond = -1;
  thread_local char cachedHead[48];
  if (second != cachedSecond) {
    std::tm local{};
    localtime_r(&second, &local);
    std::snprintf(cachedHead, sizeof(cachedHead), "[%d/%02d/%02d %02d:%02d:%02d:",
                  local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                  local.tm_min, local.tm_sec);
    cachedSecond = second;
  }
  const int millis = static_cast<int>((micros % 1000000) / 1000);
  std::string prefix(cachedHead);
  prefix += static_cast<char>('0' + millis / 100);
  prefix += static_cast<char>('0' + millis / 10 % 10);
  prefix += static_cast<char>('0' + millis % 10);
  prefix += "]: ";
  return prefix;
}

std::string XQLog::movedFileName(const std::string& baseName,
                                 std::chrono::system_clock::time_point now) {
  const std::time_t second = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&second, &local);
  char buffer[128];
  std::snprintf(buffer, sizeof(buffer), "%s_%04d-%02d-%02d_%02d-%02d-%02d.log", baseName.c_str(),
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                local.tm_min, local.tm_sec);
  return buffer;
}

// ---- Folder and callbacks --------------------------------------------------------------------

const char* XQLog::baseName() const {
  return mLogIndex == kSdkLog ? LOG_FILE_BASE_NAME : MSG_FILE_BASE_NAME;
}

std::string XQLog::currentFilePath(const std::string& folder) const {
  return folder + "/" + baseName() + ".log";
}

std::unique_ptr<std::ofstream>& XQLog::stream() {
  return mLogIndex == kSdkLog ? mSdkStream : mMsgStream;
}

int64_t& XQLog::byteCount() { return mLogIndex == kSdkLog ? mSdkByteCount : mMsgByteCount; }

void XQLog::setLogPath(const std::string& folder) {
  // When no writing thread can be started the change is lost with the lines; the folder stays.
  queueBehindLines([this, folder] { changeFolder(folder); });
}

std::string XQLog::logPath() {
  std::lock_guard<std::recursive_mutex> guard(mFolderLock);
  return mLogPath;
}

void XQLog::addLogCallback(XQLogCallbackInterface* callback) { mCallbacks.insert(callback); }

void XQLog::removeLogCallback(XQLogCallbackInterface* callback) { mCallbacks.erase(callback); }

void XQLog::changeFolder(const std::string& folder) {
  if (folder.empty()) {
    stream().reset();
    byteCount() = 0;
  } else {
    const std::string path = currentFilePath(folder);
    openCurrentFile(path);
    byteCount() = XQPathUtil::fileSize(path);
  }
  {
    std::lock_guard<std::recursive_mutex> guard(mFolderLock);
    mLogPath = folder;
  }
  if (folder.empty() || mHeldLines.empty()) return;
  if (stream() && stream()->is_open()) {
    stream()->write(mHeldLines.data(), static_cast<std::streamsize>(mHeldLines.size()));
    stream()->flush();
  }
  byteCount() += static_cast<int64_t>(mHeldLines.size());
  mHeldLines.clear();
  mHeldLines.shrink_to_fit();
}

// ---- Saving lines ----------------------------------------------------------------------------

void XQLog::addTaskToSave(std::string line) { endLine(std::string_view(), line); }

void XQLog::endLine(std::string_view prefix, std::string_view text) {
  if (mEnableConsoleLog.load(std::memory_order_relaxed)) {
    std::lock_guard<std::recursive_mutex> guard(mFolderLock);
    std::cout << '[' << mLogIndex << ']' << prefix << text << std::endl;
  }
  std::lock_guard<std::mutex> guard(mPendingLock);
  if (!mOpenBatch || mOpenBatch->text.size() + prefix.size() + text.size() > Batch::kCapacity) {
    // The first line of a batch queues the batch's writing; later lines only join it. A full
    // batch is left to the writer so that no buffer ever grows by copying.
    if (mSpareBatches.empty()) {
      mOpenBatch = std::make_shared<Batch>();
    } else {
      mOpenBatch = std::move(mSpareBatches.back());
      mSpareBatches.pop_back();
    }
    if (!queueWriteLocked([this, batch = mOpenBatch] { writeBatch(batch); })) {
      // No writing thread could be started: the line is lost, as a line the file cannot take
      // would be, and the next line tries again.
      mOpenBatch.reset();
      return;
    }
  }
  mOpenBatch->add(prefix, text);
}

bool XQLog::queueWriteLocked(std::function<void()> task) {
  using namespace std::chrono_literals;
  if (mWriterGate.valid() && mWriterGate.wait_for(0s) != std::future_status::ready) {
    // The writer that joinThreads replaced is still writing its lines: this one waits for it,
    // so that one thread at a time touches the file and the lines keep their order.
    return mWriteQueue->tryAddTask([gate = mWriterGate, task = std::move(task)] {
      gate.wait();
      task();
    });
  }
  mWriterGate = {};
  return mWriteQueue->tryAddTask(std::move(task));
}

bool XQLog::queueBehindLines(std::function<void()> task) {
  std::lock_guard<std::mutex> guard(mPendingLock);
  mOpenBatch.reset();  // its writing is already queued; lines ended from now on come after |task|
  return queueWriteLocked(std::move(task));
}

void XQLog::flush() {
  // Shared with the task: the writer may still be inside set_value when this thread wakes.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> written = done->get_future();
  // With no writing thread to start there is nothing to wait for: the lines are lost already.
  if (queueBehindLines([done] { done->set_value(); })) written.wait();
}

namespace {

// Waits until every task queued on |queue| so far has run. A pool whose thread cannot be
// started has none running, so nothing is queued on it to wait for.
void drainLogQueue(const std::shared_ptr<XQTaskQueue>& queue) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ran = done->get_future();
  if (queue->tryAddTask([done] { done->set_value(); })) ran.wait();
}

}  // namespace

void XQLog::joinThreads() {
  // Opened once the replaced writer has ended; until then the new writer holds back what it is
  // given.
  std::promise<void> drained;
  std::shared_future<void> earlier;  // the gate of a writer replaced by a concurrent call
  std::shared_ptr<XQTaskQueue> writer;
  {
    // Lines ended from now on go to a new pool, which starts no thread before its first task.
    std::lock_guard<std::mutex> guard(mPendingLock);
    mOpenBatch.reset();
    writer = std::exchange(mWriteQueue, XQTaskQueue::create(1, "LogingTaskQueue"));
    earlier = std::exchange(mWriterGate, drained.get_future().share());
  }
  drainLogQueue(writer);
  writer.reset();  // joins its thread
  if (earlier.valid()) earlier.wait();
  drained.set_value();
  // After the writer: its last lines may have queued callbacks.
  std::shared_ptr<XQTaskQueue> callbacks;
  {
    std::lock_guard<std::mutex> guard(mCallbackQueueLock);
    callbacks = std::move(mCallbackQueue);
  }
  if (callbacks) {
    drainLogQueue(callbacks);
    callbacks.reset();
  }
}

void XQLog::writeBatch(const std::shared_ptr<Batch>& batch) {
  {
    // Closed to new lines; from here on only this thread touches it.
    std::lock_guard<std::mutex> guard(mPendingLock);
    if (mOpenBatch == batch) {
      mOpenBatch.reset();
    }
  }
  if (!mCallbacks.empty()) {
    std::vector<std::string> lines;
    lines.reserve(batch->ends.size());
    batch->forEachLine([&](std::string_view line) { lines.emplace_back(line); });
    deliverToCallbacks(std::move(lines));
  }
  ensureCurrentFile();
  batch->forEachLine([this](std::string_view line) { writeLine(line); });
  if (stream()) {
    stream()->flush();
  }
  // Written batches are reused: fresh buffers would cost the logging threads page faults.
  batch->text.clear();
  batch->ends.clear();
  std::lock_guard<std::mutex> guard(mPendingLock);
  if (mSpareBatches.size() < kSpareBatches) {
    mSpareBatches.push_back(batch);
  }
}

void XQLog::saveLog(const std::string& line) {
  if (!mCallbacks.empty()) {
    deliverToCallbacks({line});
  }
  ensureCurrentFile();
  writeLine(line);
  if (stream()) {
    stream()->flush();
  }
}

void XQLog::deliverToCallbacks(std::vector<std::string> lines) {
  std::lock_guard<std::mutex> queueGuard(mCallbackQueueLock);
  if (!mCallbackQueue) {
    mCallbackQueue = XQTaskQueue::create(1, "LogCallbackQueue");
  }
  // When no callback thread can be started the callbacks miss these lines; the file still
  // gets them.
  mCallbackQueue->tryAddTask([this, lines = std::move(lines)] {
    mCallbacks.runLocked([&] {
      for (const std::string& line : lines) {
        for (XQLogCallbackInterface* callback : mCallbacks) {
          // A failing callback must not stop the others, and logging its failure would feed
          // it another line to fail on.
          try {
            callback->onLogCallback(line);
          } catch (...) {
          }
        }
      }
    });
  });
}

void XQLog::openCurrentFile(const std::string& path) {
  std::unique_ptr<std::ofstream>& file = stream();
  file.reset();  // the old stream flushes out of the shared buffer before the new one uses it
  if (!mFileBuffer) {
    mFileBuffer = std::make_unique<char[]>(kFileBufferBytes);
  }
  file = std::make_unique<std::ofstream>();
  // The log holds what the user did: the file is made for the user alone before it is opened.
  if (!XQPathUtil::preparePrivateFile(path)) return;
  // A larger buffer than the default halves the writer's system calls under load.
  file->rdbuf()->pubsetbuf(mFileBuffer.get(), kFileBufferBytes);
  file->open(path, std::ios::app | std::ios::binary);
}

void XQLog::ensureCurrentFile() {
  const std::string folder = logPath();
  if (folder.empty()) return;  // no folder yet: writeLine holds the lines
  const std::string path = currentFilePath(folder);
  std::unique_ptr<std::ofstream>& file = stream();
  if (!XQPathUtil::isFileExist(path)) {
    // Deleted from outside (or never made): the next line starts a new file.
    openCurrentFile(path);
    byteCount() = 0;
  } else if (!file || !file->is_open() || !file->good()) {
    // A file left by an earlier run is continued rather than its lines lost, and so is the file
    // of a stream that a write refused (a full disk): a failed stream takes nothing more, so it
    // is opened afresh at the next batch of lines, one try per batch.
    openCurrentFile(path);
    endPartialLine(path, stream());
    byteCount() = XQPathUtil::fileSize(path);
  }
}

void XQLog::writeLine(std::string_view line) {
  // Only this thread changes the folder, so it reads it without the lock.
  if (mLogPath.empty()) {
    if (mHeldLines.size() + line.size() + 1 <= kHeldBytes) {
      mMaskBuffer.assign(line);
      maskLine(mMaskBuffer);
      mHeldLines.append(mMaskBuffer).push_back('\n');
    }
    return;
  }
  std::unique_ptr<std::ofstream>& file = stream();
  if (file && file->is_open()) {
    mMaskBuffer.assign(line);
    maskLine(mMaskBuffer);
    mMaskBuffer.push_back('\n');
    file->write(mMaskBuffer.data(), static_cast<std::streamsize>(mMaskBuffer.size()));
  }
  // Counted even when the file could not be opened, so rotation still comes after 5 MiB.
  byteCount() += static_cast<int64_t>(line.size());
  if (byteCount() > kRotationThresholdBytes) {
    switchLogFile();
  }
}

void XQLog::switchLogFile() {
  stream().reset();
  const std::string folder = logPath();
  const std::string current = currentFilePath(folder);
  XQPathUtil::renameFile(current, xqLogFreeMovedPath(folder, movedFileName(baseName(), mClock())));

  std::vector<std::string> moved = getLogFiles(false, std::string());
  // The current file is never pruned, also when the rename failed and left it in place.
  const std::string currentName = XQPathUtil::lastPathComponent(current);
  moved.erase(std::remove(moved.begin(), moved.end(), currentName), moved.end());
  if (moved.size() > kKeptMovedFiles) {
    std::sort(moved.begin(), moved.end(), movedNameOlder);
    for (size_t i = 0; i + kKeptMovedFiles < moved.size(); ++i) {
      std::remove((folder + "/" + moved[i]).c_str());
    }
  }
  byteCount() = 0;
  openCurrentFile(current);
}

std::string XQLog::maskingMessage(const std::string& line) {
  std::string masked(line);
  maskLine(masked);
  return masked;
}

std::string XQLog::convertMessage(const std::string& line, const std::string& key,
                                  unsigned long start) {
  std::string masked(line);
  if (!key.empty()) {
    maskKeyValues(masked, key, start);
  }
  return masked;
}

// ---- Files of the log ------------------------------------------------------------------------

bool XQLog::less_fileCreateTime(const std::string& a, const std::string& b) {
  if (nameMarksCurrentFile(a)) {
    return false;
  }
  if (nameMarksCurrentFile(b)) {
    return true;
  }
  return changeTime(a) < changeTime(b);
}

std::vector<std::string> XQLog::getLogFiles(bool /*unused*/, const std::string& folder) {
  std::string dir = folder.empty() ? logPath() : folder;
  if (dir.empty()) {
    return {};
  }
  if (dir.back() != '/') {
    dir += '/';
  }
  std::vector<std::string> paths;
  if (DIR* handle = ::opendir(dir.c_str())) {
    while (struct dirent* entry = ::readdir(handle)) {
      const std::string name = entry->d_name;
      if (name != "." && name != ".." && name.find(baseName()) != std::string::npos) {
        paths.push_back(dir + name);
      }
    }
    ::closedir(handle);
  }
  // Sorted by name first, so that files changed within the same second keep the order of their
  // time-stamped names whatever order the folder lists them in.
  std::sort(paths.begin(), paths.end());
  std::stable_sort(paths.begin(), paths.end(), less_fileCreateTime);
  std::vector<std::string> names;
  names.reserve(paths.size());
  for (const std::string& path : paths) {
    names.push_back(XQPathUtil::lastPathComponent(path));
  }
  return names;
}

std::string XQLog::compress2GZfile(const std::string& name) {
  const std::string folder = logPath();
  if (folder.empty()) {
    return {};
  }
  const std::string path = folder + "/" + name;
  XQFileCompressor compressor;
  compressor.createGZFile(path);
  for (const std::string& file : getLogFiles(false, std::string())) {
    compressor.addFileToGZ(folder + "/" + file);
  }
  compressor.closeGZFile();
  return path;
}

void XQLog::moveLogFiles(const std::string& appKey, const std::string& appId) {
  const std::string folder = logPath();
  if ((!appId.empty() && folder.find(appId) == std::string::npos) ||
      !XQPathUtil::isFileExist(folder)) {
    debug() << "log path with appId does not exist";
    return;
  }
  debug() << "log path with appId exist: " << folder;
  std::string oldFolder = folder;
  oldFolder.replace(oldFolder.find(appId), appId.size(), appKey);
  if (!XQPathUtil::isFileExist(oldFolder)) {
    debug() << "log path with appkey does not exist";
    return;
  }
  debug() << "log path with appkey exist: " << oldFolder;
  XQPathUtil::renameFile(currentFilePath(oldFolder),
                         xqLogFreeMovedPath(oldFolder, movedFileName(baseName(), mClock())));
  debug() << "rename exist latest log file";
  const std::string currentName = XQPathUtil::lastPathComponent(currentFilePath(folder));
  for (const std::string& name : getLogFiles(false, oldFolder)) {
    debug() << "move exist log files to path with appId: " << name;
    // An old current file left by a failed rename must not replace the live current file.
    if (name == currentName) {
      continue;
    }
    if (XQPathUtil::copyFile(oldFolder + "/" + name, folder + "/" + name)) {
      const bool removed = XQPathUtil::removeFile(oldFolder + "/" + name, true);
      debug() << "remove legacy file result: " << (removed ? 1 : 0);
    }
  }
}

}  // namespace tenvik

#pragma once
// The crash monitor: while it exists, a crash of the process appends one line describing it to
// "crash_records.csv" in the dump's folder, through the operating-system layer's crash-dump
// facility (kolm). The core client makes one at start-up when crash reporting is on and keeps it
// told of the user and the network; at the next start the network runtime reports the lines and
// uploads the dumps. The values written into a record are process-wide, because the crash
// callback gets nothing but the dump record, and it runs inside a signal handler.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "src/platform/kolm.h"

namespace tenvik {

class XQChatConfigs;

class XQCrashMonitor {
 public:
  // The file the crash records are appended to, in the dump's folder.
  static constexpr char kRecordFileName[] = "crash_records.csv";
  // A record line is built in this many bytes (so at most one less are written).
  static constexpr size_t kRecordCapacity = 1024;

  // attach(|configs|, |dumpFolder|).
  XQCrashMonitor(std::shared_ptr<XQChatConfigs> configs, const std::string& dumpFolder);
  // detach().
  virtual ~XQCrashMonitor();
  XQCrashMonitor(const XQCrashMonitor&) = delete;
  XQCrashMonitor& operator=(const XQCrashMonitor&) = delete;

  // Stores what the options |configs| say of this installation for later records (OS type
  // through the reporter's OS mapping, service id, install id, device id; the SDK version
  // PLEXO_VERSION) and attaches xdump_cb to the dump facility with |dumpFolder|, logging
  // "kolm_xdump_attach ret:" and its result.
  void attach(std::shared_ptr<XQChatConfigs> configs, const std::string& dumpFolder);
  // Detaches from the dump facility, logging "kolm_xdump_detach ret:" and its result. The stored
  // values stay.
  void detach();
  // Stores the network type code |type| for later records.
  void updateNetworkType(int type);
  // Stores the user name |uid| for later records (empty after logout).
  void setUId(const std::string& uid);

  // Writes the record line of the crash |info| at |crashTimeMs| (text of milliseconds since
  // 1970) into |line| as the format "%zx|%s|%s|%d|%lu|%lu|%lu|%d|%s|%s|%d|%d|%s|%s|%s|%s\n"
  // would, with the stored values and each text in the record's field form (XQCrashRecord.h),
  // cut to kRecordCapacity - 1 characters; a missing module name or dump path is written empty.
  // Returns the line's length. Safe inside a signal handler.
  static size_t formatRecord(const xdump_info_t& info, const char* crashTimeMs, char (&line)[kRecordCapacity]);

  // Never destroyed: a login or a crash on a worker thread while the process exits still reads
  // and writes them.
  static std::string& g_ServiceId;
  static std::string& g_DeviceId;
  static std::string& g_Did;
  static std::string& g_SDKVersion;
  static int32_t g_OsType;
  static std::string& g_UId;
  static int32_t g_Net;
};

// The crash callback: appends the record line of |info| to "crash_records.csv" in the folder of
// its dump (the attached folder when it names none), or, for a record without a crash address,
// deletes its ".dmp" file and writes nothing. It writes its notes to the standard error stream,
// never to the SDK log, whose locks and allocations a crashing process cannot risk.
void xdump_cb(const xdump_info_t* info);

}  // namespace tenvik

#pragma once
// A SQLite VFS for tests that stands in for a disk that fills up: it wraps the default VFS and,
// once armed with a number of bytes, lets writes through until that many bytes were written, then
// fails every further write with SQLITE_FULL. Deterministic: the same writes fail on every run.
// It can also stand in for a file damaged past an offset: armed so, every read gives 0x5a bytes
// for what lies past that offset; or for a disk that fails one read of one file with an I/O error.
// Installed as the default VFS for the life of the object (every connection opened meanwhile
// uses it), the previous default restored afterwards.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

namespace tenvik::test {

class FailingVfs {
 public:
  FailingVfs() {
    sReal = sqlite3_vfs_find(nullptr);
    std::memcpy(&mVfs, sReal, sizeof(sqlite3_vfs));
    mVfs.zName = "xq-failing";
    mVfs.szOsFile = static_cast<int>(sizeof(File)) + sReal->szOsFile;
    mVfs.xOpen = &FailingVfs::open;
    mVfs.pNext = nullptr;
    sqlite3_vfs_register(&mVfs, 1);
  }
  ~FailingVfs() {
    sqlite3_vfs_unregister(&mVfs);
    sqlite3_vfs_register(sReal, 1);
    sBudget = -1;
    sDamagedFrom = -1;
    sFailingReadAt = -1;
    sReadsBeforeFailure = -1;
  }
  FailingVfs(const FailingVfs&) = delete;
  FailingVfs& operator=(const FailingVfs&) = delete;

  // From now on |bytes| more bytes can be written, then the disk is full.
  void failAfter(long long bytes) { sBudget = bytes; }
  // From now on every file reads as damaged from |offset| bytes on.
  void damageFrom(long long offset) { sDamagedFrom = offset; }
  // The next read of the file at |path| (opened from now on) that covers byte |offset| fails
  // with an I/O error; later reads succeed.
  void failOneReadOf(const std::string& path, long long offset) {
    std::lock_guard<std::mutex> guard(sPathMutex);
    sFailingPath = path;
    sFailingReadAt = offset;
  }
  // The read numbered |number| (from 0) of the file at |path| (opened from now on) fails with an
  // I/O error; the reads before and after it succeed.
  void failReadNumber(const std::string& path, long long number) {
    std::lock_guard<std::mutex> guard(sPathMutex);
    sFailingPath = path;
    sReadsBeforeFailure = number;
  }
  // Whether the read armed by failReadNumber is still to come.
  static bool readFailurePending() { return sReadsBeforeFailure.load() >= 0; }
  // The disk has room again and reads what was written.
  void heal() {
    sBudget = -1;
    sDamagedFrom = -1;
    sFailingReadAt = -1;
    sReadsBeforeFailure = -1;
  }
  // Writes refused so far.
  static int refusals() { return sRefusals; }

 private:
  struct File {
    sqlite3_file base;
    sqlite3_file* real;
    // Whether this is the file of failOneReadOf.
    bool failingPath;
  };

  static sqlite3_file* real(sqlite3_file* file) { return reinterpret_cast<File*>(file)->real; }

  static int open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    File* wrapper = reinterpret_cast<File*>(file);
    wrapper->real = reinterpret_cast<sqlite3_file*>(wrapper + 1);
    wrapper->base.pMethods = nullptr;
    {
      std::lock_guard<std::mutex> guard(sPathMutex);
      wrapper->failingPath =
          name != nullptr && (sFailingReadAt >= 0 || sReadsBeforeFailure >= 0) && sFailingPath == name;
    }
    const int rc = sReal->xOpen(sReal, name, wrapper->real, flags, outFlags);
    if (wrapper->real->pMethods != nullptr) wrapper->base.pMethods = &kMethods;
    return rc;
  }

  static int close(sqlite3_file* file) { return real(file)->pMethods->xClose(real(file)); }
  static int read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
    long long failingAt = sFailingReadAt.load();
    if (reinterpret_cast<File*>(file)->failingPath && failingAt >= offset && failingAt < offset + amount &&
        sFailingReadAt.compare_exchange_strong(failingAt, -1)) {
      return SQLITE_IOERR_READ;
    }
    if (reinterpret_cast<File*>(file)->failingPath) {
      long long left = sReadsBeforeFailure.load();
      while (left >= 0 && !sReadsBeforeFailure.compare_exchange_weak(left, left - 1)) {
      }
      if (left == 0) return SQLITE_IOERR_READ;
    }
    const int rc = real(file)->pMethods->xRead(real(file), buffer, amount, offset);
    const long long damagedFrom = sDamagedFrom.load();
    if (rc == SQLITE_OK && damagedFrom >= 0 && offset + amount > damagedFrom) {
      const long long start = std::max<long long>(damagedFrom - offset, 0);
      std::memset(static_cast<char*>(buffer) + start, 0x5a, static_cast<size_t>(amount - start));
    }
    return rc;
  }
  static int write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
    long long budget = sBudget.load();
    while (budget >= 0) {
      if (budget < amount) {
        ++sRefusals;
        return SQLITE_FULL;
      }
      if (sBudget.compare_exchange_weak(budget, budget - amount)) break;
    }
    return real(file)->pMethods->xWrite(real(file), buffer, amount, offset);
  }
  static int truncate(sqlite3_file* file, sqlite3_int64 size) {
    return real(file)->pMethods->xTruncate(real(file), size);
  }
  static int sync(sqlite3_file* file, int flags) { return real(file)->pMethods->xSync(real(file), flags); }
  static int fileSize(sqlite3_file* file, sqlite3_int64* size) {
    return real(file)->pMethods->xFileSize(real(file), size);
  }
  static int lock(sqlite3_file* file, int level) { return real(file)->pMethods->xLock(real(file), level); }
  static int unlock(sqlite3_file* file, int level) { return real(file)->pMethods->xUnlock(real(file), level); }
  static int checkReservedLock(sqlite3_file* file, int* out) {
    return real(file)->pMethods->xCheckReservedLock(real(file), out);
  }
  static int fileControl(sqlite3_file* file, int op, void* arg) {
    return real(file)->pMethods->xFileControl(real(file), op, arg);
  }
  static int sectorSize(sqlite3_file* file) { return real(file)->pMethods->xSectorSize(real(file)); }
  static int deviceCharacteristics(sqlite3_file* file) {
    return real(file)->pMethods->xDeviceCharacteristics(real(file));
  }
  static int shmMap(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
    return real(file)->pMethods->xShmMap(real(file), page, size, extend, out);
  }
  static int shmLock(sqlite3_file* file, int offset, int n, int flags) {
    return real(file)->pMethods->xShmLock(real(file), offset, n, flags);
  }
  static void shmBarrier(sqlite3_file* file) { real(file)->pMethods->xShmBarrier(real(file)); }
  static int shmUnmap(sqlite3_file* file, int deleteFlag) {
    return real(file)->pMethods->xShmUnmap(real(file), deleteFlag);
  }
  static int fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
    return real(file)->pMethods->xFetch(real(file), offset, amount, out);
  }
  static int unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
    return real(file)->pMethods->xUnfetch(real(file), offset, page);
  }

  static constexpr sqlite3_io_methods kMethods = {
      3,           &close,        &read,         &write,      &truncate,   &sync,   &fileSize,
      &lock,       &unlock,       &checkReservedLock, &fileControl, &sectorSize, &deviceCharacteristics,
      &shmMap,     &shmLock,      &shmBarrier,   &shmUnmap,   &fetch,      &unfetch};

  static inline sqlite3_vfs* sReal = nullptr;
  static inline std::atomic<long long> sBudget{-1};
  static inline std::atomic<int> sRefusals{0};
  static inline std::atomic<long long> sDamagedFrom{-1};
  static inline std::atomic<long long> sFailingReadAt{-1};
  static inline std::atomic<long long> sReadsBeforeFailure{-1};
  static inline std::mutex sPathMutex;
  static inline std::string sFailingPath;
  sqlite3_vfs mVfs{};
};

}  // namespace tenvik::test

#pragma once
// The mark a write leaves beside a main database file it found damaged, so that the next open
// sets that file aside, in this process or a later one. The mark names the very file (its device,
// inode and, where the file system keeps one, birth time), never just its name: a sound file put
// at the same name after the damaged one was set aside is never taken for it. Used by the store's
// open and file helpers.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/XQAtomicFile.h"
#include "foundation/XQLog.h"
#include "foundation/XQPathUtil.h"
#include "src/store/Connection.h"

namespace tenvik {

class XQDamageMark {
 public:
  XQDamageMark() = delete;

  // What tells one file from another made later under the same name: an inode number is free
  // for reuse once its file is gone, a birth time is not.
  struct Identity {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool born = false;  // whether the file system gave the birth time
    int64_t bornSeconds = 0;
    uint32_t bornNanoseconds = 0;
    bool operator==(const Identity&) const = default;
  };

  // The identity of the file now at |path| (symbolic links followed, as SQLite does); none when
  // nothing is there or it cannot be looked at.
  static std::optional<Identity> identityAt(const std::string& path) {
    if (path.empty()) return std::nullopt;
    struct statx info {};
    if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_INO | STATX_BTIME, &info) == 0) {
      Identity identity;
      identity.device = makedev(info.stx_dev_major, info.stx_dev_minor);
      identity.inode = info.stx_ino;
      if ((info.stx_mask & STATX_BTIME) != 0) {
        identity.born = true;
        identity.bornSeconds = info.stx_btime.tv_sec;
        identity.bornNanoseconds = info.stx_btime.tv_nsec;
      }
      return identity;
    }
    if (errno != ENOSYS) return std::nullopt;
    // A kernel without statx: the inode alone.
    struct stat plain {};
    if (::stat(path.c_str(), &plain) != 0) return std::nullopt;
    Identity identity;
    identity.device = plain.st_dev;
    identity.inode = plain.st_ino;
    return identity;
  }

  // The identity of the main database file |connection| has open, while that file still stands
  // at |path|; none when it cannot be told, or the file was moved or replaced meanwhile.
  static std::optional<Identity> ofOpenFile(Connection& connection, const std::string& path) {
    sqlite3* handle = connection.handle();
    const char* name = handle != nullptr ? sqlite3_db_filename(handle, "main") : nullptr;
    if (name == nullptr || *name == '\0' || path.empty()) return std::nullopt;
    // SQLite tells whether the file it has open still stands at its own name. The file at |path|
    // before that answer and the one at SQLite's name after it must be one and the same: then it
    // is the open file (a file set aside is never moved back).
    const std::optional<Identity> before = identityAt(path);
    int moved = 1;
    if (sqlite3_file_control(handle, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || moved != 0) {
      return std::nullopt;
    }
    const std::optional<Identity> after = identityAt(name);
    if (!before || !after || !(*before == *after)) return std::nullopt;
    return before;
  }

  // The name of the mark beside the database at |path|.
  static std::string markPath(const std::string& path) { return path + "-damage-mark"; }

  // The text of a mark naming |identity|: "<device> <inode>[ <birth s> <birth ns>]\n".
  static std::string text(const Identity& identity) {
    std::string line = std::to_string(identity.device) + " " + std::to_string(identity.inode);
    if (identity.born) {
      line += " " + std::to_string(identity.bornSeconds) + " " + std::to_string(identity.bornNanoseconds);
    }
    return line + "\n";
  }

  // Marks the database at |path| as the file |identity| found damaged: the mark beside it is
  // replaced whole (a private file written aside, flushed and renamed in place) or not at all.
  static bool write(const std::string& path, const Identity& identity) {
    return !path.empty() && XQAtomicFile::write(markPath(path), text(identity), XQPathUtil::kPrivateFileMode);
  }

  // Whether the mark beside the database at |path| names |here|, the file now at |path| (none
  // when there is none). A mark that names anything else, or cannot be read as a mark at all
  // (cut short, garbled, not a plain file), is removed; one that cannot be read for the moment is
  // left for a later open.
  static bool names(const std::string& path, const std::optional<Identity>& here) {
    if (path.empty()) return false;
    const std::string mark = markPath(path);
    std::string content;
    const Reading reading = readMark(mark, content);
    if (reading == Reading::kNone) return false;
    if (reading == Reading::kFailedNow) {
      XQLog::warning() << "XQDatabase could not read the damage mark for now: " << mark;
      return false;
    }
    const std::optional<Identity> named = reading == Reading::kRead ? parse(content) : std::nullopt;
    if (named && here && *named == *here) return true;
    XQLog::warning() << "XQDatabase dropped a damage mark that names no file here: " << mark;
    remove(path);
    return false;
  }

  // Removes the mark beside the database at |path|, if any.
  static void remove(const std::string& path) {
    if (path.empty()) return;
    const std::string mark = markPath(path);
    if (::unlink(mark.c_str()) != 0 && errno != ENOENT) {
      XQLog::error() << "XQDatabase could not remove the damage mark: " << mark << " (errno " << errno << ")";
    }
  }

 private:
  // A mark is one short line; anything longer is not one.
  static constexpr size_t kLongestMark = 128;

  // What reading a mark found.
  enum class Reading { kNone, kRead, kNoMark, kFailedNow };

  // Reads the mark at |mark| into |content| without following a link or waiting on a pipe.
  static Reading readMark(const std::string& mark, std::string& content) {
    const int fd = ::open(mark.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return Reading::kNone;
      // A link, or a name standing for something that can never be opened as a mark.
      return errno == ELOOP || errno == EISDIR || errno == ENXIO ? Reading::kNoMark : Reading::kFailedNow;
    }
    struct stat info {};
    Reading reading = Reading::kRead;
    if (::fstat(fd, &info) != 0) {
      reading = Reading::kFailedNow;
    } else if (!S_ISREG(info.st_mode) || info.st_size > static_cast<off_t>(kLongestMark)) {
      reading = Reading::kNoMark;
    } else {
      char buffer[kLongestMark + 1];
      size_t size = 0;
      while (size < sizeof(buffer)) {
        const ssize_t n = ::read(fd, buffer + size, sizeof(buffer) - size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) reading = Reading::kFailedNow;
        if (n <= 0) break;
        size += static_cast<size_t>(n);
      }
      content.assign(buffer, size);
    }
    ::close(fd);
    return reading;
  }

  template <typename Number>
  static bool parseField(const std::string& field, Number& value) {
    if (field.empty()) return false;
    const char* end = field.data() + field.size();
    const auto [stop, error] = std::from_chars(field.data(), end, value);
    return error == std::errc() && stop == end;
  }

  // The identity a mark's |content| names; none unless it is one whole, well-formed line.
  static std::optional<Identity> parse(const std::string& content) {
    if (content.empty() || content.back() != '\n') return std::nullopt;
    std::vector<std::string> fields(1);
    for (size_t i = 0; i + 1 < content.size(); ++i) {
      if (content[i] == ' ') {
        fields.emplace_back();
      } else {
        fields.back() += content[i];
      }
    }
    Identity identity;
    if (fields.size() != 2 && fields.size() != 4) return std::nullopt;
    if (!parseField(fields[0], identity.device) || !parseField(fields[1], identity.inode)) return std::nullopt;
    if (fields.size() == 4) {
      identity.born = true;
      if (!parseField(fields[2], identity.bornSeconds) || !parseField(fields[3], identity.bornNanoseconds) ||
          identity.bornNanoseconds >= 1000000000u) {
        return std::nullopt;
      }
    }
    return identity;
  }
};

}  // namespace tenvik

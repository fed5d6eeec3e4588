/*
 * Wraps POSIX calls and standard streams into file helpers that report failure through their
 * return value, and derives one client's folders from its work path. A file that must be private
 * gets its mode before its content: copyFile runs the preparation step first and then opens its
 * stream on the file already there. The database, crash and attachment getters go through
 * makeDirectory on every call, so a folder deleted while the client runs comes back on next use.
 * Per-user database paths build on those getters and pass an empty folder on as an empty path.
 */
#include "foundation/XQPathUtil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "foundation/XQEncryptCalculateUtil.h"
#include "foundation/XQLog.h"
#include "foundation/XQStringUtil.h"
#include "foundation/XQUtil.h"

namespace tenvik {
namespace {

// Backslash separates as well as slash, so the two split helpers treat "a\b.txt" like "a/b.txt".
constexpr char kSeparators[] = "/\\";

std::string systemError() { return std::strerror(errno); }

// Makes the one folder |path| with |mode|: the private mode exactly (the umask must not narrow
// it), any other less the umask; false, with errno set, when mkdir fails.
bool makeFolder(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) return false;
  // mkdir takes the umask's bits off: under umask 0277 a 0700 folder would come out as 0500,
  // without the write bit that adding entries needs.
  if (mode == XQPathUtil::kPrivateFolderMode) ::chmod(path.c_str(), mode);
  return true;
}

}  // namespace

bool XQPathUtil::preparePrivateFile(const std::string& path) {
  if (path.empty()) return false;
  // O_EXCL makes open fail with EEXIST when the name is taken, even by a symbolic link, so a
  // descriptor obtained here belongs to a file this call created and the fchmod below cannot touch
  // an older one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, kPrivateFileMode);
  if (fd >= 0) {
    // New: exactly the private mode, whatever the umask took away.
    const bool set = ::fchmod(fd, kPrivateFileMode) == 0;
    // close comes first in the condition so that the descriptor is released even when fchmod
    // failed.
    return ::close(fd) == 0 && set;
  }
  if (errno != EEXIST) return false;
  // An existing file keeps only its user's bits: narrowed, never widened (one that is not
  // writable is left to its writer to refuse); anything but a file is left as it is.
  struct stat info;
  // stat follows links, so a link is judged by its target; one that points nowhere fails here.
  if (::stat(path.c_str(), &info) != 0) return false;
  // 07777 strips the file type and keeps the permission, set-id and sticky bits. Mode 0644 has 044
  // beyond 0600 and becomes 0600; mode 0400 has nothing beyond it and stays.
  if (!S_ISREG(info.st_mode) || (info.st_mode & 07777 & ~kPrivateFileMode) == 0) return true;
  return ::chmod(path.c_str(), info.st_mode & kPrivateFileMode) == 0;
}

void XQPathUtil::preparePrivateFileForWriter(const std::string& path) {
  if (!preparePrivateFile(path)) XQLog::warning() << "file could not be made private: " << path;
}

bool XQPathUtil::makePrivate(const std::string& path) {
  struct stat info;
  if (path.empty() || ::stat(path.c_str(), &info) != 0) return false;
  // The mode is set outright instead of masked, so a 0400 file becomes 0600 here, unlike in
  // preparePrivateFile. Folders need the execute bit, or their entries could not be reached.
  return ::chmod(path.c_str(), S_ISDIR(info.st_mode) ? kPrivateFolderMode : kPrivateFileMode) == 0;
}

std::string XQPathUtil::lastPathComponent(const std::string& path) {
  const size_t pos = path.find_last_of(kSeparators);
  // A path that ends in a separator, such as "a/b/", gives an empty name.
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string XQPathUtil::filePath(const std::string& path) {
  const size_t pos = path.find_last_of(kSeparators);
  // The separator is dropped too, so "/a" gives an empty string just as "a" does.
  return pos == std::string::npos ? std::string() : path.substr(0, pos);
}

bool XQPathUtil::isFileExist(const std::string& path) {
  struct stat info;
  // stat looks through links: a link whose target is gone counts as missing.
  return !path.empty() && ::stat(path.c_str(), &info) == 0;
}

bool XQPathUtil::isDirectory(const std::string& path) {
  struct stat info;
  return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

int64_t XQPathUtil::fileSize(const std::string& path) {
  struct stat info;
  if (path.empty() || ::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return 0;
  }
  return static_cast<int64_t>(info.st_size);
}

int64_t XQPathUtil::freeBytes(const std::string& path) {
  struct statvfs info;
  if (path.empty() || ::statvfs(path.c_str(), &info) != 0) return -1;
  // Both factors are widened before the multiplication: 2,000,000 blocks of 4096 bytes are
  // 8,192,000,000, more than 32 bits hold.
  return static_cast<int64_t>(info.f_bavail) * static_cast<int64_t>(info.f_frsize);
}

bool XQPathUtil::renameFile(const std::string& from, const std::string& to) {
  if (!isFileExist(from)) {
    return false;
  }
  // rename works within one file system; a move to another one fails and returns false.
  return ::rename(from.c_str(), to.c_str()) == 0;
}

bool XQPathUtil::removeFile(const std::string& path, bool removeFolder) {
  XQLog::debug() << "removeFile: " << path;
  struct stat info;
  // lstat: a link to a folder is removed as a link, so removal never leaves the folder tree.
  if (path.empty() || ::lstat(path.c_str(), &info) != 0) {
    return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    return ::remove(path.c_str()) == 0;
  }
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    return false;
  }
  bool removedAll = true;
  while (struct dirent* entry = ::readdir(dir)) {
    // Every folder lists itself and its parent; without this skip the recursion would never end or
    // would climb out of the tree.
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
      continue;
    }
    // The nested call passes true whatever the caller chose, because |removeFolder| spares the top
    // folder alone.
    if (!removeFile(path + "/" + entry->d_name, true)) {
      removedAll = false;
      // The first failure ends the walk; entries removed before it stay removed.
      break;
    }
  }
  ::closedir(dir);
  if (!removedAll) {
    return false;
  }
  return !removeFolder || ::rmdir(path.c_str()) == 0;
}

bool XQPathUtil::copyFile(const std::string& from, const std::string& to) {
  if (from.empty() || to.empty()) {
    return false;
  }
  std::ifstream in(from, std::ios::binary);
  if (!in.is_open()) {
    return false;
  }
  // Has to precede the stream, which would create a missing file with a mode left to the umask;
  // truncating an existing file keeps its mode.
  preparePrivateFileForWriter(to);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  if (!out.is_open()) {
    return false;
  }
  std::vector<char> chunk(64 * 1024);
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    // The last read fails at the end of the file but may still have brought bytes, so gcount
    // decides. A file of 150,000 bytes arrives as 65,536, 65,536 and 18,928.
    if (in.gcount() > 0) {
      out.write(chunk.data(), in.gcount());
    }
  }
  const bool readAll = in.eof() && !in.bad();
  // close flushes what the stream still holds, and a failed flush shows only in the state
  // afterwards, so |out| is tested after this call.
  out.close();
  // A copy cut short (disk full, read error) is a failure, not a smaller file.
  return readAll && !out.fail();
}

bool XQPathUtil::validateFile(const std::string& path, std::string& error, int64_t minimumSize) {
  if (path.empty()) {
    error = " is empty";
    return false;
  }
  if (!isFileExist(path)) {
    error = path + " not exist";
    return false;
  }
  const int64_t size = fileSize(path);
  // fileSize is 0 for a folder as well, so a folder is reported as empty.
  if (size < 1) {
    error = path + " is empty";
    return false;
  }
  if (minimumSize > 0 && size < minimumSize) {
    error = path + " is too small";
    return false;
  }
  return true;
}

bool XQPathUtil::readPartOfFile(std::ifstream& stream, int64_t offset, int64_t length,
                                std::string& buffer, int64_t& read) {
  if (length <= 0 || !stream.is_open()) {
    return false;
  }
  // The failures below leave |read| at 0; the refusal above leaves it as the caller had it.
  read = 0;
  stream.seekg(0, std::ios::end);
  const int64_t size = static_cast<int64_t>(stream.tellg());
  if (size < length) {
    XQLog::debug() << "readPartOfFile filesize: " << size << " less than toReadLen: " << length;
    return false;
  }
  stream.seekg(offset, std::ios::beg);
  buffer.resize(static_cast<size_t>(length));
  stream.read(buffer.data(), static_cast<std::streamsize>(length));
  // The size check ignores |offset|, so a range past the end is caught here: 40 bytes at offset 80
  // of a 100-byte file bring 20, |buffer| shrinks to those and the result is false. The stream
  // stays failed until the caller clears it.
  if (stream.fail()) {
    buffer.resize(static_cast<size_t>(stream.gcount()));
    XQLog::debug() << "readPartOfFile read failed.";
    return false;
  }
  read = stream.gcount();
  XQLog::debug() << "readPartOfFile read bytes: " << read;
  return true;
}

bool XQPathUtil::existFileChangePath(std::string& path) {
  if (!isFileExist(path)) {
    return false;
  }
  const size_t backslash = path.rfind('\\');
  const size_t separator = backslash != std::string::npos ? backslash : path.rfind('/');
  const size_t dot = path.rfind('.');
  // The dot must follow the last separator: "/a/b.txt" becomes "/a/b(1).txt", but "/a.d/file"
  // becomes "/a.d/file(1)" because its dot belongs to the folder.
  const bool hasExtension =
      separator != std::string::npos && dot != std::string::npos && dot > separator;
  const std::string stem = hasExtension ? path.substr(0, dot) : path;
  const std::string extension = hasExtension ? path.substr(dot) : std::string();
  for (int number = 1;; ++number) {
    std::string candidate = stem + "(" + XQStringUtil::convert2String(number) + ")" + extension;
    if (!isFileExist(candidate)) {
      path = std::move(candidate);
      return true;
    }
  }
}

bool XQPathUtil::makeDirectory(const std::string& path, mode_t mode) {
  if (isDirectory(path)) {
    return true;
  }
  // Each missing level is made in turn; a level made meanwhile by another thread is fine.
  for (size_t pos = path.find('/', 1); !path.empty(); pos = path.find('/', pos + 1)) {
    // For "/a/b" the levels are "/a" and "/a/b": searching from index 1 skips the root slash, and
    // npos makes substr take the whole path in the last pass.
    const std::string level = path.substr(0, pos);
    if (!makeFolder(level, mode) && errno != EEXIST) {
      break;
    }
    if (pos == std::string::npos) {
      break;
    }
  }
  // EEXIST also comes back when a plain file holds the name, so this test, not the loop, decides
  // the result.
  if (isDirectory(path)) {
    return true;
  }
  XQLog::error() << "make directory failed: " << path;
  return false;
}

bool XQPathUtil::makeDirTree(const std::string& path) {
  if (path.empty()) {
    return false;
  }
  if (isFileExist(path)) {
    XQLog::debug() << "directory exist: " << path;
    return true;
  }
  const size_t slash = path.rfind('/');
  // A missing folder given as a bare name, such as "logs", is refused here, while makeDirectory
  // would make it in the current folder.
  if (slash == std::string::npos) {
    XQLog::error() << "invalid path: " << path;
    return false;
  }
  const std::string parent = path.substr(0, slash);
  // The parent is empty for a folder directly under the root, such as "/a", and nothing has to be
  // made above it.
  if (!parent.empty()) {
    if (!isFileExist(parent)) {
      // Climbs to the nearest parent that exists and makes folders on the way back: with only "/a"
      // present, "/a/b/c" gets "/a/b" first.
      if (!makeDirTree(parent)) {
        XQLog::error() << "parentPath mkdir failed: " << systemError();
        return false;
      }
    } else if (::access(parent.c_str(), R_OK | W_OK | X_OK) != 0) {
      XQLog::error() << "parentPath no operation permissions: " << systemError();
      return false;
    }
  }
  if (!makeFolder(path, kOpenFolderMode)) {
    XQLog::error() << "mkdir failed: " << systemError();
    return false;
  }
  XQLog::debug() << "mkdir success";
  return true;
}

// ---- Folder layout -------------------------------------------------------------------------------

namespace {

std::string defaulted(const std::string& given, const std::string& fallback) {
  return given.empty() ? fallback : given;
}

// |folder| when it exists or could be made, otherwise empty.
std::string madeOrEmpty(const std::string& folder) {
  return XQPathUtil::makeDirectory(folder) ? folder : std::string();
}

}  // namespace

// The two default paths read mWorkPath, so it must stay declared before them in the class. With
// all three arguments empty they become "./tenvikLog" and "./appdata".
XQPathUtil::XQPathUtil(const std::string& workPath, const std::string& logPath,
                       const std::string& downloadPath)
    : mWorkPath(defaulted(workPath, ".")),
      mLogPath(defaulted(logPath, mWorkPath + "/tenvikLog")),
      mDownloadPath(defaulted(downloadPath, mWorkPath + "/appdata")),
      mDownloadPathGiven(!downloadPath.empty()) {
  // Folders the options name are the application's to make.
  if (logPath.empty()) makeDirectory(mLogPath);
  if (downloadPath.empty()) makeDirectory(mDownloadPath);
}

std::string XQPathUtil::dbPath() const { return madeOrEmpty(mWorkPath + "/tenvikDB"); }

std::string XQPathUtil::dbPasswordPath() const { return madeOrEmpty(mWorkPath + "/tenvikDBPW"); }

std::string XQPathUtil::dbTempPath() const { return madeOrEmpty(mWorkPath + "/tenvikTemp"); }

std::string XQPathUtil::crashReportPath() const {
  const std::string folder = mWorkPath + "/crash_dir";
  return makeDirectory(folder) ? folder : mWorkPath;
}

std::string XQPathUtil::dbPathForUser(const std::string& name) const {
  const std::string folder = dbPath();
  // Work path "/w" and name "u" give "/w/tenvikDB/u.db".
  return folder.empty() ? std::string() : folder + "/" + name + ".db";
}

std::string XQPathUtil::dbPasswordPathForUser(const std::string& name) const {
  const std::string folder = dbPasswordPath();
  return folder.empty() ? std::string() : folder + "/" + name + ".db";
}

std::string XQPathUtil::dbPathForHashName(const std::string& user, const std::string& appKey,
                                          XQEncryptUtils* crypto, const std::string& extra) const {
  return dbPathForUser(XQEncryptCalculateUtil::getHashName(user, appKey, crypto, extra));
}

std::string XQPathUtil::dbPasswordPathForHashName(const std::string& user, const std::string& appKey,
                                                  XQEncryptUtils* crypto) const {
  // dbPathForHashName passes the same arguments when its |extra| is empty, so the folder is what
  // keeps the key database apart from the main one.
  return dbPasswordPathForUser(XQEncryptCalculateUtil::getHashName(user, appKey, crypto, ""));
}

std::string XQPathUtil::dbTempPathForUser(const std::string& /*user*/) const {
  // Without its folder the name would land in the file-system root.
  const std::string folder = dbTempPath();
  if (folder.empty()) return {};
  return folder + "/" + std::to_string(XQUtil::getRandom(2147483647)) + ".db";
}

std::string XQPathUtil::userAttachmentsPathForConversation(const std::string& user,
                                                           const std::string& conversationId) const {
  if (!isPlainName(user) || !isPlainName(conversationId)) return {};
  const std::string userFolder = mDownloadPath + "/" + user;
  // A download folder named by the options is not made in the constructor; if missing, it is made
  // here as a parent, with the same mode.
  makeDirectory(userFolder, downloadFolderMode());
  const std::string folder = userFolder + "/" + conversationId;
  makeDirectory(folder, downloadFolderMode());
  return folder;
}

bool XQPathUtil::isPlainName(const std::string& name) {
  // The length 3 keeps the zero byte in the set, since the literal alone would end before it. Dots
  // within a longer name pass: "a..b" is plain.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

std::string XQPathUtil::userAttachmentsPathForCombine(const std::string& name) const {
  const std::string folder = mDownloadPath + "/" + name;
  // A failure shows only in the line makeDirectory logs.
  makeDirectory(folder, downloadFolderMode());
  return folder;
}

}  // namespace tenvik

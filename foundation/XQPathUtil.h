#pragma once
// Paths and files of the core. The static operations are the file helpers every component
// shares: split paths; test, size, copy, rename and remove files and folders; read part of a
// file; find a free file name; make folder trees. The class is also home to the folder layout of
// one client under its work folder: an object holds the work, log and download folders, derives
// every other folder and per-user database path from them and makes folders on demand. The
// client makes one at start-up and shares it with the local store, messaging and the logs.
#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace tenvik {

class XQEncryptUtils;

class XQPathUtil {
 public:
  // ---- Folder layout of one client -------------------------------------------------------------

  // Holds |workPath| ("." when empty), |logPath| (work path + "/tenvikLog" when empty) and
  // |downloadPath| (work path + "/appdata" when empty); makes the log and download folders only
  // when it defaulted them.
  XQPathUtil(const std::string& workPath, const std::string& logPath, const std::string& downloadPath);
  virtual ~XQPathUtil() = default;
  XQPathUtil(const XQPathUtil&) = delete;
  XQPathUtil& operator=(const XQPathUtil&) = delete;

  // The folder of the log files.
  const std::string& logPath() const { return mLogPath; }
  // The root folder of downloaded attachments.
  const std::string& downloadPath() const { return mDownloadPath; }
  // The mode of the folders made under the download folder: kPrivateFolderMode under the default
  // one (inside the work folder), kOpenFolderMode under one the options named (the host's).
  mode_t downloadFolderMode() const { return mDownloadPathGiven ? kOpenFolderMode : kPrivateFolderMode; }
  // work path + "/tenvikDB" (main databases), made when missing; empty when it cannot be made.
  std::string dbPath() const;
  // work path + "/tenvikDBPW" (key databases), made when missing; empty when it cannot be made.
  std::string dbPasswordPath() const;
  // work path + "/tenvikTemp" (temporary databases), made when missing; empty when it cannot be
  // made.
  std::string dbTempPath() const;
  // work path + "/crash_dir", made when missing; the work path when it cannot be made.
  std::string crashReportPath() const;
  // dbPath() + "/" + |name| + ".db"; empty when dbPath() is.
  std::string dbPathForUser(const std::string& name) const;
  // dbPasswordPath() + "/" + |name| + ".db"; empty when dbPasswordPath() is.
  std::string dbPasswordPathForUser(const std::string& name) const;
  // dbPathForUser of the hash name of |user|, |appKey| and |extra|; |crypto| is not used.
  std::string dbPathForHashName(const std::string& user, const std::string& appKey,
                                XQEncryptUtils* crypto, const std::string& extra) const;
  // dbPasswordPathForUser of the hash name of |user| and |appKey|; |crypto| is not used.
  std::string dbPasswordPathForHashName(const std::string& user, const std::string& appKey,
                                        XQEncryptUtils* crypto) const;
  // dbTempPath() + "/<random number>.db"; empty when dbTempPath() is. |user| is not used.
  std::string dbTempPathForUser(const std::string& user) const;
  // download path + "/" + |user| + "/" + |conversationId|, each folder made when missing; the
  // path is returned whether or not they could be made. Empty, and nothing made, unless both
  // are plain names (isPlainName): an id from the server never leads outside the user's folder.
  std::string userAttachmentsPathForConversation(const std::string& user,
                                                 const std::string& conversationId) const;
  // download path + "/" + |name|, made when missing; returned whether or not it could be made.
  std::string userAttachmentsPathForCombine(const std::string& name) const;

  // ---- File helpers ----------------------------------------------------------------------------

  // Every file the library makes is readable and writable by its user alone.
  static constexpr mode_t kPrivateFileMode = 0600;
  // Every folder the library makes for itself is open to its user alone.
  static constexpr mode_t kPrivateFolderMode = 0700;
  // A folder made in a place the host chose, narrowed by the umask as usual.
  static constexpr mode_t kOpenFolderMode = 0755;

  // Makes the file |path| when it is missing (empty, kPrivateFileMode whatever the umask) and
  // narrows an existing file to its user's bits of that mode, so that a writer that opens it
  // afterwards (a stream, SQLite, zlib) writes a private file; false when neither could be done.
  static bool preparePrivateFile(const std::string& path);
  // As preparePrivateFile(|path|), for a writer that opens |path| itself next: a file system that
  // refuses the mode change does not stop the write (the refusal is logged); the writer's own
  // open decides.
  static void preparePrivateFileForWriter(const std::string& path);
  // Narrows the file or folder at |path| to kPrivateFileMode (a file) or kPrivateFolderMode (a
  // folder), for one that a library wrote with its own mode; false when that fails.
  static bool makePrivate(const std::string& path);

  // Whether |name| names one entry inside a folder: not empty, not "." or "..", and without a
  // path separator or a zero byte that would lead out of the folder or cut the path short.
  static bool isPlainName(const std::string& name);

  // Returns the text after the last '/' or '\' of |path|, the whole |path| when it has neither.
  static std::string lastPathComponent(const std::string& path);
  // Returns the text before the last '/' or '\' of |path|, empty when it has neither.
  static std::string filePath(const std::string& path);

  // Returns whether anything (file or folder) exists at |path|.
  static bool isFileExist(const std::string& path);
  // Returns whether |path| exists and is a folder.
  static bool isDirectory(const std::string& path);
  // Returns the size in bytes of the regular file at |path|; 0 for anything else.
  static int64_t fileSize(const std::string& path);
  // The bytes an unprivileged process may still write to the file system that holds |path|
  // (a file or folder that exists); -1 when that cannot be told.
  static int64_t freeBytes(const std::string& path);

  // Renames |from| to |to|, replacing an existing |to|; false when |from| does not exist or the
  // rename fails.
  static bool renameFile(const std::string& from, const std::string& to);
  // Removes the file at |path|, or the folder at |path| with everything in it; with
  // |removeFolder| clear a folder is emptied and kept. Symbolic links are removed themselves,
  // never followed. Returns false when |path| is missing or anything could not be removed.
  static bool removeFile(const std::string& path, bool removeFolder);
  // Copies the file |from| to the private file |to|, replacing |to|; returns whether the whole
  // file was written.
  static bool copyFile(const std::string& from, const std::string& to);
  // Returns whether |path| is a non-empty file of at least |minimumSize| bytes (when that is
  // above 0); otherwise sets |error| to the reason and returns false.
  static bool validateFile(const std::string& path, std::string& error, int64_t minimumSize);
  // Reads |length| bytes at |offset| of the open |stream| into |buffer| and sets |read| to the
  // count; false when the file is shorter than |length| or the read runs past its end.
  static bool readPartOfFile(std::ifstream& stream, int64_t offset, int64_t length,
                             std::string& buffer, int64_t& read);
  // When something exists at |path|, changes it to the first free name of the form
  // "name(N).ext" (N = 1, 2, ...) and returns true; otherwise leaves it and returns false.
  static bool existFileChangePath(std::string& path);
  // Returns whether the folder |path| exists or could be made with all missing parents (each
  // made with |mode|: kPrivateFolderMode exactly, whatever the umask, or kOpenFolderMode less the
  // umask; folders that exist keep theirs).
  static bool makeDirectory(const std::string& path, mode_t mode = kPrivateFolderMode);
  // Makes the folder |path| and its missing parents (kOpenFolderMode less the umask), logging
  // each step; returns whether the folder exists afterwards.
  static bool makeDirTree(const std::string& path);

 private:
  const std::string mWorkPath;
  const std::string mLogPath;
  const std::string mDownloadPath;
  const bool mDownloadPathGiven;
};

}  // namespace tenvik

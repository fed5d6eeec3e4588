#pragma once
// Whole-file replacement that never leaves a half-written file: the bytes go to a temporary
// file beside the target, are flushed to disk, and the temporary file is renamed over the
// target. The report strategy file and the key store write through it.
#include <string>
#include <sys/types.h>

namespace tenvik {

class XQAtomicFile {
 public:
  XQAtomicFile() = delete;

  // Replaces the file at |path| by |bytes|, created with permission |mode| (the temporary file
  // has that mode from its creation); returns false, leaving |path| as it was and no temporary
  // file behind, when any step fails.
  static bool write(const std::string& path, const std::string& bytes, mode_t mode);
  // Reads the whole file at |path| into |bytes|; false when it cannot be opened or read.
  static bool read(const std::string& path, std::string& bytes);

  // What reading a file found.
  enum class ReadResult {
    kRead,
    kMissing,    // nothing stands at the name (or a folder on its way is not one)
    kNotAFile,   // something other than a file (a folder, say) stands there: it can never be read
    kFailedNow,  // a file stands there, or may, but cannot be read at the moment (no descriptor
                 // free, an I/O error, a name that cannot be looked at)
  };
  // Reads like read(), telling a file that is not there from one that cannot be read; |bytes|
  // is empty unless the file was read.
  static ReadResult readChecked(const std::string& path, std::string& bytes);
};

}  // namespace tenvik

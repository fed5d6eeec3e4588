#pragma once
// One file shared in a group: a read-only view of the library's record of it, read afresh on
// every call (id, name, uploader, creation time, size). The group manager hands these out.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quarochat {

class QuaroChatGroupSharedFile {
 public:
  // The library's record; made only inside the library.
  struct Core;
  explicit QuaroChatGroupSharedFile(std::shared_ptr<Core> core);
  ~QuaroChatGroupSharedFile();

  // A file object that holds only |fileId|, to name a file in the file operations; null while
  // logged out or for an empty id. Nothing is looked up.
  static std::shared_ptr<QuaroChatGroupSharedFile> sharedFileWithId(const std::string& fileId);

  // Texts are none without the library's record or when they are not valid UTF-8.
  std::optional<std::string> fileId() const;
  std::optional<std::string> fileName() const;
  // The user who uploaded the file.
  std::optional<std::string> fileOwner() const;
  // When the file was uploaded, in ms since 1970 (0 when unknown).
  int64_t createdAt() const;
  // The file's size in bytes (0 when unknown).
  int64_t fileSize() const;
  // Keep |createdAt| and |fileSize| with this object only: the getters above always read the
  // library's record, so what is set here is never read back.
  void setCreatedAt(int64_t createdAt) { mCreatedAt = createdAt; }
  void setFileSize(int64_t fileSize) { mFileSize = fileSize; }

 private:
  std::shared_ptr<Core> mCore;
  int64_t mCreatedAt = 0;
  int64_t mFileSize = 0;
};

}  // namespace quarochat

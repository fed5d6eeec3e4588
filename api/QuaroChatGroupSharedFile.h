#pragma once
// One file shared in a group, read live from the core record it wraps: id, name, uploader,
// creation time and size.
#include <cstdint>
#include <memory>
#include <string>

namespace tenvik {
class XQMucSharedFile;
}

namespace quaro {

class QuaroChatGroupSharedFile {
 public:
  explicit QuaroChatGroupSharedFile(std::shared_ptr<tenvik::XQMucSharedFile> ptr) : mPtr(std::move(ptr)) {}

  // A new file over |ptr|, or null when |ptr| is null.
  static std::shared_ptr<QuaroChatGroupSharedFile> fileWithSharedFilePtr(
      const std::shared_ptr<tenvik::XQMucSharedFile>& ptr);

  const std::shared_ptr<tenvik::XQMucSharedFile>& getSharedFilePtr() const { return mPtr; }
  const std::shared_ptr<tenvik::XQMucSharedFile>& ptr() const { return mPtr; }
  void setPtr(std::shared_ptr<tenvik::XQMucSharedFile> ptr) { mPtr = std::move(ptr); }

  std::string fileId() const;
  std::string fileName() const;
  std::string fileOwner() const;
  // The creation time (ms) and size (bytes) as the core record holds them, 0 without one. The
  // setters keep a value of this object's own that the getters never read.
  int64_t createdAt() const;
  void setCreatedAt(int64_t createdAt) { mCreatedAt = createdAt; }
  int64_t fileSize() const;
  void setFileSize(int64_t fileSize) { mFileSize = fileSize; }

 private:
  std::shared_ptr<tenvik::XQMucSharedFile> mPtr;
  int64_t mCreatedAt = 0;
  int64_t mFileSize = 0;
};

}  // namespace quaro

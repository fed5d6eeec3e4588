#include "src/platform/XQFileKeyStore.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "foundation/XQAtomicFile.h"
#include "foundation/XQLog.h"
#include "foundation/XQPathUtil.h"

namespace tenvik {

namespace {

constexpr char kMagic[] = {'X', 'Q', 'K', 'S', 1};  // file tag and format version
constexpr size_t kMagicSize = sizeof(kMagic);
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr mode_t kPrivateMode = 0600;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* bytes(const std::string& text) { return reinterpret_cast<const unsigned char*>(text.data()); }

bool seal(const std::string& key, const std::string& plain, std::string& sealed) {
  unsigned char nonce[kNonceSize];
  if (RAND_bytes(nonce, sizeof(nonce)) != 1) return false;
  CipherContext context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string cipher(plain.size(), '\0');
  unsigned char tag[kTagSize];
  int length = 0;
  int finalLength = 0;
  auto* out = reinterpret_cast<unsigned char*>(cipher.data());
  if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, bytes(key), nonce) != 1 ||
      EVP_EncryptUpdate(context.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(kMagic),
                        kMagicSize) != 1 ||
      EVP_EncryptUpdate(context.get(), out, &length, bytes(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(context.get(), out + length, &finalLength) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) != 1) {
    return false;
  }
  sealed.assign(kMagic, kMagicSize);
  sealed.append(reinterpret_cast<const char*>(nonce), kNonceSize);
  sealed += cipher;
  sealed.append(reinterpret_cast<const char*>(tag), kTagSize);
  return true;
}

bool open(const std::string& key, const std::string& sealed, std::string& plain) {
  if (sealed.size() < kMagicSize + kNonceSize + kTagSize || sealed.compare(0, kMagicSize, kMagic, kMagicSize) != 0) {
    return false;
  }
  const auto* nonce = bytes(sealed) + kMagicSize;
  const size_t cipherSize = sealed.size() - kMagicSize - kNonceSize - kTagSize;
  std::string tag = sealed.substr(sealed.size() - kTagSize);
  CipherContext context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  plain.assign(cipherSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  int length = 0;
  int finalLength = 0;
  const bool ok =
      context && EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, bytes(key), nonce) == 1 &&
      EVP_DecryptUpdate(context.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(kMagic),
                        kMagicSize) == 1 &&
      EVP_DecryptUpdate(context.get(), out, &length, nonce + kNonceSize, static_cast<int>(cipherSize)) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(context.get(), out + length, &finalLength) == 1;
  if (!ok) plain.clear();
  return ok;
}

// Holds an advisory lock on the store's lock file, so that processes sharing the work folder
// take turns; without the file (a folder that cannot be written) the store works unlocked.
class FolderLock {
 public:
  explicit FolderLock(const std::string& path) : mFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kPrivateMode)) {
    if (mFd >= 0) ::flock(mFd, LOCK_EX);
  }
  ~FolderLock() {
    if (mFd >= 0) ::close(mFd);  // closing releases the lock
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int mFd;
};

using FileRead = XQAtomicFile::ReadResult;

}  // namespace

XQFileKeyStore::XQFileKeyStore(std::string folder) : mFolder(std::move(folder)) {}

bool XQFileKeyStore::lastReadFailed() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mLastReadFailed;
}

bool XQFileKeyStore::lostItems() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mLostItems;
}

bool XQFileKeyStore::readKey(std::string& key) {
  const std::string keyPath = path(kKeyFileName);
  switch (XQAtomicFile::readChecked(keyPath, key)) {
    case FileRead::kRead:
      return key.size() == kKeySize;
    case FileRead::kFailedNow:
      return false;  // left alone: it may open the store once it can be read again
    case FileRead::kNotAFile:
      // Set aside, as a damaged key would be, so that a new key can take its name.
      XQPathUtil::renameFile(keyPath, keyPath + ".damaged");
      break;
    case FileRead::kMissing:
      break;
  }
  key.assign(kKeySize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), kKeySize) != 1) return false;
  return XQAtomicFile::write(keyPath, key, kPrivateMode);
}

bool XQFileKeyStore::load(XQKeyStoreCodec::Entries& items) {
  items.clear();
  mLastReadFailed = false;
  std::string sealed;
  const std::string storePath = path(kStoreFileName);
  const FileRead store = XQAtomicFile::readChecked(storePath, sealed);
  if (store == FileRead::kMissing) return true;
  // A store file or key file that cannot be read at the moment fails the read and leaves the
  // store alone; only what can never open (something else at a file's name, no key, a key of
  // the wrong length, a failed tag) counts as damaged.
  if (store == FileRead::kFailedNow) return false;
  if (store == FileRead::kRead) {
    std::string key;
    std::string plain;
    const FileRead keyRead = XQAtomicFile::readChecked(path(kKeyFileName), key);
    if (keyRead == FileRead::kFailedNow) return false;
    if (keyRead == FileRead::kRead && key.size() == kKeySize && open(key, sealed, plain) &&
        XQKeyStoreCodec::decode(plain, items)) {
      return true;
    }
  }
  // A damaged store reads as empty; it is kept aside so that a later write does not destroy
  // what might still be recovered.
  mLastReadFailed = true;
  mLostItems = true;
  XQLog::error() << "XQFileKeyStore: the key store file cannot be read and counts as empty: " << storePath;
  return true;
}

bool XQFileKeyStore::save(const XQKeyStoreCodec::Entries& items) {
  const std::string storePath = path(kStoreFileName);
  if (mLastReadFailed) {
    XQPathUtil::renameFile(storePath, storePath + ".damaged");
    XQPathUtil::removeFile(path(kKeyFileName), false);  // a key that opens nothing is useless
  }
  std::string key;
  std::string sealed;
  if (!readKey(key) || !seal(key, XQKeyStoreCodec::encode(items), sealed)) return false;
  if (!XQAtomicFile::write(storePath, sealed, kPrivateMode)) return false;
  mLastReadFailed = false;
  return true;
}

bool XQFileKeyStore::discardItems() {
  std::lock_guard<std::mutex> lock(mMutex);
  FolderLock folderLock(path(kLockFileName));
  const std::string storePath = path(kStoreFileName);
  // Cut to nothing in place: no new block is needed, and an empty store reads as damaged.
  const int fd = ::open(storePath.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT;
  const bool synced = ::fsync(fd) == 0;
  return ::close(fd) == 0 && synced;
}

XQKeyStoreInterface::Status XQFileKeyStore::copyItem(const std::string& name, std::string* data) {
  std::lock_guard<std::mutex> lock(mMutex);
  FolderLock folderLock(path(kLockFileName));
  XQKeyStoreCodec::Entries items;
  if (!load(items)) return kFailed;
  auto it = items.find(name);
  if (it == items.end()) return kItemNotFound;
  if (data != nullptr) *data = it->second;
  return kSuccess;
}

XQKeyStoreInterface::Status XQFileKeyStore::change(Change kind, const std::string& name, const std::string& data) {
  std::lock_guard<std::mutex> lock(mMutex);
  if (!XQPathUtil::makeDirectory(mFolder)) return kFailed;
  FolderLock folderLock(path(kLockFileName));
  XQKeyStoreCodec::Entries items;
  if (!load(items)) return kFailed;
  const bool exists = items.count(name) != 0;
  switch (kind) {
    case Change::kAdd:
      if (exists) return kDuplicateItem;
      items[name] = data;
      break;
    case Change::kUpdate:
      if (!exists) return kItemNotFound;
      items[name] = data;
      break;
    case Change::kDelete:
      if (!exists) return kItemNotFound;
      items.erase(name);
      break;
  }
  return save(items) ? kSuccess : kFailed;
}

XQKeyStoreInterface::Status XQFileKeyStore::addItem(const std::string& name, const std::string& data) {
  return change(Change::kAdd, name, data);
}

XQKeyStoreInterface::Status XQFileKeyStore::updateItem(const std::string& name, const std::string& data) {
  return change(Change::kUpdate, name, data);
}

XQKeyStoreInterface::Status XQFileKeyStore::deleteItem(const std::string& name) {
  return change(Change::kDelete, name, "");
}

}  // namespace tenvik

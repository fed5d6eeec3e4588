#pragma once
// The Linux secure item store: every item lives in one file of the work folder, sealed with
// AES-256-GCM under a random key kept in a second file beside it; both files have mode 0600 and
// are replaced atomically. XQKeyChainUtil uses it unless the host supplies a store of its own.
#include <mutex>
#include <string>

#include "src/platform/XQKeyStoreCodec.h"
#include "src/platform/XQKeyStoreInterface.h"

namespace tenvik {

class XQFileKeyStore : public XQKeyStoreInterface {
 public:
  static constexpr char kStoreFileName[] = "xq_keychain.db";
  static constexpr char kKeyFileName[] = "xq_keychain.key";
  static constexpr char kLockFileName[] = "xq_keychain.lock";

  // A store whose files live in |folder| (made when missing, on first write).
  explicit XQFileKeyStore(std::string folder);
  ~XQFileKeyStore() override = default;
  XQFileKeyStore(const XQFileKeyStore&) = delete;
  XQFileKeyStore& operator=(const XQFileKeyStore&) = delete;

  Status copyItem(const std::string& name, std::string* data) override;
  Status addItem(const std::string& name, const std::string& data) override;
  Status updateItem(const std::string& name, const std::string& data) override;
  Status deleteItem(const std::string& name) override;
  bool discardItems() override;

  // Whether the last read found a store file that could not be opened (damaged, cut short,
  // or sealed under another key); such a file reads as an empty store.
  bool lastReadFailed() const;
  // Whether a read of this object ever found the store file unreadable.
  bool lostItems() const override;

 private:
  enum class Change { kAdd, kUpdate, kDelete };

  std::string path(const char* name) const { return mFolder + "/" + name; }
  Status change(Change kind, const std::string& name, const std::string& data);
  // Reads every item into |items|; false only when the store could not be read at all.
  bool load(XQKeyStoreCodec::Entries& items);
  bool save(const XQKeyStoreCodec::Entries& items);
  // The key that seals the store, made when there is none; false when no key of the right length
  // can be had (a key file that cannot be read now is left alone).
  bool readKey(std::string& key);

  const std::string mFolder;
  mutable std::mutex mMutex;  // one operation at a time within the process
  bool mLastReadFailed = false;
  bool mLostItems = false;
};

}  // namespace tenvik

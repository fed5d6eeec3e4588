/*
 * Keeps many named values as one encoded dictionary inside a single store item, so a change reads
 * the dictionary, alters it and writes it back whole. Reads and changes take mMutex once and then
 * use the Locked helpers, which expect it to be held. The first access after a store is set also
 * moves an item saved under the older name. Without a store, reads find nothing and writes fail.
 */
#include "src/platform/XQKeyChainUtil.h"

#include "foundation/XQLog.h"
#include "src/platform/XQFileKeyStore.h"
#include "src/platform/XQKeyStoreCodec.h"

namespace tenvik {

XQKeyChainUtil& XQKeyChainUtil::shareKeyChain() {
  // Starts without a store, so setWorkFolder() or setKeyStore() must come before values can be
  // saved.
  static XQKeyChainUtil* instance = new XQKeyChainUtil(nullptr);  // lives until the process exits
  return *instance;
}

XQKeyChainUtil& XQKeyChainUtil::forWorkFolder(const std::string& folder) {
  static std::mutex* const lock = new std::mutex();
  static auto* const instances = new std::map<std::string, std::unique_ptr<XQKeyChainUtil>>();
  std::lock_guard<std::mutex> guard(*lock);
  // A folder seen for the first time gets a null entry, filled below under the same lock, so
  // concurrent callers share one instance. Entries are not removed, which keeps the returned
  // references valid.
  std::unique_ptr<XQKeyChainUtil>& instance = (*instances)[folder];
  if (!instance) {
    instance = std::make_unique<XQKeyChainUtil>(nullptr);
    instance->setWorkFolder(folder);
  }
  return *instance;
}

XQKeyChainUtil::XQKeyChainUtil(std::shared_ptr<XQKeyStoreInterface> store) : mStore(std::move(store)) {}

void XQKeyChainUtil::setWorkFolder(const std::string& folder) {
  setKeyStore(std::make_shared<XQFileKeyStore>(folder));
}

void XQKeyChainUtil::setKeyStore(std::shared_ptr<XQKeyStoreInterface> store) {
  std::lock_guard<std::mutex> lock(mMutex);
  mStore = std::move(store);
  mDictionaryLost = false;
  mQuery.reset();  // a new store gets its own one-time migration
}

// The lock is taken here and not in the Locked variant, because resultLocked() calls that one with
// the non-recursive mutex already held.
XQKeyChainUtil::Query XQKeyChainUtil::perferenceDic() {
  std::lock_guard<std::mutex> lock(mMutex);
  return perferenceDicLocked();
}

// Moves the older item to the new name at most once per store. An existing new item wins, and the
// older one is then left where it is.
XQKeyChainUtil::Query XQKeyChainUtil::perferenceDicLocked() {
  if (mQuery) return *mQuery;
  // Set before the move is tried, so a failed move is not repeated until setKeyStore() resets it.
  mQuery = Query{"kSecClassGenericPassword", kNewPerferenceKey, kNewPerferenceKey,
                 "kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly"};
  if (!mStore || mStore->copyItem(kNewPerferenceKey, nullptr) == XQKeyStoreInterface::kSuccess) return *mQuery;
  std::string older;
  if (mStore->copyItem(kPerferenceKey, &older) != XQKeyStoreInterface::kSuccess) return *mQuery;
  // The copy is added before the older item is deleted; a failure between the two steps leaves the
  // values stored twice rather than nowhere.
  const auto added = mStore->addItem(kNewPerferenceKey, older);
  if (added != XQKeyStoreInterface::kSuccess) {
    XQLog::debug() << "SecItemAdd failed:" << added;
    return *mQuery;  // the older item keeps the saved values until a later start moves them
  }
  const auto deleted = mStore->deleteItem(kPerferenceKey);
  if (deleted != XQKeyStoreInterface::kSuccess) XQLog::debug() << "SecItemDelete preKey failed:" << deleted;
  return *mQuery;
}

// Returns an empty dictionary for a missing item, a failed read and an undecodable archive alike;
// the two optional flags tell these apart. For an undecodable archive |exists| is still true, so
// the next write updates the item instead of adding a duplicate.
XQKeyChainUtil::Dictionary XQKeyChainUtil::resultLocked(bool* exists, bool* readFailed) {
  perferenceDicLocked();
  Dictionary dictionary;
  std::string archive;
  const XQKeyStoreInterface::Status status =
      mStore ? mStore->copyItem(kNewPerferenceKey, &archive) : XQKeyStoreInterface::kItemNotFound;
  const bool found = status == XQKeyStoreInterface::kSuccess;
  if (exists != nullptr) *exists = found;
  if (readFailed != nullptr) *readFailed = status == XQKeyStoreInterface::kFailed;
  if (found && !XQKeyStoreCodec::decode(archive, dictionary)) {
    mDictionaryLost = true;
    XQLog::error() << "XQKeyChainUtil: the stored dictionary cannot be read and counts as empty";
  }
  return dictionary;
}

// |exists| must come from a read under the same lock: XQFileKeyStore refuses to add a present item
// or to update an absent one.
XQKeyStoreInterface::Status XQKeyChainUtil::writeLocked(const Dictionary& dictionary, bool exists) {
  if (!mStore) return XQKeyStoreInterface::kFailed;
  const std::string archive = XQKeyStoreCodec::encode(dictionary);
  return exists ? mStore->updateItem(kNewPerferenceKey, archive) : mStore->addItem(kNewPerferenceKey, archive);
}

XQKeyChainUtil::Dictionary XQKeyChainUtil::resultOfSecQuery() {
  std::lock_guard<std::mutex> lock(mMutex);
  return resultLocked(nullptr);
}

// The dictionary flag lasts until another store is set, even if a later write succeeds. Losses are
// noticed only by reading, so before the first read this answers false for a damaged store.
bool XQKeyChainUtil::savedValuesLost() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mDictionaryLost || (mStore && mStore->lostItems());
}

std::optional<std::string> XQKeyChainUtil::objectForKey(const std::string& key) {
  if (key.empty()) return std::nullopt;
  std::lock_guard<std::mutex> lock(mMutex);
  Dictionary dictionary = resultLocked(nullptr);
  auto it = dictionary.find(key);
  if (it == dictionary.end()) return std::nullopt;
  return std::move(it->second);
}

// The lock spans the read and the write, so two threads setting different keys cannot overwrite
// each other's change.
bool XQKeyChainUtil::setObject(const std::string& value, const std::string& key) {
  if (key.empty()) return false;
  std::lock_guard<std::mutex> lock(mMutex);
  bool exists = false;
  Dictionary dictionary = resultLocked(&exists);
  dictionary[key] = value;
  // An existing item is updated even when its dictionary is empty, so the value is kept.
  const auto status = writeLocked(dictionary, exists);
  XQLog::debug() << (exists ? "SecItemUpdate" : "SecItemAdd") << " state of " << key << " with error:" << status;
  return status == XQKeyStoreInterface::kSuccess;
}

bool XQKeyChainUtil::removeObjectForKey(const std::string& key) { return deleteItemWithKey(key); }

// Removing a value that is not there counts as success, as does an empty key.
bool XQKeyChainUtil::deleteItemWithKey(const std::string& key) {
  if (key.empty()) return true;
  std::lock_guard<std::mutex> lock(mMutex);
  bool exists = false;
  bool readFailed = false;
  Dictionary dictionary = resultLocked(&exists, &readFailed);
  // A store that cannot be read for the moment may still hold the value: not removed.
  if (readFailed) {
    XQLog::error() << "XQKeyChainUtil: the store cannot be read, " << key << " is not removed";
    return false;
  }
  // With nothing saved there is nothing to write. Past this point the dictionary has entries, so
  // its item exists and the update below is the right kind of write.
  if (dictionary.empty()) return true;
  dictionary.erase(key);
  const auto status = writeLocked(dictionary, true);
  XQLog::debug() << "SecItemUpdate delete item " << key << " with error:" << status;
  return status == XQKeyStoreInterface::kSuccess;
}

// Drops the whole store, not just this dictionary. With XQFileKeyStore the emptied file counts as
// damaged, so savedValuesLost() turns true after the next read.
bool XQKeyChainUtil::discardSavedValues() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mStore && mStore->discardItems();
}

}  // namespace tenvik

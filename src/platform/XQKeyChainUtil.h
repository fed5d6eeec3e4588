#pragma once
// The API client's secure key store: one dictionary of named values kept in a single item of
// the platform's secure item store (XQKeyStoreInterface), read and rewritten whole. Values
// survive restarts and never leave the device; the API client keeps its saved login data here.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "src/platform/XQKeyStoreInterface.h"

namespace tenvik {

class XQKeyChainUtil {
 public:
  using Dictionary = std::map<std::string, std::string>;

  // Identity of the item that holds the dictionary.
  struct Query {
    std::string secClass;
    std::string service;
    std::string account;
    std::string accessible;
  };

  static constexpr char kNewPerferenceKey[] = "kNewPerferenceKey";  // the current item
  static constexpr char kPerferenceKey[] = "kPerferenceKey";        // the item of earlier versions

  // The process-wide instance, made once on first use; it has no store until the host calls
  // setWorkFolder or setKeyStore.
  static XQKeyChainUtil& shareKeyChain();
  // The process's instance over the file store in the work folder |folder|, made on first use
  // and kept until the process exits: each client of the process keeps its values in its own
  // folder, and all who use one folder share one instance, so their changes never cross.
  static XQKeyChainUtil& forWorkFolder(const std::string& folder);

  // An instance over |store| (may be null: every read is empty, every write fails).
  explicit XQKeyChainUtil(std::shared_ptr<XQKeyStoreInterface> store);
  XQKeyChainUtil(const XQKeyChainUtil&) = delete;
  XQKeyChainUtil& operator=(const XQKeyChainUtil&) = delete;

  // Keeps the values in the Linux file store in |folder| (the work folder).
  void setWorkFolder(const std::string& folder);
  // Keeps the values in the host's own |store| from now on.
  void setKeyStore(std::shared_ptr<XQKeyStoreInterface> store);

  // The value stored under |key|; none when |key| is empty or has no value.
  std::optional<std::string> objectForKey(const std::string& key);
  // Stores |value| under |key| and writes the item; false when |key| is empty or the write failed.
  bool setObject(const std::string& value, const std::string& key);
  // Removes the value of |key| and writes the item; an empty |key| changes nothing. False when
  // the write failed.
  bool removeObjectForKey(const std::string& key);
  // The removal of |key| itself; an empty |key| or an empty dictionary changes nothing. False
  // when the write failed, or when the store could not be read (the value may still be there).
  bool deleteItemWithKey(const std::string& key);
  // Makes every saved value unreadable without needing room on the disk (the store's
  // discardItems), for a change that could not be written; whether the store did.
  bool discardSavedValues();
  // The whole dictionary; empty when the item is missing or unreadable.
  Dictionary resultOfSecQuery();
  // Whether the saved values were found unreadable (a damaged store) since the store was set:
  // they read as missing.
  bool savedValuesLost();
  // The identity of the current item, built (and the older item migrated) on first use.
  Query perferenceDic();

 private:
  Query perferenceDicLocked();
  // The current dictionary; |exists| tells whether the item was found, |readFailed| whether the
  // store answered that it could not be read.
  Dictionary resultLocked(bool* exists, bool* readFailed = nullptr);
  XQKeyStoreInterface::Status writeLocked(const Dictionary& dictionary, bool exists);

  // Every operation reads and rewrites the whole item; one lock serialises them so that two
  // threads storing different keys never lose either change.
  std::mutex mMutex;
  std::shared_ptr<XQKeyStoreInterface> mStore;
  std::optional<Query> mQuery;
  // The dictionary of the current store was found unreadable.
  bool mDictionaryLost = false;
};

}  // namespace tenvik

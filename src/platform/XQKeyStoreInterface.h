#pragma once
// The secure item store under XQKeyChainUtil: named items of bytes that survive restarts and
// stay on the device. XQFileKeyStore is the Linux store; a host with a store of its own (a
// system key ring, a hardware-backed store) implements this interface and hands it to
// XQKeyChainUtil::setKeyStore.
#include <string>

namespace tenvik {

class XQKeyStoreInterface {
 public:
  enum Status {
    kSuccess = 0,
    kItemNotFound = 1,   // no item of that name (or none that could be read)
    kDuplicateItem = 2,  // add of a name that already exists
    kFailed = 3,         // the store could not be read or written
  };

  virtual ~XQKeyStoreInterface() = default;

  // Reads the item |name| into |data| (when not null); kItemNotFound when it does not exist.
  virtual Status copyItem(const std::string& name, std::string* data) = 0;
  // Adds the item |name| holding |data|; kDuplicateItem when it exists already.
  virtual Status addItem(const std::string& name, const std::string& data) = 0;
  // Replaces the data of the existing item |name| by |data|; kItemNotFound when it is missing.
  virtual Status updateItem(const std::string& name, const std::string& data) = 0;
  // Deletes the item |name|; kItemNotFound when it is missing.
  virtual Status deleteItem(const std::string& name) = 0;
  // Whether this store met items it could not read (a damaged store) since it was made; they
  // read as missing. A store that cannot tell answers false.
  virtual bool lostItems() const { return false; }
  // Makes every item unreadable without needing room on the disk, for when a change that must
  // not be left undone could not be written: a later read finds a damaged store (lostItems).
  // Whether it did; a store that cannot answers false.
  virtual bool discardItems() { return false; }
};

}  // namespace tenvik

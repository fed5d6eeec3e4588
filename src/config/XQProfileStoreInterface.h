#pragma once
// The profile row of the per-user store as the configuration manager uses it: the user's REST
// token with the time it was saved, and the account's message-encryption information. The local
// store (XQDatabase) implements it over its encrypted database.
#include <string>

namespace tenvik {

class XQProfileStoreInterface {
 public:
  virtual ~XQProfileStoreInterface() = default;

  // Writes the profile row of the current user with |token| saved at |savedTimeMs| (ms since the
  // epoch); whether that succeeded.
  virtual bool saveToken(const std::string& user, const std::string& token, long long savedTimeMs) = 0;
  // Whether the store is open for |user|, so that its current user's row is |user|'s.
  virtual bool isOpenFor(const std::string& user) = 0;
  // Reads the row of |user|: true with |token| and |savedTimeMs| set when it exists; false with
  // both unchanged otherwise, also for an empty |user| or a closed store.
  virtual bool getToken(const std::string& user, std::string& token, long long& savedTimeMs) = 0;
  // Updates the current user's row with the account's |publicKey| and |encryptType|.
  virtual bool saveEncryptionInfo(const std::string& publicKey, int encryptType) = 0;
  // Reads the first profile row: true when it holds a public key (|publicKey| set); |encryptType|
  // is set whenever a row exists. False without a row or an open store.
  virtual bool getEncryptionInfo(std::string& publicKey, int& encryptType) = 0;
};

}  // namespace tenvik

// The certificates a client has seen in servers' chains (at most 16, least recently stored
// dropped first), kept so that a server may send just their hashes, with the persistence blob the
// transport library saves and loads. One holder serves the whole process; it locks itself, since
// the transport library loads and persists it from outside the event loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kvt/base/simple_linked_hash_map.h"
#include "kvt/crypto/common_cert_sets.h"

namespace quaro::kvt {

class CertHolder {
 public:
  static constexpr size_t kMaxCertificates = 16;
  using Callback = std::function<void(std::vector<uint8_t>)>;

  // Returns the process-wide holder (made on first use).
  static CertHolder* SharedInstance();
  // Returns a new, separate, empty holder.
  static std::unique_ptr<CertHolder> Create();

  CertHolder() = default;
  CertHolder(const CertHolder&) = delete;
  CertHolder& operator=(const CertHolder&) = delete;

  // Makes |callback| the receiver of the blob after every change that adds or clears certificates.
  void SetCallbackFunction(Callback callback);
  // Stores |certs| as the most recent certificates; persists when one of them was new.
  void UpdateCachedCerts(const std::vector<std::string>& certs);
  // Forgets every certificate; persists when there were any.
  void ClearCachedCerts();
  // Replaces the certificates with those of |blob| when the whole blob parses (no persisting);
  // returns whether it did.
  bool LoadCachedCerts(std::string_view blob);
  // Returns the certificates, least recently stored first.
  std::vector<std::string> CachedCerts() const;
  // Returns each certificate's 64-bit FNV-1a hash as 8 little-endian bytes, least recent first.
  std::string CachedCertHashes() const;
  // Returns the common certificate sets offered: none.
  const CommonCertSets* CommonSets() const { return nullptr; }
  // Returns the hashes of the common certificate sets offered: none.
  std::string CommonSetHashes() const { return std::string(); }

  // True when |cert| has 1 to 65,535 bytes (it fits the blob's length field).
  static bool IsSizeValid(std::string_view cert) { return !cert.empty() && cert.size() <= 0xFFFF; }
  // Writes the blob (each certificate of valid size as u16 little-endian length and bytes) to |blob|.
  bool SerializeTo(std::vector<uint8_t>* blob) const;
  // Returns the length of the blob.
  size_t SerializedSize() const;
  // Parses |blob| into |certs|; false when a length runs past the end or one byte is left over.
  static bool SerializeFrom(std::string_view blob, std::vector<std::string>* certs);

 private:
  bool Update(const std::vector<std::string>& certs);
  bool Clear();
  void Persist();
  bool SerializeLocked(std::vector<uint8_t>* blob) const;

  // Recursive: the persistence callback runs under the lock and may read the holder.
  mutable std::recursive_mutex mutex_;
  SimpleLinkedHashMap<uint64_t, std::string> certs_;
  Callback callback_;
};

}  // namespace quaro::kvt

/*
 * Holds certificates in a map keyed by their hash, ordered from the oldest stored to the newest.
 * The public methods that touch the map take the lock and then call Update, Clear, Persist and
 * SerializeLocked, which take none and rely on it. A change flows from Update or Clear, whose
 * result says whether the saved copy is out of date, to Persist, which builds the blob and gives
 * it to the callback. Loading parses a blob and stores it through Clear and Update, but leaves
 * Persist out.
 */
#include "kvt/crypto/cert_holder.h"

#include <ios>

#include "kvt/base/kvt_logging.h"
#include "kvt/crypto/crypto_utils.h"

namespace quaro::kvt {

// Never deleted, so threads still running at exit can go on using it.
CertHolder* CertHolder::SharedInstance() {
  static CertHolder* holder = new CertHolder();
  return holder;
}

std::unique_ptr<CertHolder> CertHolder::Create() { return std::make_unique<CertHolder>(); }

void CertHolder::SetCallbackFunction(Callback callback) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  callback_ = std::move(callback);
}

void CertHolder::UpdateCachedCerts(const std::vector<std::string>& certs) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Storing known certificates again only moves them to the recent end and saves nothing.
  if (Update(certs)) Persist();
}

void CertHolder::ClearCachedCerts() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (Clear()) Persist();
}

bool CertHolder::LoadCachedCerts(std::string_view blob) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<std::string> certs;
  // Parsed into a local list first, so a broken blob leaves the held certificates as they were.
  if (!SerializeFrom(blob, &certs)) return false;
  Clear();
  Update(certs);
  return true;
}

std::vector<std::string> CertHolder::CachedCerts() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<std::string> certs;
  for (const auto& entry : certs_) certs.push_back(entry.second);
  return certs;
}

std::string CertHolder::CachedCertHashes() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::string hashes;
  for (const auto& entry : certs_) {
    for (int i = 0; i < 8; ++i) hashes.push_back(static_cast<char>(entry.first >> (8 * i)));
  }
  return hashes;
}

bool CertHolder::SerializeTo(std::vector<uint8_t>* blob) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return SerializeLocked(blob);
}

size_t CertHolder::SerializedSize() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  size_t size = 0;
  for (const auto& entry : certs_) {
    // Counts just what SerializeLocked writes: certificates of 1000 and 500 bytes give 1504.
    if (IsSizeValid(entry.second)) size += 2 + entry.second.size();
  }
  return size;
}

bool CertHolder::SerializeFrom(std::string_view blob, std::vector<std::string>* certs) {
  if (certs == nullptr) return false;
  certs->clear();
  size_t position = 0;
  while (position < blob.size()) {
    if (blob.size() - position < 2) return false;
    // The low byte comes first: E8 03 is 1000.
    const size_t length =
        static_cast<uint8_t>(blob[position]) | (static_cast<size_t>(static_cast<uint8_t>(blob[position + 1])) << 8);
    position += 2;
    if (blob.size() - position < length) return false;
    certs->emplace_back(blob.substr(position, length));
    position += length;
  }
  return true;
}

bool CertHolder::Update(const std::vector<std::string>& certs) {
  bool any_new = false;
  for (const std::string& cert : certs) {
    if (!IsSizeValid(cert)) {
      KVT_LOG(2) << "Caching a cert with invalid size (0 or too large), such cert will be ignored in persistence";
    }
    const uint64_t hash = CryptoUtils::FNV1a_64_Hash(cert);
    // Erasing before storing moves a known certificate to the recent end, and a count of 0 marks a
    // new one. Past 16 entries the front one, the oldest, is dropped.
    const bool is_new = certs_.erase(hash) == 0;
    certs_.emplace(hash, cert);
    while (certs_.size() > kMaxCertificates) certs_.pop_front();
    any_new |= is_new;
    if (any_new) {
      KVT_LOG(0) << "Cache certificate, hash: " << std::hex << hash;
    }
  }
  return any_new;
}

bool CertHolder::Clear() {
  const bool had_certs = !certs_.empty();
  certs_.clear();
  if (had_certs) {
    KVT_LOG(0) << "Clear cached certificates";
  }
  return had_certs;
}

// The caller holds the lock. After a clear the blob is empty and still goes to the callback, so
// the receiver learns that nothing is held any more.
void CertHolder::Persist() {
  if (!callback_) return;
  std::vector<uint8_t> blob;
  if (!SerializeLocked(&blob)) return;
  KVT_LOG(0) << "Persist cached certificates, size: " << blob.size();
  callback_(std::move(blob));
}

bool CertHolder::SerializeLocked(std::vector<uint8_t>* blob) const {
  if (blob == nullptr) return false;
  blob->clear();
  for (const auto& entry : certs_) {
    const std::string& cert = entry.second;
    if (!IsSizeValid(cert)) continue;
    blob->push_back(static_cast<uint8_t>(cert.size()));
    blob->push_back(static_cast<uint8_t>(cert.size() >> 8));
    blob->insert(blob->end(), cert.begin(), cert.end());
  }
  return true;
}

}  // namespace quaro::kvt

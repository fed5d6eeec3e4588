/*
 * Stretches a secret into one block of bytes and hands out named slices of it. The constructor
 * adds up the sizes, derives the whole buffer, then points the views into it; no slice has storage
 * of its own. The views therefore live only as long as the object, or the object it was moved
 * into, and the buffer is wiped on destruction.
 */
#include "kvt/crypto/hkdf.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <utility>

#include "kvt/base/kvt_logging.h"
#include "transport/utils/crypto/digest.h"

namespace quaro::kvt {

namespace {

constexpr int kSha224 = 4;
constexpr size_t kSha224Length = 28;

// A non-null pointer even for empty text: an HMAC key of length 0 is still a key.
const uint8_t* BytesOf(std::string_view text) {
  static const uint8_t kEmpty = 0;
  return text.empty() ? &kEmpty : reinterpret_cast<const uint8_t*>(text.data());
}

}  // namespace

HKDF::HKDF(std::string_view secret, std::string_view salt, std::string_view info, size_t key_bytes, size_t iv_bytes,
           size_t subkey_bytes)
    : HKDF(secret, salt, info, key_bytes, key_bytes, iv_bytes, iv_bytes, subkey_bytes) {}

HKDF::HKDF(std::string_view secret, std::string_view salt, std::string_view info, size_t client_key_bytes,
           size_t server_key_bytes, size_t client_iv_bytes, size_t server_iv_bytes, size_t subkey_bytes) {
  // Sizes come from our own ciphers; the guard keeps the sum from wrapping all the same.
  const size_t limit = kMaxOutputLength;
  // Each size is checked alone before any addition. With every size at most 7140, the sum below is
  // at most 7 * 7140 = 49980 and cannot wrap; Derive still refuses a sum above the limit.
  const bool sizes_fit = client_key_bytes <= limit && server_key_bytes <= limit && client_iv_bytes <= limit &&
                         server_iv_bytes <= limit && subkey_bytes <= limit;
  // Key sizes count twice because each side's header-protection key is as long as its write key.
  // Two 16-byte keys, two 4-byte IVs and a 32-byte subkey need 2 * 32 + 8 + 32 = 104 bytes. Sizes
  // that do not fit become limit + 1, which makes Derive fail.
  const size_t total = sizes_fit ? 2 * (client_key_bytes + server_key_bytes) + client_iv_bytes + server_iv_bytes +
                                       subkey_bytes
                                 : limit + 1;
  if (!Derive(secret, salt, info, total, &output_)) {
    KVT_LOG(2) << "HKDF fail";
    return;
  }
  PointViews(client_key_bytes, server_key_bytes, client_iv_bytes, server_iv_bytes, subkey_bytes);
}

HKDF::~HKDF() {
  if (!output_.empty()) OPENSSL_cleanse(output_.data(), output_.size());
}

// Moving a vector hands over its heap buffer unchanged, so the copied views still point at the
// right bytes. The source's views are emptied so that they do not refer to a buffer it no longer
// owns.
HKDF::HKDF(HKDF&& other) noexcept
    : output_(std::move(other.output_)),
      client_write_key_(std::exchange(other.client_write_key_, {})),
      server_write_key_(std::exchange(other.server_write_key_, {})),
      client_write_iv_(std::exchange(other.client_write_iv_, {})),
      server_write_iv_(std::exchange(other.server_write_iv_, {})),
      subkey_secret_(std::exchange(other.subkey_secret_, {})),
      client_hp_key_(std::exchange(other.client_hp_key_, {})),
      server_hp_key_(std::exchange(other.server_hp_key_, {})) {}

bool HKDF::Derive(std::string_view secret, std::string_view salt, std::string_view info, size_t length,
                  std::vector<uint8_t>* out) {
  out->clear();
  if (length > kMaxOutputLength) return false;
  if (length == 0) return true;
  using utils::crypto::internal::Digest;
  uint8_t prk[kSha224Length];
  auto extract = Digest::Create(kSha224, true, BytesOf(secret), secret.size());
  if (!extract) return false;
  extract->Update(BytesOf(salt), salt.size());
  extract->Final(prk);
  auto expand = Digest::Create(kSha224, true, prk, sizeof(prk));
  OPENSSL_cleanse(prk, sizeof(prk));
  if (!expand) return false;
  out->resize(length);
  uint8_t block[kSha224Length];
  size_t written = 0;
  // For 104 bytes this runs four times, taking 28, 28, 28 and 20 bytes. The largest length needs
  // exactly 255 blocks, so the one-byte counter never repeats a value in use.
  for (uint8_t counter = 1; written < length; ++counter) {
    expand->Reset();
    // At this point |block| still holds the previous output, which chains the blocks; the first
    // block has no predecessor.
    if (counter > 1) expand->Update(block, sizeof(block));
    expand->Update(BytesOf(info), info.size());
    expand->Update(&counter, 1);
    expand->Final(block);
    const size_t take = std::min(sizeof(block), length - written);
    std::copy(block, block + take, out->begin() + static_cast<std::ptrdiff_t>(written));
    written += take;
  }
  OPENSSL_cleanse(block, sizeof(block));
  return true;
}

void HKDF::PointViews(size_t client_key_bytes, size_t server_key_bytes, size_t client_iv_bytes,
                      size_t server_iv_bytes, size_t subkey_bytes) {
  const char* cursor = reinterpret_cast<const char*>(output_.data());
  auto take = [&cursor](size_t n) {
    // A zero size gives an empty view and leaves the cursor in place.
    if (n == 0) return std::string_view();
    std::string_view view(cursor, n);
    cursor += n;
    return view;
  };
  // The order of these calls fixes which bytes become which secret, so both peers must agree on
  // it. In the 104-byte example the write keys take 0-31, the IVs 32-39, the subkey 40-71 and the
  // header-protection keys 72-103.
  client_write_key_ = take(client_key_bytes);
  server_write_key_ = take(server_key_bytes);
  client_write_iv_ = take(client_iv_bytes);
  server_write_iv_ = take(server_iv_bytes);
  subkey_secret_ = take(subkey_bytes);
  client_hp_key_ = take(client_key_bytes);
  server_hp_key_ = take(server_key_bytes);
}

}  // namespace quaro::kvt

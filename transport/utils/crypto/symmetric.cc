/*
 * Encrypts and decrypts whole messages in one call, either through an OpenSSL EVP cipher or
 * through XTS assembled from two ECB ciphers. Symmetric::Create sends numbers 7 and 15 to the XTS
 * class and looks the others up with CipherRowOf, whose row gives the cipher, key size, block size
 * and padding. The XTS class gets its ECB ciphers from the same Create. A key must be set, at
 * creation or by SetKey, before Encrypt or Decrypt; both lead into a Run method that returns the
 * output length, or 0 on failure.
 */
#include "transport/utils/crypto/symmetric.h"

#include <openssl/crypto.h>

#include <array>
#include <climits>
#include <cstring>

namespace quaro::utils::crypto::internal {
namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// AES through one library cipher (ECB, CBC, CTR or GCM); keeps its own copy of the key.
class SymmetricGeneric final : public Symmetric {
 public:
  SymmetricGeneric(const EVP_CIPHER* cipher, size_t key_length, size_t block_size, bool padding)
      : cipher_(cipher), required_key_length_(key_length), block_size_(block_size), padding_(padding) {}
  // A plain memset on a dying object may be optimized away; OPENSSL_cleanse is not.
  ~SymmetricGeneric() override { OPENSSL_cleanse(key_, sizeof(key_)); }

  bool SetKey(const std::shared_ptr<SymmetricKey>& key) override {
    // The length must match exactly, and a refused key leaves the earlier one in use.
    if (!key || !key->IsValid() || key->KeyLength() != required_key_length_) return false;
    std::memcpy(key_, key->Get(), key->KeyLength());
    key_length_ = key->KeyLength();
    return true;
  }

  size_t Encrypt(const uint8_t* input, size_t input_length, const uint8_t* iv, size_t iv_length, const uint8_t* aad,
                 size_t aad_length, uint8_t* output, size_t capacity, uint8_t* tag, size_t tag_length) override {
    return Run(true, input, input_length, iv, iv_length, aad, aad_length, output, capacity, tag, tag_length);
  }

  size_t Decrypt(const uint8_t* input, size_t input_length, const uint8_t* iv, size_t iv_length, const uint8_t* aad,
                 size_t aad_length, uint8_t* output, size_t capacity, uint8_t* tag, size_t tag_length) override {
    return Run(false, input, input_length, iv, iv_length, aad, aad_length, output, capacity, tag, tag_length);
  }

 private:
  size_t Run(bool encrypt, const uint8_t* input, size_t input_length, const uint8_t* iv, size_t iv_length,
             const uint8_t* aad, size_t aad_length, uint8_t* output, size_t capacity, uint8_t* tag,
             size_t tag_length) {
    if (key_length_ == 0 || input == nullptr || input_length == 0 || output == nullptr || capacity == 0) return 0;
    // The lengths are cast to int below; the block subtracted here leaves room for padding in the
    // output count.
    if (input_length > INT_MAX - block_size_ || aad_length > INT_MAX || tag_length > INT_MAX) return 0;
    // The library writes up to one block beyond the input in padded modes, whatever room is left.
    if (capacity < input_length + (padding_ ? block_size_ : 0)) return 0;
    if (tag_length != 0 && tag == nullptr) return 0;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher_, nullptr, key_, iv, encrypt ? 1 : 0) != 1) return 0;
    // With padding off, ECB or CBC input that is no multiple of the block size fails in the final
    // call, after whole blocks were already written to output.
    EVP_CIPHER_CTX_set_padding(ctx.get(), padding_ ? 1 : 0);
    int written = 0;
    if (aad != nullptr && aad_length != 0) {
      // Only an AEAD cipher takes additional data; the others would write it as output.
      if ((EVP_CIPHER_get_flags(cipher_) & EVP_CIPH_FLAG_AEAD_CIPHER) == 0) return 0;
      // A null output marks these bytes as additional data, which must go in before the message
      // itself.
      if (EVP_CipherUpdate(ctx.get(), nullptr, &written, aad, static_cast<int>(aad_length)) != 1) return 0;
    }
    // Only the cipher's default IV length is accepted, because the init call above takes no
    // length: 12 bytes for GCM, 16 for CBC.
    if (iv != nullptr && iv_length != 0 &&
        iv_length != static_cast<size_t>(EVP_CIPHER_CTX_get_iv_length(ctx.get()))) {
      return 0;
    }
    int out_length = 0;
    if (EVP_CipherUpdate(ctx.get(), output, &out_length, input, static_cast<int>(input_length)) != 1) return 0;
    // The final call checks the GCM tag, so the expected tag has to be in place first. The
    // decrypted bytes are in output by then; on a result of 0 the caller must discard them.
    if (!encrypt && tag_length != 0 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_length), tag) != 1) {
      return 0;
    }
    int final_length = 0;
    if (EVP_CipherFinal_ex(ctx.get(), output + out_length, &final_length) != 1) return 0;
    // The tag exists only once the final call has finished the encryption.
    if (encrypt && tag_length != 0 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_length), tag) != 1) {
      return 0;
    }
    // Padded CBC turns 20 bytes into 16 from the update and 16 from the final call, 32 in all.
    return static_cast<size_t>(out_length) + static_cast<size_t>(final_length);
  }

  const EVP_CIPHER* cipher_;
  size_t required_key_length_;
  size_t block_size_;
  bool padding_;
  uint8_t key_[SymmetricKey::kMaxLength] = {};
  // Stays 0 until SetKey succeeds, which is how Run recognizes a missing key.
  size_t key_length_ = 0;
};

// IEEE P1619 AES-XTS with ciphertext stealing, built from two AES-ECB ciphers: one for the data,
// one that turns the 16-byte IV into the first tweak.
class SymmetricXts final : public Symmetric {
 public:
  static constexpr size_t kBlock = 16;
  using Block = std::array<uint8_t, kBlock>;

  explicit SymmetricXts(size_t key_length) : required_key_length_(key_length) {}

  // The first half of the key encrypts data and the second half the tweak: 32 bytes give two
  // 16-byte keys for cipher 0, 64 bytes two 32-byte keys for cipher 8. Both ciphers are dropped
  // first, so after a refused key the object has none, unlike SymmetricGeneric.
  bool SetKey(const std::shared_ptr<SymmetricKey>& key) override {
    data_.reset();
    tweak_.reset();
    if (!key || !key->IsValid() || key->KeyLength() != required_key_length_) return false;
    const size_t half = required_key_length_ / 2;
    const SYMMETRIC_CIPHER ecb = required_key_length_ == 32 ? 0 : 8;
    auto data = Symmetric::Create(ecb, nullptr);
    auto tweak = Symmetric::Create(ecb, nullptr);
    auto data_key = std::make_shared<SymmetricKey>();
    auto tweak_key = std::make_shared<SymmetricKey>();
    if (!data || !tweak || !data_key->Import(key->Get(), half) || !tweak_key->Import(key->Get() + half, half) ||
        !data->SetKey(data_key) || !tweak->SetKey(tweak_key)) {
      return false;
    }
    data_ = std::move(data);
    tweak_ = std::move(tweak);
    return true;
  }

  // Additional data and tag are ignored, and a tag buffer is left untouched.
  size_t Encrypt(const uint8_t* input, size_t input_length, const uint8_t* iv, size_t iv_length, const uint8_t*,
                 size_t, uint8_t* output, size_t capacity, uint8_t*, size_t) override {
    return Run(true, input, input_length, iv, iv_length, output, capacity);
  }

  size_t Decrypt(const uint8_t* input, size_t input_length, const uint8_t* iv, size_t iv_length, const uint8_t*,
                 size_t, uint8_t* output, size_t capacity, uint8_t*, size_t) override {
    return Run(false, input, input_length, iv, iv_length, output, capacity);
  }

 private:
  // Multiplies the little-endian 128-bit tweak by x in GF(2^128).
  static void MultiplyByX(Block& t) {
    const uint8_t carry = t[kBlock - 1] >> 7;
    // Runs from the top byte down so that t[i - 1] is still unshifted when its high bit is carried
    // up. A lone 0x80 in byte 0 becomes 0x01 in byte 1; a lone 0x80 in byte 15 leaves the block
    // and comes back as 0x87 in byte 0.
    for (size_t i = kBlock - 1; i > 0; --i) t[i] = static_cast<uint8_t>((t[i] << 1) | (t[i - 1] >> 7));
    t[0] = static_cast<uint8_t>(t[0] << 1);
    if (carry) t[0] ^= 0x87;
  }

  // out = E(in xor t) xor t, with the data cipher's decryption when |encrypt| is false.
  bool Block16(bool encrypt, const uint8_t* in, const Block& t, uint8_t* out) {
    Block x;
    for (size_t i = 0; i < kBlock; ++i) x[i] = in[i] ^ t[i];
    Block y;
    // The capacity of exactly one block requires an ECB row without padding; a padded one would be
    // refused for lack of room.
    const size_t n = encrypt ? data_->Encrypt(x.data(), kBlock, nullptr, 0, nullptr, 0, y.data(), kBlock, nullptr, 0)
                             : data_->Decrypt(x.data(), kBlock, nullptr, 0, nullptr, 0, y.data(), kBlock, nullptr, 0);
    if (n != kBlock) return false;
    for (size_t i = 0; i < kBlock; ++i) out[i] = y[i] ^ t[i];
    return true;
  }

  size_t Run(bool encrypt, const uint8_t* input, size_t length, const uint8_t* iv, size_t iv_length, uint8_t* output,
             size_t capacity) {
    if (!data_ || !tweak_ || iv == nullptr || iv_length != kBlock || input == nullptr || output == nullptr) return 0;
    // Stealing borrows from a full block, so at least 16 bytes are needed; the output is as long
    // as the input.
    if (length < kBlock || capacity < length) return 0;
    Block t;
    if (tweak_->Encrypt(iv, kBlock, nullptr, 0, nullptr, 0, t.data(), kBlock, nullptr, 0) != kBlock) return 0;
    // For 40 bytes, full is 2 and rest is 8: encryption loops over both full blocks, decryption
    // over the first only.
    const size_t full = length / kBlock;
    const size_t rest = length % kBlock;
    // With a partial tail, decryption handles the last full block together with it.
    const size_t plain_blocks = (rest != 0 && !encrypt) ? full - 1 : full;
    for (size_t i = 0; i < plain_blocks; ++i) {
      if (!Block16(encrypt, input + i * kBlock, t, output + i * kBlock)) return 0;
      MultiplyByX(t);
    }
    if (rest == 0) return length;
    uint8_t* last = output + (full - 1) * kBlock;
    uint8_t* tail = output + full * kBlock;
    const uint8_t* in_tail = input + full * kBlock;
    Block stolen;
    if (encrypt) {
      // |last| holds C(m-1); its head becomes the short tail, the partial plaintext takes its place.
      std::memcpy(stolen.data(), in_tail, rest);
      std::memcpy(stolen.data() + rest, last + rest, kBlock - rest);
      // The head must be saved before Block16 overwrites last. With 40 bytes, output bytes 16 to
      // 23 move to 32 to 39.
      std::memcpy(tail, last, rest);
      if (!Block16(true, stolen.data(), t, last)) return 0;
      return length;
    }
    // Encryption used the later tweak for the block now stored in last's place, so decryption
    // takes the two tweaks in swapped order: next for this block, then t for the rebuilt one.
    Block next = t;
    MultiplyByX(next);
    Block pp;
    if (!Block16(false, input + (full - 1) * kBlock, next, pp.data())) return 0;
    // pp holds the short plaintext tail in its first rest bytes and the stolen ciphertext behind
    // it; that ciphertext completes in_tail to a full block. Reading in_tail before writing tail
    // lets input and output be the same buffer.
    std::memcpy(stolen.data(), in_tail, rest);
    std::memcpy(stolen.data() + rest, pp.data() + rest, kBlock - rest);
    std::memcpy(tail, pp.data(), rest);
    if (!Block16(false, stolen.data(), t, last)) return 0;
    return length;
  }

  size_t required_key_length_;
  // Both are null until SetKey has prepared the pair, and Run refuses to work without them.
  std::shared_ptr<Symmetric> data_;
  std::shared_ptr<Symmetric> tweak_;
};

}  // namespace

std::shared_ptr<Symmetric> Symmetric::Create(SYMMETRIC_CIPHER cipher, const std::shared_ptr<SymmetricKey>& key) {
  if (cipher == 7 || cipher == 15) return CreateXts(cipher, key);
  const SymmetricAlgorithm* row = CipherRowOf(cipher);
  if (row == nullptr) return nullptr;
  const EVP_CIPHER* evp = row->evp();
  // Fewer than 8 key bits would give a key length of 0, which stands for no key.
  if (evp == nullptr || row->block_size == 0 || row->key_bits < 8) return nullptr;
  auto result = std::make_shared<SymmetricGeneric>(evp, row->key_bits / 8, row->block_size, row->padding);
  // Without a key the object is returned unkeyed; a key that does not fit gives null instead.
  if (key && !result->SetKey(key)) return nullptr;
  return result;
}

std::shared_ptr<Symmetric> Symmetric::CreateXts(SYMMETRIC_CIPHER cipher, const std::shared_ptr<SymmetricKey>& key) {
  if (cipher != 7 && cipher != 15) return nullptr;
  auto result = std::make_shared<SymmetricXts>(cipher == 7 ? 32 : 64);
  if (key && !result->SetKey(key)) return nullptr;
  return result;
}

}  // namespace quaro::utils::crypto::internal

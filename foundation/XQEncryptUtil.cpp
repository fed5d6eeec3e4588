/*
 * Provides AES-CBC, chunked RSA encryption, random bytes and Base64 as calls that keep nothing
 * between them. Both AES directions meet in cryptWithOperation, and encryptData first turns key
 * text into an OpenSSL key by way of the lenient Base64 decoder. The strict decoder runs its own
 * loop, while the two tolerant ones collect 6-bit values first and then share decodeValues. Where
 * a call returns an optional, no value means failure, and an empty string is a valid result.
 */
#include "foundation/XQEncryptUtil.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <array>
#include <climits>
#include <memory>

namespace tenvik {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of each byte in the Base64 alphabet, -1 for every other byte.
constexpr std::array<signed char, 256> makeDecodeTable() {
  std::array<signed char, 256> table{};
  // Zero is the value of "A", so a table left zero-filled would accept every foreign byte as an
  // "A".
  for (auto& v : table) v = -1;
  // The cast to unsigned char, here and at each lookup, keeps the index within 0 to 255 where
  // plain char is signed.
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  return table;
}
constexpr std::array<signed char, 256> kDecode = makeDecodeTable();

// Decodes groups of Base64 values (each 0..63); |count| % 4 must not be 1.
std::string decodeValues(const unsigned char* values, size_t count) {
  std::string out;
  out.reserve(count / 4 * 3 + 2);
  size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    // Four 6-bit values form 24 bits: "TWFu" is 19, 22, 5, 46, which makes 0x4D616E, the bytes of
    // "Man". Each cast below keeps only the low 8 bits of its shift.
    const uint32_t n = (values[i] << 18) | (values[i + 1] << 12) | (values[i + 2] << 6) | values[i + 3];
    out.push_back(static_cast<char>(n >> 16));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
  }
  const size_t rest = count - i;
  // Two values carry 12 bits and give one byte, three carry 18 and give two; the surplus low bits
  // are dropped. A lone value holds only 6 bits and adds nothing.
  if (rest >= 2) {
    const uint32_t n = (values[i] << 18) | (values[i + 1] << 12) | (rest == 3 ? values[i + 2] << 6 : 0);
    out.push_back(static_cast<char>(n >> 16));
    if (rest == 3) out.push_back(static_cast<char>(n >> 8));
  }
  return out;
}

// These deleters let unique_ptr release the OpenSSL objects on every early return.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

constexpr std::string_view kSpkiBegin = "-----BEGIN PUBLIC KEY-----";
constexpr std::string_view kSpkiEnd = "-----END PUBLIC KEY-----";

// The text between a begin and an end marker line, when |text| holds both in that order.
std::optional<std::string_view> between(std::string_view text, std::string_view begin,
                                         std::string_view end) {
  const size_t b = text.find(begin);
  if (b == std::string_view::npos) return std::nullopt;
  // Searching from behind the begin marker means an end marker that stands earlier in the text
  // does not count.
  const size_t e = text.find(end, b + begin.size());
  if (e == std::string_view::npos) return std::nullopt;
  return text.substr(b + begin.size(), e - b - begin.size());
}

// Reads an RSA public key in the SubjectPublicKeyInfo form with the rsaEncryption algorithm (PEM
// "PUBLIC KEY", or its Base64 body without marker lines); a bare RSAPublicKey is refused.
PkeyPtr importPublicKey(std::string_view pem) {
  // Without both markers the whole text is tried as the Base64 body. The lenient decoder skips the
  // line breaks of a PEM body.
  std::string_view body = pem;
  if (auto inner = between(pem, kSpkiBegin, kSpkiEnd)) body = *inner;
  const std::optional<std::string> der = XQEncryptUtil::base64DecodeLenient(body);
  // d2i_PUBKEY takes its length as a long, hence the upper limit.
  if (!der || der->empty() || der->size() > LONG_MAX) return nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  const auto* end = p + der->size();
  PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())));
  // d2i_PUBKEY moves p past what it parsed, so p short of the end means extra bytes after the key,
  // which are refused. The type test turns away other key kinds, such as EC, that the same format
  // can carry.
  if (!key || p != end || !EVP_PKEY_is_a(key.get(), "RSA")) return nullptr;
  return key;
}

}  // namespace

std::optional<std::string> XQEncryptUtil::generalKey(size_t length) {
  std::string bytes(length, '\0');
  if (length > INT_MAX) return std::nullopt;
  // A length of 0 skips the generator and returns an empty string, which is a success.
  if (length > 0 &&
      RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(length)) != 1) {
    return std::nullopt;
  }
  return bytes;
}

std::optional<std::string> XQEncryptUtil::encryptWithData(std::string_view data, std::string_view key,
                                                          std::string_view iv, int type) {
  return cryptWithOperation(true, data, key, iv, type);
}

std::optional<std::string> XQEncryptUtil::decryptWithData(std::string_view data, std::string_view key,
                                                          std::string_view iv, int type) {
  return cryptWithOperation(false, data, key, iv, type);
}

std::optional<std::string> XQEncryptUtil::cryptWithOperation(bool encrypt, std::string_view data,
                                                             std::string_view key,
                                                             std::string_view iv, int type) {
  // The type alone picks the key size and thereby the cipher; bytes of a longer key beyond that
  // size are ignored.
  const size_t size = keySize(type);
  // A short key would be read past its end; it is refused rather than padded.
  if (iv.size() != kBlockSize || key.size() < size || data.size() > INT_MAX - kBlockSize) {
    return std::nullopt;
  }
  const EVP_CIPHER* cipher = size == 32 ? EVP_aes_256_cbc() : EVP_aes_128_cbc();
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* v = reinterpret_cast<const unsigned char*>(iv.data());
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, k, v, encrypt ? 1 : 0) != 1) return std::nullopt;
  // Padding adds 1 to 16 bytes, so 16 bytes of data encrypt to 32; one extra block is always
  // enough. The size check above keeps this sum within the int lengths OpenSSL uses.
  std::string out(data.size() + kBlockSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int written = 0;
  int last = 0;
  // The update call may hold back the last block. The final call writes it behind the first part,
  // adding the padding when encrypting, or checking and removing it when decrypting.
  if (EVP_CipherUpdate(ctx.get(), o, &written, reinterpret_cast<const unsigned char*>(data.data()),
                       static_cast<int>(data.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), o + written, &last) != 1) {
    // A failed decryption may already have written plaintext here, so the buffer is wiped before
    // it is freed.
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  // Cuts the spare room off, since callers take the string's size as the length of the result.
  out.resize(static_cast<size_t>(written + last));
  return out;
}

std::optional<std::string> XQEncryptUtil::encryptData(std::string_view data,
                                                      std::string_view publicKeyPem) {
  if (publicKeyPem.empty()) return std::nullopt;
  PkeyPtr key = importPublicKey(publicKeyPem);
  if (!key) return std::nullopt;
  const int blockSize = EVP_PKEY_get_size(key.get());
  if (blockSize <= 11) return std::nullopt;
  // PKCS#1 v1.5 padding takes at least 11 bytes of each block. A 2048-bit key has 256-byte blocks
  // and so 245-byte chunks: 300 bytes of data become two blocks, 512 bytes in all.
  const size_t chunkSize = static_cast<size_t>(blockSize) - 11;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    return std::nullopt;
  }
  std::string result;
  result.reserve((data.size() + chunkSize - 1) / chunkSize * static_cast<size_t>(blockSize));
  std::string block(static_cast<size_t>(blockSize), '\0');
  // Empty data never enters the loop and gives an empty result, though the key must still be
  // readable.
  for (size_t offset = 0; offset < data.size(); offset += chunkSize) {
    const std::string_view chunk = data.substr(offset, chunkSize);
    // This goes in as the room in the block and comes back as the length written, so it is set
    // anew for each chunk.
    size_t written = block.size();
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(block.data()), &written,
                         reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size()) != 1) {
      return std::nullopt;
    }
    result.append(block.data(), written);
  }
  return result;
}

std::string XQEncryptUtil::base64Encode(std::string_view data, int wrapWidth) {
  // A width of 78 becomes 76; a width below 4 becomes 0, which turns wrapping off.
  const size_t width = wrapWidth >= 4 ? static_cast<size_t>(wrapWidth / 4 * 4) : 0;
  const size_t fullGroups = data.size() / 3;
  std::string out;
  out.reserve((fullGroups + 1) * 4 + (width ? (fullGroups * 4 / width) * 2 : 0));
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  size_t written = 0;
  for (size_t g = 0; g < fullGroups; ++g, in += 3) {
    const uint32_t n = (in[0] << 16) | (in[1] << 8) | in[2];
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
    // Counts Base64 characters only, so the line breaks do not shift later ones. A text that ends
    // on a full line still gets its CRLF: 57 bytes at width 76 give 76 characters and a break.
    written += 4;
    // W is a multiple of 4, so a line ends only at a group boundary.
    if (width && written % width == 0) out.append("\r\n");
  }
  const size_t rest = data.size() - fullGroups * 3;
  if (rest > 0) {
    // Missing bytes count as zero bits: "M" becomes "TQ==" and "Ma" becomes "TWE=".
    const uint32_t n = (in[0] << 16) | (rest == 2 ? in[1] << 8 : 0);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> XQEncryptUtil::base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  // A non-empty text has at least 4 characters here, so looking at the second last is within
  // bounds.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const size_t count = text.size() - padding;
  // Decoded straight from the text, four characters at a time: a long text (a whole encrypted
  // frame) is not copied into values first.
  std::string out;
  out.reserve(count / 4 * 3 + 2);
  uint32_t group = 0;
  size_t held = 0;
  for (size_t i = 0; i < count; ++i) {
    const signed char v = kDecode[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;  // also "=" before the end
    group = (group << 6) | static_cast<uint32_t>(v);
    if (++held == 4) {
      out.push_back(static_cast<char>(group >> 16));
      out.push_back(static_cast<char>(group >> 8));
      out.push_back(static_cast<char>(group));
      group = 0;
      held = 0;
    }
  }
  // With the length a multiple of 4 and at most two "=", 2 or 3 characters can be left over.
  if (held >= 2) {
    // Moves the leftover bits to where a full group would have them: "TQ==" holds 19 and 16,
    // shifted by 12 to 0x4D0000, which yields "M". Bits below the last whole byte are not checked,
    // so "TR==" decodes to "M" too.
    group <<= 6 * (4 - held);
    out.push_back(static_cast<char>(group >> 16));
    if (held == 3) out.push_back(static_cast<char>(group >> 8));
  }
  return out;
}

namespace {

// The Base64 values of |text|'s alphabet characters, every other character skipped; with
// |stopAtPadding| the first "=" ends the text.
std::string alphabetValues(std::string_view text, bool stopAtPadding) {
  // The string serves as a byte buffer of values 0 to 63, not as text.
  std::string values;
  values.reserve(text.size());
  for (const char c : text) {
    if (stopAtPadding && c == '=') break;
    const signed char v = kDecode[static_cast<unsigned char>(c)];
    if (v >= 0) values.push_back(static_cast<char>(v));
  }
  return values;
}

}  // namespace

std::optional<std::string> XQEncryptUtil::base64DecodeLenient(std::string_view text) {
  const std::string values = alphabetValues(text, true);
  // One value over cannot make a byte, so "TWFuT" is refused here, while base64DecodeSkipping
  // returns "Man" for it.
  if (values.size() % 4 == 1) return std::nullopt;
  return decodeValues(reinterpret_cast<const unsigned char*>(values.data()), values.size());
}

std::string XQEncryptUtil::base64DecodeSkipping(std::string_view text) {
  // Padding inside the text does not restart a group: "TQ==TQ==" is read as "TQTQ" and gives three
  // bytes, not "MM".
  const std::string values = alphabetValues(text, false);
  // A single value left after the last whole group makes no byte and is dropped.
  return decodeValues(reinterpret_cast<const unsigned char*>(values.data()), values.size());
}

}  // namespace tenvik

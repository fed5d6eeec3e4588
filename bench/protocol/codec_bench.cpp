// The plexo frame codec against the primitives it is made of, in the same run: encoding and
// parsing one SYNC frame (payload 1 KiB and 64 KiB, AES-256-GCM on, zlib on), and parsing a
// burst of frames fed in one buffer (its cost per frame must not grow with the burst).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <random>
#include <string>

#include "protocol/CompressionZlib.h"
#include "protocol/Parser.h"
#include "protocol/Plexo.h"
#include "tests/protocol/GcmCryptoHandler.h"

namespace {

using namespace tenvik::protocol;

// Exactly 32 bytes, the AES-256 key size: gcm passes the pointer with no length, so a shorter
// string would be read past its end. The codec's crypto handler gets the same key.
const std::string kKey(32, 'k');
// Must stay 32 characters long, because gcm sets that IV length and reads that many bytes. It also
// travels in the envelope's iv field.
const std::string kIv = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef";

// The fixed seed makes the generator give the same numbers on every run, so timings of different
// runs compare the same text.
std::string payloadOf(size_t size) {
  std::mt19937 random(7);
  std::string text;
  while (text.size() < size) text += "message " + std::to_string(random() % 1000) + " ";
  // The loop stops at or just past the target, so this cuts the last word to give exactly the size
  // asked for.
  text.resize(size);
  return text;
}

tenvik::pb::Meta metaOf(size_t size) {
  Meta meta(Meta::CHAT);
  meta.setPayload(payloadOf(size));
  return meta.pb();
}

// Overrides nothing, so a parsed command meets the base class's default handling and the parse
// benchmarks add no handler work of their own.
class NullHandler : public CommandHandler {};

// One AES-256-GCM pass with a 32-byte IV and 7-byte AAD, as the crypto handler does it.
bool gcm(bool encrypt, const std::string& in, std::string& out, unsigned char* tag) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int length = 0;
  // The encrypt and decrypt functions have matching signatures, so one call sequence below serves
  // both directions.
  auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  auto update = encrypt ? EVP_EncryptUpdate : EVP_DecryptUpdate;
  // GCM keeps the length of its input; the tag travels separately, so the output needs no extra
  // room.
  out.resize(in.size());
  // The order matters: the cipher is chosen first, then the IV length, since GCM defaults to 12
  // bytes, and then the key and IV. The AAD goes in with a null output before any data. The first
  // failing call skips those after it.
  bool ok = init(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 32, nullptr) == 1 &&
            init(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(kKey.data()),
                 reinterpret_cast<const unsigned char*>(kIv.data())) == 1 &&
            update(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>("TNVK-v1"), 7) ==
                1 &&
            update(ctx, reinterpret_cast<unsigned char*>(out.data()), &length,
                   reinterpret_cast<const unsigned char*>(in.data()),
                   static_cast<int>(in.size())) == 1;
  // The tag exists only after the final call when encrypting, but must be set before it when
  // decrypting, because that final call is what compares it.
  if (encrypt) {
    ok = ok && EVP_EncryptFinal_ex(ctx, nullptr, &length) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
  } else {
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1 &&
         EVP_DecryptFinal_ex(ctx, nullptr, &length) == 1;
  }
  // No step returns early, so the context is freed on failure as well.
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

// Four characters for every three bytes begun: 1024 bytes give 4 * (1026 / 3) = 1368.
// EVP_EncodeBlock also writes a terminating zero, which falls on the string's own terminator.
std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  out.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                             reinterpret_cast<const unsigned char*>(bytes.data()),
                             static_cast<int>(bytes.size())));
  return out;
}

std::string unbase64(const std::string& text) {
  std::string out(3 * text.size() / 4, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  // EVP_DecodeBlock counts padding as decoded zero bytes: "QQ==" yields 3, and taking off its two
  // '=' leaves the 1 real byte. The size checks cover texts of no or one character.
  size_t padding = (text.size() > 0 && text.back() == '=') + (text.size() > 1 && text[text.size() - 2] == '=');
  out.resize(n - padding);
  return out;
}

// Builds the frame inside out: serialize, encrypt, base64, compress, wrap in the envelope, prefix
// the length. BM_ParseSyncFramePrimitives undoes the steps in reverse, so a change here needs its
// counterpart there.
std::string encodeWithPrimitives(const tenvik::pb::CommSyncUL& upload) {
  unsigned char tag[16];
  std::string cipher;
  gcm(true, upload.SerializeAsString(), cipher, tag);
  const std::string text = base64(cipher);
  // A buffer as large as the text is enough at the benchmarked sizes: base64 carries 6 bits in
  // each 8-bit character, and deflate wins most of that back.
  std::string packed(text.size(), '\0');
  // Goes in as the buffer's capacity and comes back as the compressed size, which the resize below
  // applies.
  uLongf packedLength = packed.size();
  compress2(reinterpret_cast<Bytef*>(packed.data()), &packedLength,
            reinterpret_cast<const Bytef*>(text.data()), text.size(), Z_DEFAULT_COMPRESSION);
  packed.resize(packedLength);
  tenvik::pb::Plexo envelope;
  envelope.set_version(tenvik::pb::Plexo::PLEXO_V1);
  envelope.set_command(tenvik::pb::Plexo::SYNC);
  envelope.set_compress_algorimth(1);
  envelope.add_encrypt_type(tenvik::pb::ENCRYPT_AES_GCM);
  envelope.set_tag(reinterpret_cast<char*>(tag), 16);
  envelope.set_iv(kIv);
  envelope.set_payload(std::move(packed));
  const std::string body = envelope.SerializeAsString();
  // The prefix is big-endian and counts the body without its own four bytes: a body of 1400 bytes
  // gets 00 00 05 78.
  const uint32_t n = static_cast<uint32_t>(body.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)} + body;
}

void BM_EncodeSyncFrame(benchmark::State& state) {
  Meta meta(metaOf(state.range(0)));
  CompressionZlib zlib;
  test::GcmCryptoHandler crypto;
  crypto.setKey(kKey);
  for (auto _ : state) {
    // The upload and frame objects are built inside the loop because the primitives version also
    // builds its messages anew for every frame.
    SyncUL upload(meta);
    Plexo plexo(upload, Provision::COMPRESS_ZLIB);
    plexo.setEncryptType(ENCRYPT_AES_GCM);
    benchmark::DoNotOptimize(plexo.serialize2String(&zlib, &crypto));
  }
  // Counts payload bytes rather than frame bytes, so the codec and primitives rates can be
  // compared directly.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_EncodeSyncFramePrimitives(benchmark::State& state) {
  const tenvik::pb::Meta meta = metaOf(state.range(0));
  for (auto _ : state) {
    tenvik::pb::CommSyncUL upload;
    *upload.mutable_meta() = meta;
    benchmark::DoNotOptimize(encodeWithPrimitives(upload));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_ParseSyncFrame(benchmark::State& state) {
  // The download the server sends carries the meta the upload carried: same bytes, same cost.
  tenvik::pb::CommSyncUL upload;
  *upload.mutable_meta() = metaOf(state.range(0));
  const std::string frame = encodeWithPrimitives(upload);
  CompressionZlib zlib;
  test::GcmCryptoHandler crypto;
  crypto.setKey(kKey);
  LogSink sink;
  NullHandler handler;
  // One parser serves all iterations. Every feed hands it one whole frame, so the next one starts
  // at a frame boundary.
  Parser parser(&handler, sink);
  for (auto _ : state) parser.feed(frame, &zlib, &crypto);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_ParseSyncFramePrimitives(benchmark::State& state) {
  tenvik::pb::CommSyncUL upload;
  *upload.mutable_meta() = metaOf(state.range(0));
  const std::string frame = encodeWithPrimitives(upload);
  for (auto _ : state) {
    tenvik::pb::Plexo envelope;
    // Skips the four-byte length prefix; the rest of the frame is the envelope.
    envelope.ParseFromArray(frame.data() + 4, static_cast<int>(frame.size() - 4));
    // Base64 of ciphertext has no repeats to exploit and shrinks by about a quarter at best, so
    // three times the compressed size leaves ample room.
    std::string text(envelope.payload().size() * 3, '\0');
    uLongf length = text.size();
    uncompress(reinterpret_cast<Bytef*>(text.data()), &length,
               reinterpret_cast<const Bytef*>(envelope.payload().data()), envelope.payload().size());
    text.resize(length);
    std::string plain;
    unsigned char tag[16];
    std::copy(envelope.tag().begin(), envelope.tag().end(), tag);
    gcm(false, unbase64(text), plain, tag);
    tenvik::pb::CommSyncDL download;
    download.ParseFromString(plain);
    benchmark::DoNotOptimize(download);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_ParseBurst(benchmark::State& state) {
  tenvik::pb::Plexo notice;
  notice.set_command(tenvik::pb::Plexo::NOTICE);
  // The escape \x01 ends at the q because q is no hex digit; a letter from a to f there would be
  // taken into the escape and change the bytes.
  notice.set_payload(std::string("\x0a\x03\x12\x01q", 5));
  const std::string body = notice.SerializeAsString();
  // One size byte after three zeros is a valid big-endian prefix only while the body stays under
  // 256 bytes.
  const std::string frame = std::string{0, 0, 0, static_cast<char>(body.size())} + body;
  std::string burst;
  for (int64_t i = 0; i < state.range(0); ++i) burst += frame;
  LogSink sink;
  NullHandler handler;
  Parser parser(&handler, sink);
  for (auto _ : state) parser.feed(burst, nullptr, nullptr);
  // Counts frames, so a rate that holds from 1000 to 100000 frames shows that the cost per frame
  // does not grow.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_EncodeSyncFrame)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_EncodeSyncFramePrimitives)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_ParseSyncFrame)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_ParseSyncFramePrimitives)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_ParseBurst)->Arg(1000)->Arg(10000)->Arg(100000);

}  // namespace

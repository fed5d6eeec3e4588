// Throughput of the packet ciphers over 1200-byte packets with a 12-byte header as associated
// data: sealing in place (each packet under a new packet number) and opening, in bytes per
// second of plaintext.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kvt/crypto/crypto_tags.h"
#include "kvt/protocol/crypter.h"

namespace {

using quaro::kvt::DecrypterInterface;
using quaro::kvt::EncrypterInterface;
using quaro::kvt::KvtTag;
using quaro::strings::StringPiece;

// Both benchmarks take the cipher's tag as their argument and build their ciphers outside the
// timed loop, so key setup is not measured. Sealing reuses one buffer: after the first iteration,
// the plaintext is the start of the previous ciphertext. Opening seals a single packet up front
// and then decrypts that same packet on every iteration.
constexpr size_t kPacketSize = 1200;
const std::string kHeader(12, 'h');

std::unique_ptr<EncrypterInterface> MakeEncrypter(KvtTag aead) {
  auto encrypter = EncrypterInterface::Create(aead);
  encrypter->SetKey(std::string(16, 'k'));
  encrypter->SetNoncePrefix(std::string(encrypter->GetNoncePrefixSize(), 'p'));
  return encrypter;
}

void BM_Seal(benchmark::State& state) {
  const auto aead = static_cast<KvtTag>(state.range(0));
  auto encrypter = MakeEncrypter(aead);
  // Sized for the ciphertext, which needs more room than the 1200 plaintext bytes at its front
  // because sealing writes back over them.
  std::vector<char> buffer(encrypter->GetCiphertextSize(kPacketSize), 'x');
  uint64_t packet_number = 0;
  for (auto _ : state) {
    size_t written = 0;
    bool ok = encrypter->EncryptPacket(++packet_number, StringPiece(kHeader.data(), kHeader.size()),
                                       StringPiece(buffer.data(), kPacketSize), buffer.data(), &written,
                                       buffer.size());
    benchmark::DoNotOptimize(ok);
  }
  // Counts plaintext only, so 1000 iterations give 1,200,000 bytes; the 12-byte header is left
  // out.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPacketSize);
}

void BM_Open(benchmark::State& state) {
  const auto aead = static_cast<KvtTag>(state.range(0));
  auto encrypter = MakeEncrypter(aead);
  auto decrypter = DecrypterInterface::Create(aead);
  decrypter->SetKey(std::string(16, 'k'));
  // Key and prefix must equal those in MakeEncrypter, or the packet would not authenticate.
  decrypter->SetNoncePrefix(std::string(encrypter->GetNoncePrefixSize(), 'p'));
  std::vector<char> sealed(encrypter->GetCiphertextSize(kPacketSize), 'x');
  size_t sealed_length = 0;
  // The packet number 1 and the header used here must be passed again when opening, since both are
  // bound into the authentication.
  encrypter->EncryptPacket(1, StringPiece(kHeader.data(), kHeader.size()), StringPiece(sealed.data(), kPacketSize),
                           sealed.data(), &sealed_length, sealed.size());
  std::vector<char> buffer(sealed_length);
  for (auto _ : state) {
    size_t written = 0;
    // Writes to a separate buffer, which leaves the sealed packet intact for the next iteration.
    bool ok = decrypter->DecryptPacket(1, StringPiece(kHeader.data(), kHeader.size()),
                                       StringPiece(sealed.data(), sealed_length), buffer.data(), &written,
                                       buffer.size());
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPacketSize);
}

// The tag travels as an integer argument and is cast back from range(0).
BENCHMARK(BM_Seal)->Arg(quaro::kvt::kAESG)->Arg(quaro::kvt::kTAES);
BENCHMARK(BM_Open)->Arg(quaro::kvt::kAESG)->Arg(quaro::kvt::kTAES);

}  // namespace

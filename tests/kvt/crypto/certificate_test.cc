/*
 * Tests how certificate chains are stored, shortened and cached. CertHolder keeps the certificates
 * a client already has and offers their hashes; CertCompressor uses those hashes to replace
 * certificates with short references and compresses the rest into one block; the cache keeps
 * finished results per chain and hash sets. Both ends must agree on the same certificates, which
 * is why the tests build them from ids with Cert and derive the hash lists with HashesOf.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kvt/base/lru_cache.h"
#include "kvt/crypto/cert_compressor.h"
#include "kvt/crypto/cert_holder.h"
#include "kvt/crypto/compressed_certs_cache.h"
#include "kvt/crypto/crypto_utils.h"
#include "tests/kvt/crypto/crypto_test_util.h"
#include "tests/kvt/log_capture.h"

namespace quaro::kvt::test {
namespace {

// A certificate-like text: a shared prefix (as real certificates share issuer parts) and
// |length| bytes of its own.
std::string Cert(int id, size_t length = 600) {
  // The same id and length give the same bytes in every call, so tests can rebuild a certificate
  // instead of passing it around. A length shorter than this prefix returns the whole prefix.
  std::string cert = "-----BEGIN CERTIFICATE----- issuer: Test CA, id " + std::to_string(id) + " ";
  uint32_t state = static_cast<uint32_t>(id) * 2654435761u + 1;
  while (cert.size() < length) {
    state = state * 1664525u + 1013904223u;
    cert.push_back(static_cast<char>('A' + (state >> 24) % 26));
  }
  return cert;
}

// Eight bytes per certificate, lowest byte first, in the order given: the layout that
// CachedCertHashes returns and CompressChain reads.
std::string HashesOf(const std::vector<std::string>& certs) {
  std::string hashes;
  for (const auto& cert : certs) {
    const uint64_t hash = CryptoUtils::FNV1a_64_Hash(cert);
    for (int i = 0; i < 8; ++i) hashes.push_back(static_cast<char>(hash >> (8 * i)));
  }
  return hashes;
}

TEST(CertHolderTest, KeepsTheSixteenMostRecentlyStored) {
  auto holder = CertHolder::Create();
  // 17 certificates go into 16 places, so id 0, the oldest, drops out. The list runs from the
  // oldest to the most recent.
  for (int i = 0; i < 17; ++i) holder->UpdateCachedCerts({Cert(i)});
  const auto certs = holder->CachedCerts();
  ASSERT_EQ(certs.size(), 16u);
  EXPECT_EQ(certs.front(), Cert(1));
  EXPECT_EQ(certs.back(), Cert(16));
  EXPECT_EQ(holder->CachedCertHashes(), HashesOf(certs));
}

TEST(CertHolderTest, PersistsOnlyWhenSomethingNewArrivesOrIsCleared) {
  auto holder = CertHolder::Create();
  std::vector<std::vector<uint8_t>> blobs;
  // The callback reads the holder while the holder is still inside its own update, so the holder
  // must allow such calls from it.
  holder->SetCallbackFunction([&](std::vector<uint8_t> blob) {
    blobs.push_back(std::move(blob));
    EXPECT_EQ(holder->CachedCertHashes().size(), 8 * holder->CachedCerts().size());  // may read the holder
  });
  holder->UpdateCachedCerts({"ab", "cde"});
  ASSERT_EQ(blobs.size(), 1u);
  // Each certificate is written as a two-byte length, low byte first, followed by its bytes. One
  // update with two new certificates makes one callback.
  EXPECT_EQ(blobs[0], (std::vector<uint8_t>{2, 0, 'a', 'b', 3, 0, 'c', 'd', 'e'}));
  holder->UpdateCachedCerts({"ab"});  // known: made the most recent, not persisted
  EXPECT_EQ(blobs.size(), 1u);
  EXPECT_EQ(holder->CachedCerts(), (std::vector<std::string>{"cde", "ab"}));
  holder->ClearCachedCerts();
  // The second clear finds nothing to remove, so it must not call back; the count of 2 below
  // includes only the first.
  holder->ClearCachedCerts();
  ASSERT_EQ(blobs.size(), 2u);
  EXPECT_TRUE(blobs[1].empty());
}

TEST(CertHolderTest, LoadsOnlyAWholeBlob) {
  auto holder = CertHolder::Create();
  holder->UpdateCachedCerts({"kept"});
  // The lengths are passed explicitly because the blobs contain zero bytes, at which a plain
  // literal would end. Here one whole certificate is followed by half of a length field.
  const std::string trailing_byte("\x02\x00xy\x01", 5);
  EXPECT_FALSE(holder->LoadCachedCerts(trailing_byte));
  // Declares 5 bytes but carries 2. Both failures must leave the stored certificates untouched, so
  // a blob has to be parsed completely before it replaces anything.
  EXPECT_FALSE(holder->LoadCachedCerts(std::string("\x05\x00xy", 4)));
  EXPECT_EQ(holder->CachedCerts(), (std::vector<std::string>{"kept"}));
  // A successful load replaces the contents rather than adding to them: "kept" is gone afterwards.
  EXPECT_TRUE(holder->LoadCachedCerts(std::string("\x02\x00xy\x01\x00z", 7)));
  EXPECT_EQ(holder->CachedCerts(), (std::vector<std::string>{"xy", "z"}));
  EXPECT_TRUE(holder->LoadCachedCerts(""));
  EXPECT_TRUE(holder->CachedCerts().empty());
}

TEST(CertHolderTest, KeepsOversizedCertificatesOutOfTheBlob) {
  // Has to exist before the update for the message to be captured.
  LogCapture capture;
  auto holder = CertHolder::Create();
  // 70000 does not fit the two-byte length, whose maximum is 65535. The certificate stays usable
  // in memory and is only left out of the blob, which is 2 + 2 = 4 bytes.
  holder->UpdateCachedCerts({std::string(70000, 'x'), "ok"});
  EXPECT_EQ(holder->CachedCerts().size(), 2u);
  std::vector<uint8_t> blob;
  ASSERT_TRUE(holder->SerializeTo(&blob));
  EXPECT_EQ(blob, (std::vector<uint8_t>{2, 0, 'o', 'k'}));
  EXPECT_EQ(holder->SerializedSize(), 4u);
  bool logged = false;
  for (const auto& line : capture.lines()) {
    logged |= line.second.find("Caching a cert with invalid size") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  EXPECT_FALSE(CertHolder::IsSizeValid(""));
  EXPECT_TRUE(CertHolder::IsSizeValid(std::string(65535, 'x')));
}

TEST(CertCompressorTest, RoundTripsWithAndWithoutCachedCertificates) {
  // Different sizes and a held certificate outside the chain, Cert(9), make sure that matching
  // goes by hash and not by position.
  const std::vector<std::string> chain = {Cert(1, 900), Cert(2, 700), Cert(3, 500)};
  struct Case {
    const char* name;
    std::vector<std::string> client_holds;
  };
  const Case cases[] = {
      {"nothing held", {}},
      {"the root held", {Cert(3, 500), Cert(9)}},
      {"leaf and root held", {Cert(1, 900), Cert(3, 500)}},
  };
  for (const Case& c : cases) {
    const std::string compressed = CertCompressor::CompressChain(chain, "", HashesOf(c.client_holds), nullptr);
    ASSERT_FALSE(compressed.empty()) << c.name;
    std::vector<std::string> out;
    // The receiver has to hold the certificates whose hashes went into the compression, as a
    // reference can only be resolved from them.
    ASSERT_TRUE(CertCompressor::DecompressChain(compressed, c.client_holds, nullptr, &out)) << c.name;
    EXPECT_EQ(out, chain) << c.name;
  }
  const size_t plain = chain[0].size() + chain[1].size() + chain[2].size();
  EXPECT_LT(CertCompressor::CompressChain(chain, "", "", nullptr).size(), plain);
}

TEST(CertCompressorTest, AFullyCachedChainIsJustItsHashes) {
  const std::vector<std::string> chain = {Cert(1), Cert(2)};
  // The client lists the hashes in reverse, yet the entries follow the chain. Each takes a type
  // byte and 8 hash bytes, and a zero byte ends the list: 2 * 9 + 1 = 19 bytes, with no compressed
  // block.
  const std::string compressed = CertCompressor::CompressChain(chain, "", HashesOf({Cert(2), Cert(1)}), nullptr);
  std::string expected;
  for (const auto& cert : chain) {
    expected.push_back('\x02');
    expected += HashesOf({cert});
  }
  expected.push_back('\0');
  EXPECT_EQ(ToHex(compressed), ToHex(expected));
}

TEST(CertCompressorTest, MalformedClientHashesCompressEverything) {
  const std::vector<std::string> chain = {Cert(1), Cert(2)};
  // 12 bytes are no whole number of hashes. Although the first 8 match Cert(1), the list is
  // ignored as a whole and both certificates get type 1, the compressed one.
  const std::string twelve_bytes = HashesOf({Cert(1)}) + "abcd";
  const std::string compressed = CertCompressor::CompressChain(chain, "", twelve_bytes, nullptr);
  ASSERT_GE(compressed.size(), 3u);
  EXPECT_EQ(compressed.substr(0, 3), std::string("\x01\x01\x00", 3));
}

TEST(CertCompressorTest, RefusesMalformedCompressedChains) {
  const std::vector<std::string> chain = {Cert(1), Cert(2)};
  const std::string good = CertCompressor::CompressChain(chain, "", "", nullptr);
  // Layout for a compressed chain: the entry types, a zero byte, a four-byte length of the
  // uncompressed data with the low byte first, then the block. This one declares 0x00020001 =
  // 131073 bytes, one more than 128 KB.
  std::string oversized = std::string("\x01\x00", 2);
  for (const uint8_t b : {0x01, 0x00, 0x02, 0x00}) oversized.push_back(static_cast<char>(b));  // 131073
  // Skips two entry types, the end byte and the length of good, which leaves just its block.
  oversized += good.substr(2 + 1 + 4);
  std::string flipped = good;
  // The middle lies well past the 7 bytes of entries and length, so the damage hits the block
  // itself.
  flipped[flipped.size() / 2] ^= 0x10;

  // Each input breaks one rule of the format. The last one lists a single entry in front of a
  // block with two certificates, so data left over after the final entry must be refused too.
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"no end of entries", std::string("\x01\x01", 2)},
      {"unknown type", std::string("\x04\x00", 2)},
      {"cached hash cut short", std::string("\x02\x01\x02\x03\x00", 5)},
      {"cached certificate not held", "\x02" + HashesOf({Cert(5)}) + std::string(1, '\0')},
      {"common set without provider", std::string("\x03") + std::string(12, '\x01') + std::string(1, '\0')},
      {"compressed entry without block", std::string("\x01\x00", 2)},
      {"length cut short", std::string("\x01\x00\x10\x00", 4)},
      {"declares 131073 bytes", oversized},
      {"block cut short", good.substr(0, good.size() - 3)},
      {"trailing byte", good + "x"},
      {"corrupted block", flipped},
      {"first entry only", std::string("\x01\x00", 2) + good.substr(3)},
  };
  for (const auto& [name, input] : cases) {
    std::vector<std::string> out;
    EXPECT_FALSE(CertCompressor::DecompressChain(input, {}, nullptr, &out)) << name;
  }
  std::vector<std::string> out;
  // The intact chain passes under the same conditions, so the refusals above come from the changes
  // made to it.
  EXPECT_TRUE(CertCompressor::DecompressChain(good, {}, nullptr, &out));
}

// A provider with one set of two certificates.
class OneCommonSet : public CommonCertSets {
 public:
  static constexpr uint64_t kHash = 0x1122334455667788ull;
  std::string_view GetCommonHashes() const override { return hashes_; }
  // An unknown set or an index out of range gives an empty view. Other views point into certs_ and
  // are valid only as long as this object.
  std::string_view GetCert(uint64_t hash, uint32_t index) const override {
    return hash == kHash && index < certs_.size() ? std::string_view(certs_[index]) : std::string_view();
  }
  // Leaves hash and index unwritten when nothing matches, so callers may read them only after
  // true.
  bool MatchCert(std::string_view cert, std::string_view, uint64_t* hash, uint32_t* index) const override {
    for (uint32_t i = 0; i < certs_.size(); ++i) {
      if (certs_[i] == cert) {
        *hash = kHash;
        *index = i;
        return true;
      }
    }
    return false;
  }

 private:
  // kHash with its lowest byte first, the order in which set hashes travel.
  std::string hashes_ = std::string("\x88\x77\x66\x55\x44\x33\x22\x11", 8);
  std::vector<std::string> certs_ = {Cert(20), Cert(21)};
};

TEST(CertCompressorTest, NamesCommonCertificatesBySetAndIndex) {
  OneCommonSet sets;
  const std::vector<std::string> chain = {Cert(1), Cert(21)};
  const std::string compressed = CertCompressor::CompressChain(chain, sets.GetCommonHashes(), "", &sets);
  // One type byte for Cert(1), then 1 + 8 + 4 = 13 bytes for the type, set hash and index of
  // Cert(21), then the end byte: 15 before the block.
  ASSERT_GE(compressed.size(), 15u);
  EXPECT_EQ(compressed[1], '\x03');
  std::vector<std::string> out;
  ASSERT_TRUE(CertCompressor::DecompressChain(compressed, {}, &sets, &out));
  EXPECT_EQ(out, chain);
  EXPECT_FALSE(CertCompressor::DecompressChain(compressed, {}, nullptr, &out));
}

// Certificates named by hash or set index are copied out: however often a chain names them, they
// add up, each with its 4-byte length, to one uncompressed block at most.
TEST(CertCompressorTest, NamedCertificatesAddUpToOneBlockAtMost) {
  // 32 copies of 4096 bytes fill 131072 exactly, so the 33rd is one too many. For the common set,
  // 217 * 604 = 131068 still fits and 218 * 604 = 131672 does not.
  const std::vector<std::string> held = {Cert(7, 4092)};  // 4,096 bytes with its length
  OneCommonSet sets;                                       // Cert(21): 604 bytes with its length
  const std::string by_hash = "\x02" + HashesOf(held);
  std::string by_index = "\x03";
  for (int i = 0; i < 8; ++i) by_index.push_back(static_cast<char>(OneCommonSet::kHash >> (8 * i)));
  // Index 1 in four bytes, low byte first, which names Cert(21).
  by_index += std::string("\x01\x00\x00\x00", 4);
  struct Case {
    const char* name;
    // A reference to one of the strings above, which therefore must outlive the cases.
    const std::string& entry;
    size_t copies;
    bool accepted;
  };
  const Case cases[] = {
      {"held, a block's worth", by_hash, 32, true},
      {"held, one more", by_hash, 33, false},
      {"held, a 64 KB chain of names", by_hash, 7000, false},
      {"common, a block's worth", by_index, 217, true},
      {"common, one more", by_index, 218, false},
  };
  for (const Case& c : cases) {
    std::string input;
    // At 7000 copies of 9 bytes the input is only 63001 bytes long but would expand to 7000 *
    // 4096, more than 28 million; the limit has to count the output, not the input.
    for (size_t i = 0; i < c.copies; ++i) input += c.entry;
    input.push_back('\0');
    std::vector<std::string> out;
    EXPECT_EQ(CertCompressor::DecompressChain(input, held, &sets, &out), c.accepted) << c.name;
    if (c.accepted) {
      EXPECT_EQ(out.size(), c.copies) << c.name;
    }
  }
}

TEST(CertCompressorTest, AcceptsOnlyThePublishedCommonSubstringTable) {
  // The table is set through the class and not an object, so the check below that it is still
  // empty also relies on no other test in the process having installed one.
  EXPECT_FALSE(CertCompressor::SetCommonCertSubstrings(std::string(1484, 'x')));
  EXPECT_FALSE(CertCompressor::SetCommonCertSubstrings(""));
  EXPECT_TRUE(CertCompressor::CommonCertSubstrings().empty());
}

TEST(CompressedCertsCacheTest, AnswersOnlyForTheSameChainAndClientHashes) {
  CompressedCertsCache cache(2);
  auto chain = std::make_shared<const CertChain>(CertChain{Cert(1)});
  // Equal bytes in a different object: the cache compares the chain pointer, so this one misses
  // although its content matches.
  auto same_content = std::make_shared<const CertChain>(CertChain{Cert(1)});
  cache.Insert(chain, "compressed", {"p0", "p1"}, "", "hashes");
  const auto* entry = cache.GetCompressedCert(chain, "", "hashes");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->compressed_cert(), "compressed");
  EXPECT_EQ(entry->compressed_cert_pieces(), (std::vector<std::string>{"p0", "p1"}));
  // A change in either hash string is a miss as well, since the compressed form depends on what
  // the client holds.
  EXPECT_EQ(cache.GetCompressedCert(chain, "", "other"), nullptr);
  EXPECT_EQ(cache.GetCompressedCert(chain, "x", "hashes"), nullptr);
  EXPECT_EQ(cache.GetCompressedCert(same_content, "", "hashes"), nullptr);
}

TEST(CompressedCertsCacheTest, DropsTheLeastRecentlyUsedEntry) {
  CompressedCertsCache cache(2);
  auto chain = std::make_shared<const CertChain>(CertChain{Cert(1)});
  cache.Insert(chain, "a", {}, "", "1");
  cache.Insert(chain, "b", {}, "", "2");
  // Lookups count as use. Without this one, "1" would be the oldest and the third insert would
  // drop it instead of "2".
  ASSERT_NE(cache.GetCompressedCert(chain, "", "1"), nullptr);  // "1" becomes the most recent
  cache.Insert(chain, "c", {}, "", "3");
  EXPECT_EQ(cache.Size(), 2u);
  EXPECT_EQ(cache.MaxSize(), 2u);
  EXPECT_NE(cache.GetCompressedCert(chain, "", "1"), nullptr);
  EXPECT_EQ(cache.GetCompressedCert(chain, "", "2"), nullptr);
  EXPECT_NE(cache.GetCompressedCert(chain, "", "3"), nullptr);
}

}  // namespace
}  // namespace quaro::kvt::test

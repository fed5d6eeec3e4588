/*
 * Writes and reads a chain as a list of typed entries, an end byte and, when some certificate is
 * sent in full, a 4-byte size and one zlib stream. CompressChain first picks a type for each
 * certificate, then writes the entries, then deflates the full ones, each behind its 4-byte
 * length. DecompressChain resolves the named certificates while reading the entries and fills the
 * remaining slots from the inflated block. Both build the preset dictionary with
 * ZlibDictForEntries, so the two sides must agree on the named certificates and on the
 * process-wide substring table.
 */
#include "kvt/crypto/cert_compressor.h"

#include <zlib.h>

#include <memory>

#include "kvt/crypto/crypto_utils.h"

namespace quaro::kvt {

namespace {

enum EntryType : uint8_t { kEnd = 0, kCompressed = 1, kCached = 2, kCommon = 3 };

struct Entry {
  EntryType type = kCompressed;
  uint64_t hash = 0;   // kCached: the certificate's hash; kCommon: the set's hash
  uint32_t index = 0;  // kCommon: the index in the set
};

// Allocated once and never freed, so the table stays usable while other statics are destroyed at
// exit.
std::string& CommonSubstringsTable() {
  static std::string* table = new std::string();
  return *table;
}

// The low byte goes first: 300 in 4 bytes becomes 2C 01 00 00.
void AppendLittleEndian(std::string* out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>(value >> (8 * i)));
}

// The caller makes sure that |count| bytes are there. The cast through uint8_t keeps a byte of
// 0x80 or more from spreading its sign over the higher bits.
uint64_t ReadLittleEndian(std::string_view bytes, int count) {
  uint64_t value = 0;
  for (int i = 0; i < count; ++i) value |= static_cast<uint64_t>(static_cast<uint8_t>(bytes[i])) << (8 * i);
  return value;
}

// The preset dictionary: the certificates not compressed, from the last back to the first, then
// the common-substring table.
std::string ZlibDictForEntries(const std::vector<Entry>& entries, const std::vector<std::string>& certs) {
  std::string dictionary;
  // For the types compressed, cached, cached the result is certificate 2, then certificate 1, then
  // the table. Compressed ones are left out because the reader does not have them yet when it
  // builds the same bytes.
  for (size_t i = entries.size(); i > 0; --i) {
    if (entries[i - 1].type != kCompressed) dictionary.append(certs[i - 1]);
  }
  dictionary.append(CommonSubstringsTable());
  return dictionary;
}

struct DeflateEnd {
  void operator()(z_stream* stream) const { deflateEnd(stream); }
};
struct InflateEnd {
  void operator()(z_stream* stream) const { inflateEnd(stream); }
};

}  // namespace

bool CertCompressor::SetCommonCertSubstrings(std::string_view table) {
  static constexpr std::string_view kHead("\x04\x02\x30\x00\x30\x1d\x06\x03\x55\x1d\x25", 11);
  static constexpr std::string_view kTail("\x2f\x63\x86\x30\x68\x74\x74\x70\x3a\x2f\x2f\x73", 12);
  // The length is compared first, so the tail's subtraction cannot wrap on a short table.
  if (table.size() != kCommonCertSubstringsSize || table.substr(0, kHead.size()) != kHead ||
      table.substr(table.size() - kTail.size()) != kTail) {
    return false;
  }
  CommonSubstringsTable().assign(table);
  return true;
}

std::string_view CertCompressor::CommonCertSubstrings() { return CommonSubstringsTable(); }

std::string CertCompressor::CompressChain(const std::vector<std::string>& chain,
                                          std::string_view client_common_set_hashes,
                                          std::string_view client_cached_cert_hashes,
                                          const CommonCertSets* common_sets) {
  std::vector<Entry> entries(chain.size());
  // A hash list whose length is not a multiple of 8, such as 12 bytes, is ignored as a whole.
  const bool use_cached = !client_cached_cert_hashes.empty() && client_cached_cert_hashes.size() % 8 == 0;
  size_t uncompressed_size = 0;
  bool any_compressed = false;
  for (size_t i = 0; i < chain.size(); ++i) {
    Entry& entry = entries[i];
    if (use_cached) {
      const uint64_t hash = CryptoUtils::FNV1a_64_Hash(chain[i]);
      for (size_t offset = 0; offset < client_cached_cert_hashes.size(); offset += 8) {
        if (ReadLittleEndian(client_cached_cert_hashes.substr(offset), 8) == hash) {
          entry.type = kCached;
          entry.hash = hash;
          break;
        }
      }
      if (entry.type == kCached) continue;
    }
    if (common_sets != nullptr &&
        common_sets->MatchCert(chain[i], client_common_set_hashes, &entry.hash, &entry.index)) {
      entry.type = kCommon;
      continue;
    }
    entry.type = kCompressed;
    any_compressed = true;
    // Each full certificate is counted with its length field: 1000 and 500 bytes make 1508.
    uncompressed_size += 4 + chain[i].size();
  }

  std::string out;
  for (const Entry& entry : entries) {
    out.push_back(static_cast<char>(entry.type));
    if (entry.type == kCached) AppendLittleEndian(&out, entry.hash, 8);
    if (entry.type == kCommon) {
      AppendLittleEndian(&out, entry.hash, 8);
      AppendLittleEndian(&out, entry.index, 4);
    }
  }
  out.push_back(static_cast<char>(kEnd));
  // With nothing to deflate, the size and the stream are left out: two cached certificates take 9
  // + 9 + 1 = 19 bytes, and an empty chain is the end byte alone.
  if (!any_compressed) return out;
  if (uncompressed_size > UINT32_MAX) return std::string();

  z_stream stream{};
  if (deflateInit(&stream, Z_DEFAULT_COMPRESSION) != Z_OK) return std::string();
  std::unique_ptr<z_stream, DeflateEnd> cleanup(&stream);
  const std::string dictionary = ZlibDictForEntries(entries, chain);
  // The dictionary has to be set before the first deflate call. An empty one is skipped, and the
  // stream then does not ask the reader for one.
  if (!dictionary.empty() &&
      deflateSetDictionary(&stream, reinterpret_cast<const Bytef*>(dictionary.data()),
                           static_cast<uInt>(dictionary.size())) != Z_OK) {
    return std::string();
  }
  AppendLittleEndian(&out, uncompressed_size, 4);
  const size_t header_size = out.size();
  // deflateBound gives room for the whole stream in one pass. The buffer must not be resized again
  // until deflate has finished, since next_out points into it.
  out.resize(header_size + deflateBound(&stream, static_cast<uLong>(uncompressed_size)));
  stream.next_out = reinterpret_cast<Bytef*>(out.data() + header_size);
  stream.avail_out = static_cast<uInt>(out.size() - header_size);

  for (size_t i = 0; i < chain.size(); ++i) {
    if (entries[i].type != kCompressed) continue;
    std::string length_field;
    AppendLittleEndian(&length_field, chain[i].size(), 4);
    for (const std::string* piece : {static_cast<const std::string*>(&length_field), &chain[i]}) {
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece->data()));
      stream.avail_in = static_cast<uInt>(piece->size());
      // All input must be consumed here, because length_field is gone after this round of the
      // loop.
      if (deflate(&stream, Z_NO_FLUSH) != Z_OK || stream.avail_in != 0) return std::string();
    }
  }
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) return std::string();
  out.resize(out.size() - stream.avail_out);
  return out;
}

bool CertCompressor::DecompressChain(std::string_view compressed, const std::vector<std::string>& cached_certs,
                                     const CommonCertSets* common_sets, std::vector<std::string>* out_chain) {
  if (out_chain == nullptr) return false;
  out_chain->clear();
  std::vector<Entry> entries;
  std::vector<uint64_t> cached_hashes;
  bool hashes_computed = false;
  // Every certificate named by hash or set index is copied out, and an unproven server may name
  // the same one thousands of times. Named certificates may add up, each with a 4-byte length as
  // in the compressed block, to no more than that block may hold: a whole chain sent in full
  // never carries more.
  size_t named_size = 0;
  const auto name_fits = [&named_size](size_t cert_size) {
    // Certificates of 1000 bytes cost 1004 each, so 130 of them fit (130,520 of 131,072) and the
    // next is refused.
    named_size += 4 + cert_size;
    return named_size <= kMaxUncompressedSize;
  };
  size_t position = 0;
  while (true) {
    if (position >= compressed.size()) return false;
    const auto type = static_cast<uint8_t>(compressed[position++]);
    if (type == kEnd) break;
    Entry entry;
    switch (type) {
      case kCompressed:
        entry.type = kCompressed;
        // An empty placeholder keeps the indexes of |entries| and |out_chain| equal; the inflated
        // certificate goes in later.
        out_chain->emplace_back();
        break;
      case kCached: {
        if (compressed.size() - position < 8) return false;
        entry.type = kCached;
        entry.hash = ReadLittleEndian(compressed.substr(position), 8);
        position += 8;
        if (!hashes_computed) {
          for (const std::string& cert : cached_certs) cached_hashes.push_back(CryptoUtils::FNV1a_64_Hash(cert));
          hashes_computed = true;
        }
        size_t found = cached_hashes.size();
        for (size_t i = 0; i < cached_hashes.size(); ++i) {
          if (cached_hashes[i] == entry.hash) {
            found = i;
            break;
          }
        }
        if (found == cached_hashes.size() || !name_fits(cached_certs[found].size())) return false;
        out_chain->push_back(cached_certs[found]);
        break;
      }
      case kCommon: {
        if (compressed.size() - position < 12 || common_sets == nullptr) return false;
        entry.type = kCommon;
        entry.hash = ReadLittleEndian(compressed.substr(position), 8);
        entry.index = static_cast<uint32_t>(ReadLittleEndian(compressed.substr(position + 8), 4));
        position += 12;
        const std::string_view cert = common_sets->GetCert(entry.hash, entry.index);
        if (cert.empty() || !name_fits(cert.size())) return false;
        out_chain->emplace_back(cert);
        break;
      }
      default:
        return false;
    }
    entries.push_back(entry);
  }

  bool any_compressed = false;
  for (const Entry& entry : entries) any_compressed |= entry.type == kCompressed;
  // Ending here is right only when no certificate is still awaited. Bytes that follow a list
  // without compressed entries fail at the last check at the latest, as nothing uses up the block.
  if (position == compressed.size()) return !any_compressed;

  if (compressed.size() - position < 4) return false;
  const size_t uncompressed_size = ReadLittleEndian(compressed.substr(position), 4);
  position += 4;
  // Checked before the allocation, so a declared size cannot claim more memory than the limit.
  if (uncompressed_size == 0 || uncompressed_size > kMaxUncompressedSize) return false;
  std::string uncompressed(uncompressed_size, '\0');

  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return false;
  std::unique_ptr<z_stream, InflateEnd> cleanup(&stream);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data() + position));
  stream.avail_in = static_cast<uInt>(compressed.size() - position);
  stream.next_out = reinterpret_cast<Bytef*>(uncompressed.data());
  stream.avail_out = static_cast<uInt>(uncompressed.size());
  int result = inflate(&stream, Z_FINISH);
  // inflate stops here when the stream names a dictionary. By now the named slots are filled and
  // the empty ones are skipped, so the writer's bytes can be rebuilt; zlib compares their checksum
  // and refuses a different dictionary.
  if (result == Z_NEED_DICT) {
    const std::string dictionary = ZlibDictForEntries(entries, *out_chain);
    if (dictionary.empty() ||
        inflateSetDictionary(&stream, reinterpret_cast<const Bytef*>(dictionary.data()),
                             static_cast<uInt>(dictionary.size())) != Z_OK) {
      return false;
    }
    result = inflate(&stream, Z_FINISH);
  }
  // The stream must end, fill exactly the declared size and leave no input behind.
  if (result != Z_STREAM_END || stream.avail_out != 0 || stream.avail_in != 0) return false;

  size_t offset = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].type != kCompressed) continue;
    if (uncompressed.size() - offset < 4) return false;
    const size_t length = ReadLittleEndian(std::string_view(uncompressed).substr(offset), 4);
    offset += 4;
    // The length is compared with what is left rather than added to offset, so a huge value cannot
    // wrap the sum.
    if (uncompressed.size() - offset < length) return false;
    (*out_chain)[i] = uncompressed.substr(offset, length);
    offset += length;
  }
  return offset == uncompressed.size();
}

}  // namespace quaro::kvt

// A standalone driver for fuzz targets built without libFuzzer: it runs every corpus file named on
// the command line (files or folders), then a bounded number of inputs mutated from the corpus
// with a fixed seed, so a fuzz target doubles as a quick, repeatable test in every build.
//   fuzz_<name> [-runs=N] [-seed=S] [-max_len=L] [corpus files or folders...]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

using Bytes = std::vector<uint8_t>;

bool readFile(const std::filesystem::path& path, Bytes& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

void collect(const std::filesystem::path& path, std::vector<Bytes>& corpus) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path, ec)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());  // a fixed order keeps runs repeatable
    for (const auto& file : files) collect(file, corpus);
    return;
  }
  Bytes bytes;
  if (readFile(path, bytes)) corpus.push_back(std::move(bytes));
}

// Applies one to four random edits: flip a bit, set a byte to an interesting value, insert or
// erase a run, duplicate a run, truncate, or splice in a piece of another corpus entry.
Bytes mutate(const Bytes& base, const std::vector<Bytes>& corpus, std::mt19937_64& rng, size_t maxLen) {
  static const uint8_t kInteresting[] = {0x00, 0x01, 0x7f, 0x80, 0xff, 0x40, 0x3f, 0xc0, 0x10, 0x20};
  Bytes out = base;
  auto pick = [&](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(rng() % n); };
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    switch (rng() % 8) {
      case 0:
        if (!out.empty()) out[pick(out.size())] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        if (!out.empty()) out[pick(out.size())] = kInteresting[pick(sizeof kInteresting)];
        break;
      case 2: {
        const size_t n = 1 + pick(16);
        const size_t at = pick(out.size() + 1);
        Bytes run(n);
        for (auto& b : run) b = static_cast<uint8_t>(rng());
        out.insert(out.begin() + static_cast<long>(at), run.begin(), run.end());
        break;
      }
      case 3:
        if (!out.empty()) {
          const size_t at = pick(out.size());
          const size_t n = std::min(out.size() - at, 1 + pick(16));
          out.erase(out.begin() + static_cast<long>(at), out.begin() + static_cast<long>(at + n));
        }
        break;
      case 4:
        if (!out.empty()) {
          const size_t at = pick(out.size());
          const size_t n = std::min(out.size() - at, 1 + pick(32));
          Bytes run(out.begin() + static_cast<long>(at), out.begin() + static_cast<long>(at + n));
          out.insert(out.begin() + static_cast<long>(pick(out.size() + 1)), run.begin(), run.end());
        }
        break;
      case 5:
        out.resize(pick(out.size() + 1));
        break;
      case 6:
        if (!corpus.empty()) {
          const Bytes& other = corpus[pick(corpus.size())];
          if (!other.empty()) {
            const size_t from = pick(other.size());
            const size_t n = std::min(other.size() - from, 1 + pick(64));
            out.insert(out.begin() + static_cast<long>(pick(out.size() + 1)), other.begin() + static_cast<long>(from),
                       other.begin() + static_cast<long>(from + n));
          }
        }
        break;
      default: {
        Bytes fresh(pick(64));
        for (auto& b : fresh) b = static_cast<uint8_t>(rng());
        out.insert(out.end(), fresh.begin(), fresh.end());
        break;
      }
    }
  }
  if (out.size() > maxLen) out.resize(maxLen);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  unsigned long long runs = 10000;
  unsigned long long seed = 1;
  size_t maxLen = 4096;
  std::vector<Bytes> corpus;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strncmp(arg, "-runs=", 6) == 0) {
      runs = std::strtoull(arg + 6, nullptr, 10);
    } else if (std::strncmp(arg, "-seed=", 6) == 0) {
      seed = std::strtoull(arg + 6, nullptr, 10);
    } else if (std::strncmp(arg, "-max_len=", 9) == 0) {
      maxLen = std::strtoull(arg + 9, nullptr, 10);
    } else if (arg[0] != '-') {
      collect(arg, corpus);
    }
  }
  for (const Bytes& input : corpus) LLVMFuzzerTestOneInput(input.data(), input.size());

  std::mt19937_64 rng(seed);
  const Bytes empty;
  for (unsigned long long run = 0; run < runs; ++run) {
    const Bytes& base = corpus.empty() ? empty : corpus[rng() % corpus.size()];
    const Bytes input = mutate(base, corpus, rng, maxLen);
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  std::printf("fuzz driver: %zu corpus inputs and %llu mutated inputs ran clean\n", corpus.size(), runs);
  return 0;
}

// The secure key store: values survive a restart of the process, the older item is migrated
// once, concurrent writers lose nothing, a damaged store file reads as empty while one that
// cannot be read at the moment is left alone, and no value is ever found in clear in the files or
// the log.
#include "src/platform/XQKeyChainUtil.h"

#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/XQAtomicFile.h"
#include "src/platform/XQFileKeyStore.h"
#include "src/platform/XQKeyStoreCodec.h"
#include "tests/support/RunCommand.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestLogCapture.h"

namespace tenvik::test {
namespace {

constexpr char kFolderVariable[] = "XQ_KEYCHAIN_TEST_FOLDER";
const XQKeyChainUtil::Dictionary kSaved = {{"username", "alice"},
                                           {"password", "Pa55-clear-text-never"},
                                           {"token", std::string("tok\0en-\xff-bytes", 14)}};

std::string folderBytes(const std::filesystem::path& folder) {
  std::string all;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::string bytes;
    XQAtomicFile::read(entry.path().string(), bytes);
    all += bytes;
  }
  return all;
}

std::vector<std::string> fileNames(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class KeyChainTest : public ::testing::Test {
 protected:
  std::shared_ptr<XQFileKeyStore> store() { return std::make_shared<XQFileKeyStore>(dir.path().string()); }

  xqtest::TempDir dir;
};

TEST_F(KeyChainTest, StoresReadsAndRemovesValues) {
  XQKeyChainUtil keyChain(store());
  EXPECT_EQ(keyChain.objectForKey("username"), std::nullopt);
  EXPECT_EQ(keyChain.objectForKey(""), std::nullopt);
  EXPECT_FALSE(keyChain.setObject("x", ""));
  for (const auto& [key, value] : kSaved) EXPECT_TRUE(keyChain.setObject(value, key));
  EXPECT_EQ(keyChain.resultOfSecQuery(), kSaved);
  keyChain.removeObjectForKey("password");
  EXPECT_EQ(keyChain.objectForKey("password"), std::nullopt);
  EXPECT_EQ(keyChain.objectForKey("username"), "alice");
  keyChain.removeObjectForKey("username");
  keyChain.removeObjectForKey("token");
  // The item stays with an empty dictionary; storing into it keeps the value.
  EXPECT_TRUE(keyChain.resultOfSecQuery().empty());
  EXPECT_TRUE(keyChain.setObject("bob", "username"));
  EXPECT_EQ(keyChain.objectForKey("username"), "bob");
  EXPECT_EQ(keyChain.perferenceDic().service, "kNewPerferenceKey");
}

TEST_F(KeyChainTest, FilesArePrivateAndHoldNoValueInClear) {
  TestLogCapture log;
  {
    XQKeyChainUtil keyChain(store());
    for (const auto& [key, value] : kSaved) ASSERT_TRUE(keyChain.setObject(value, key));
  }
  EXPECT_EQ(fileNames(dir.path()), (std::vector<std::string>{"xq_keychain.db", "xq_keychain.key", "xq_keychain.lock"}));
  for (const char* name : {"xq_keychain.db", "xq_keychain.key"}) {
    struct stat info {};
    ASSERT_EQ(::stat(dir.file(name).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
  }
  const std::string bytes = folderBytes(dir.path());
  const std::string lines = log.text();
  for (const auto& [key, value] : kSaved) {
    if (key == "username") continue;  // "alice" is too short to tell apart from noise
    EXPECT_EQ(bytes.find(value), std::string::npos) << key;
    EXPECT_EQ(lines.find(value), std::string::npos) << key;
  }
  EXPECT_EQ(bytes.find("alice"), std::string::npos);
  EXPECT_EQ(lines.find("alice"), std::string::npos);
}

TEST_F(KeyChainTest, ValuesSurviveARestartOfTheProcess) {
  {
    XQKeyChainUtil keyChain(store());
    for (const auto& [key, value] : kSaved) ASSERT_TRUE(keyChain.setObject(value, key));
  }
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
  // The second process runs that one test whatever shard of a sharded run this one is.
  const auto result = xqtest::runCommand("env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX " + std::string(kFolderVariable) +
                                         "=" + xqtest::shellQuote(dir.path().string()) +
                                         " " + xqtest::shellQuote(self) +
                                         " --gtest_also_run_disabled_tests"
                                         " --gtest_filter=KeyChainRestart.DISABLED_SecondProcessReadsAndAdds");
  EXPECT_EQ(result.exitCode, 0) << result.output;
  XQKeyChainUtil keyChain(store());
  EXPECT_EQ(keyChain.objectForKey("added-by-second"), "yes");
}

// Runs only in the second process started by ValuesSurviveARestartOfTheProcess.
TEST(KeyChainRestart, DISABLED_SecondProcessReadsAndAdds) {
  const char* folder = std::getenv(kFolderVariable);
  ASSERT_NE(folder, nullptr);
  XQKeyChainUtil::shareKeyChain().setWorkFolder(folder);
  EXPECT_EQ(XQKeyChainUtil::shareKeyChain().resultOfSecQuery(), kSaved);
  EXPECT_TRUE(XQKeyChainUtil::shareKeyChain().setObject("yes", "added-by-second"));
}

TEST_F(KeyChainTest, OlderItemMovesIntoTheCurrentOneOnce) {
  auto items = store();
  ASSERT_EQ(items->addItem(XQKeyChainUtil::kPerferenceKey, XQKeyStoreCodec::encode(kSaved)),
            XQKeyStoreInterface::kSuccess);
  XQKeyChainUtil keyChain(items);
  EXPECT_EQ(keyChain.resultOfSecQuery(), kSaved);
  EXPECT_EQ(items->copyItem(XQKeyChainUtil::kPerferenceKey, nullptr), XQKeyStoreInterface::kItemNotFound);
  EXPECT_EQ(items->copyItem(XQKeyChainUtil::kNewPerferenceKey, nullptr), XQKeyStoreInterface::kSuccess);
}

TEST_F(KeyChainTest, WithBothItemsTheCurrentOneWinsAndTheOlderStays) {
  auto items = store();
  ASSERT_EQ(items->addItem(XQKeyChainUtil::kPerferenceKey, XQKeyStoreCodec::encode({{"k", "old"}})),
            XQKeyStoreInterface::kSuccess);
  ASSERT_EQ(items->addItem(XQKeyChainUtil::kNewPerferenceKey, XQKeyStoreCodec::encode({{"k", "new"}})),
            XQKeyStoreInterface::kSuccess);
  XQKeyChainUtil keyChain(items);
  EXPECT_EQ(keyChain.objectForKey("k"), "new");
  EXPECT_EQ(items->copyItem(XQKeyChainUtil::kPerferenceKey, nullptr), XQKeyStoreInterface::kSuccess);
}

// A host's own item store, kept in memory; adds can be made to fail.
class MemoryKeyStore : public XQKeyStoreInterface {
 public:
  Status copyItem(const std::string& name, std::string* data) override {
    auto it = items.find(name);
    if (it == items.end()) return kItemNotFound;
    if (data != nullptr) *data = it->second;
    return kSuccess;
  }
  Status addItem(const std::string& name, const std::string& data) override {
    if (failAdds) return kFailed;
    return items.emplace(name, data).second ? kSuccess : kDuplicateItem;
  }
  Status updateItem(const std::string& name, const std::string& data) override {
    auto it = items.find(name);
    if (it == items.end()) return kItemNotFound;
    it->second = data;
    return kSuccess;
  }
  Status deleteItem(const std::string& name) override { return items.erase(name) ? kSuccess : kItemNotFound; }

  std::map<std::string, std::string> items;
  bool failAdds = false;
};

TEST(KeyChainHostStoreTest, HostStoreTakesThePlaceOfTheFileStore) {
  auto host = std::make_shared<MemoryKeyStore>();
  XQKeyChainUtil keyChain(nullptr);
  EXPECT_FALSE(keyChain.setObject("v", "k"));  // no store yet
  keyChain.setKeyStore(host);
  EXPECT_TRUE(keyChain.setObject("v", "k"));
  XQKeyStoreCodec::Entries stored;
  ASSERT_TRUE(XQKeyStoreCodec::decode(host->items.at(XQKeyChainUtil::kNewPerferenceKey), stored));
  EXPECT_EQ(stored, (XQKeyStoreCodec::Entries{{"k", "v"}}));
}

TEST(KeyChainHostStoreTest, FailedMigrationKeepsTheOlderItem) {
  auto host = std::make_shared<MemoryKeyStore>();
  host->items[XQKeyChainUtil::kPerferenceKey] = XQKeyStoreCodec::encode(kSaved);
  host->failAdds = true;
  XQKeyChainUtil keyChain(host);
  EXPECT_TRUE(keyChain.resultOfSecQuery().empty());
  EXPECT_EQ(host->items.count(XQKeyChainUtil::kPerferenceKey), 1u);
  // A later start whose store accepts the add moves the values.
  host->failAdds = false;
  XQKeyChainUtil later(host);
  EXPECT_EQ(later.resultOfSecQuery(), kSaved);
  EXPECT_EQ(host->items.count(XQKeyChainUtil::kPerferenceKey), 0u);
}

TEST_F(KeyChainTest, ConcurrentWritersOfDifferentKeysLoseNothing) {
  XQKeyChainUtil keyChain(store());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&keyChain, t] {
      for (int i = 0; i < 15; ++i) keyChain.setObject("v", "key-" + std::to_string(t) + "-" + std::to_string(i));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(keyChain.resultOfSecQuery().size(), 120u);
  XQKeyChainUtil reopened(store());
  EXPECT_EQ(reopened.resultOfSecQuery().size(), 120u);
}

struct Damage {
  const char* name;
  std::function<void(std::string& storeBytes, std::string& keyBytes)> apply;
};

class DamagedStoreTest : public KeyChainTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedStoreTest, ReadsAsEmptyReportsItAndAcceptsNewValues) {
  {
    XQKeyChainUtil keyChain(store());
    for (const auto& [key, value] : kSaved) ASSERT_TRUE(keyChain.setObject(value, key));
  }
  std::string storeBytes;
  std::string keyBytes;
  ASSERT_TRUE(XQAtomicFile::read(dir.file("xq_keychain.db"), storeBytes));
  ASSERT_TRUE(XQAtomicFile::read(dir.file("xq_keychain.key"), keyBytes));
  GetParam().apply(storeBytes, keyBytes);
  ASSERT_TRUE(XQAtomicFile::write(dir.file("xq_keychain.db"), storeBytes, 0600));
  if (keyBytes.empty()) {
    std::filesystem::remove(dir.file("xq_keychain.key"));
  } else {
    ASSERT_TRUE(XQAtomicFile::write(dir.file("xq_keychain.key"), keyBytes, 0600));
  }

  TestLogCapture log;
  auto items = store();
  XQKeyChainUtil keyChain(items);
  EXPECT_TRUE(keyChain.resultOfSecQuery().empty());
  EXPECT_TRUE(items->lastReadFailed());
  EXPECT_NE(log.text().find("cannot be read"), std::string::npos);

  EXPECT_TRUE(keyChain.setObject("fresh", "username"));
  XQKeyChainUtil reopened(store());
  EXPECT_EQ(reopened.resultOfSecQuery(), (XQKeyChainUtil::Dictionary{{"username", "fresh"}}));
  EXPECT_TRUE(std::filesystem::exists(dir.file("xq_keychain.db.damaged")));
}

INSTANTIATE_TEST_SUITE_P(
    Damages, DamagedStoreTest,
    ::testing::Values(Damage{"Truncated", [](std::string& s, std::string&) { s.resize(s.size() / 2); }},
                      Damage{"CutToTheTag", [](std::string& s, std::string&) { s.resize(20); }},
                      Damage{"Empty", [](std::string& s, std::string&) { s.clear(); }},
                      Damage{"FlippedByte", [](std::string& s, std::string&) { s[s.size() / 2] ^= 0x40; }},
                      Damage{"Garbage", [](std::string& s, std::string&) { s = "{not a store}"; }},
                      Damage{"KeyMissing", [](std::string&, std::string& k) { k.clear(); }},
                      Damage{"OtherKey", [](std::string&, std::string& k) { k[0] ^= 1; }},
                      Damage{"ShortKey", [](std::string&, std::string& k) { k.resize(16); }}),
    [](const ::testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

// A folder where the store or its key should be can never be read: it counts as a damaged store
// (reported, set aside), and new values are saved again.
class FolderInPlaceTest : public KeyChainTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(FolderInPlaceTest, CountsAsADamagedStoreAndNewValuesAreSaved) {
  {
    XQKeyChainUtil keyChain(store());
    for (const auto& [key, value] : kSaved) ASSERT_TRUE(keyChain.setObject(value, key));
  }
  const std::string replaced = dir.file(GetParam());
  std::filesystem::remove(replaced);
  std::filesystem::create_directories(replaced + "/inside");

  auto items = store();
  XQKeyChainUtil keyChain(items);
  EXPECT_TRUE(keyChain.resultOfSecQuery().empty());
  EXPECT_TRUE(keyChain.savedValuesLost());
  EXPECT_TRUE(keyChain.setObject("fresh", "username"));
  XQKeyChainUtil reopened(store());
  EXPECT_EQ(reopened.resultOfSecQuery(), (XQKeyChainUtil::Dictionary{{"username", "fresh"}}));
  EXPECT_FALSE(reopened.savedValuesLost());
}

INSTANTIATE_TEST_SUITE_P(Files, FolderInPlaceTest, ::testing::Values("xq_keychain.db", "xq_keychain.key"),
                         [](const auto& info) {
                           return std::string(info.param) == "xq_keychain.db" ? std::string("Store")
                                                                              : std::string("Key");
                         });

// A store file or key that stands there but cannot be read at the moment (a passing I/O error,
// no descriptor free, a name that cannot be looked at) is no damage: reads, writes and removals
// fail meanwhile, nothing is set aside or replaced, and once the file reads again every saved
// value is back.
struct UnreadableCase {
  const char* file;
  // What stands at the file's name meanwhile: a link to a file that opens but whose every read
  // fails with EIO, or a link to itself, whose name stat() cannot resolve (ELOOP), as one that
  // fails with EIO or ENOMEM would.
  const char* linkTarget;
  const char* name;
};

void PrintTo(const UnreadableCase& c, std::ostream* os) { *os << c.name; }

class UnreadableForNowTest : public KeyChainTest, public ::testing::WithParamInterface<UnreadableCase> {};

TEST_P(UnreadableForNowTest, FailsMeanwhileAndKeepsEverySavedValue) {
  {
    XQKeyChainUtil keyChain(store());
    for (const auto& [key, value] : kSaved) ASSERT_TRUE(keyChain.setObject(value, key));
  }
  const std::string file = dir.file(GetParam().file);
  const std::string kept = dir.file("kept");
  std::filesystem::rename(file, kept);
  std::filesystem::create_symlink(GetParam().linkTarget, file);
  {
    XQKeyChainUtil keyChain(store());
    EXPECT_FALSE(keyChain.setObject("dt", "deviceToken"));
    // The saved login may still be there: its removal (a logout's) is not reported done.
    EXPECT_FALSE(keyChain.removeObjectForKey("username"));
    EXPECT_FALSE(keyChain.savedValuesLost());
  }
  std::filesystem::remove(file);
  std::filesystem::rename(kept, file);

  XQKeyChainUtil reopened(store());
  EXPECT_EQ(reopened.resultOfSecQuery(), kSaved);
  EXPECT_FALSE(reopened.savedValuesLost());
  EXPECT_EQ(fileNames(dir.path()), (std::vector<std::string>{"xq_keychain.db", "xq_keychain.key", "xq_keychain.lock"}));
}

INSTANTIATE_TEST_SUITE_P(Files, UnreadableForNowTest,
                         ::testing::Values(UnreadableCase{"xq_keychain.db", "/proc/self/mem", "Store"},
                                           UnreadableCase{"xq_keychain.key", "/proc/self/mem", "Key"},
                                           UnreadableCase{"xq_keychain.db", "xq_keychain.db", "StoreNameUnresolvable"},
                                           UnreadableCase{"xq_keychain.key", "xq_keychain.key", "KeyNameUnresolvable"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A change that must not be left undone but cannot be written (a full disk) is made by cutting
// the store to nothing in place: the next read finds a damaged store.
TEST_F(KeyChainTest, DiscardedValuesReadAsADamagedStore) {
  XQKeyChainUtil keyChain(store());
  for (const auto& [key, value] : kSaved) ASSERT_TRUE(keyChain.setObject(value, key));
  ASSERT_TRUE(keyChain.discardSavedValues());
  XQKeyChainUtil reopened(store());
  EXPECT_TRUE(reopened.resultOfSecQuery().empty());
  EXPECT_TRUE(reopened.savedValuesLost());
}

TEST(XQKeyStoreCodecTest, RoundTripsAndRejectsMalformedBytes) {
  const std::string bytes = XQKeyStoreCodec::encode(kSaved);
  XQKeyStoreCodec::Entries entries;
  ASSERT_TRUE(XQKeyStoreCodec::decode(bytes, entries));
  EXPECT_EQ(entries, kSaved);
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    EXPECT_FALSE(XQKeyStoreCodec::decode(bytes.substr(0, cut), entries)) << cut;
    EXPECT_TRUE(entries.empty());
  }
  EXPECT_FALSE(XQKeyStoreCodec::decode(bytes + "x", entries));
  EXPECT_FALSE(XQKeyStoreCodec::decode(std::string("\xff\xff\xff\xff", 4), entries));
}

}  // namespace
}  // namespace tenvik::test

// The configuration manager: its typed store and the JSON files behind it (types read from JSON,
// the exact layout written, migration of the older file, shipped files, broken files), the
// options' texts with their defaults, the paths it keeps, the app key cached for an app id, and
// the REST and monitor base URLs made from the server configuration.
#include "src/config/XQConfigManager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "foundation/XQConstants.h"
#include "src/message/XQFileMessageBody.h"
#include "src/message/XQMessageEncoder.h"
#include "tests/core/support/ConfigTestSupport.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/TestLogCapture.h"

namespace tenvik::test {
namespace {

namespace fs = std::filesystem;

// A golden file: its first line says where the expected text comes from, the rest is the text.
std::string golden(const std::string& name) {
  const std::string text = readWholeFile(std::string(XQ_CORE_TEST_DIR) + "/config/" + name);
  // A file with no line break comes back whole: find gives npos, and npos + 1 wraps round to 0.
  return text.substr(text.find('\n') + 1);
}

class ConfigStoreTest : public ConfigTest {};

// The older file has to stand there before makeManager, because making the manager is what loads
// and copies it. The copy is byte for byte: the space after the colon survives, while a save would
// write the member on an indented line without that space.
TEST_F(ConfigStoreTest, FirstLoadCopiesTheOlderFileAndKeepsIt) {
  writeWholeFile(workFile(OLD_CONFIG_FILE), R"({"dns_time": "123"})");
  makeManager(makeOptions());
  EXPECT_EQ(readWholeFile(workFile(CONFIG_FILE)), R"({"dns_time": "123"})");
  EXPECT_TRUE(fs::exists(workFile(OLD_CONFIG_FILE)));
  std::string validTime;
  ASSERT_TRUE(manager->getConfig("dns_time", validTime, CONFIG_FILE));
  EXPECT_EQ(validTime, "123");
  auto& map = manager->getConfigMap(CONFIG_FILE);
  // The stored type is asked directly, since getConfig also converts between types and would not
  // show that the member was kept as text.
  EXPECT_TRUE(map.at("dns_time")->is<std::string>());
}

TEST_F(ConfigStoreTest, ASaveAFullDiskRefusesLeavesTheFileSavedBefore) {
  xqtest::SmallDisk disk(1 << 20);
  // Where the small disk cannot be mounted the test is skipped, not failed.
  if (!disk.mounted()) GTEST_SKIP() << disk.error();
  useWorkFolder(disk.path());
  makeManager(makeOptions());
  manager->setConfig("kept", std::string("the value saved before"), CONFIG_FILE);
  manager->saveConfigs(CONFIG_FILE);
  const std::string before = readWholeFile(disk.file(CONFIG_FILE));
  ASSERT_NE(before.find("the value saved before"), std::string::npos) << before;
  ASSERT_TRUE(disk.fill());
  // The new value is 262144 characters long, far more than the file saved before. Its save
  // therefore needs space that the filled disk no longer has, and cannot succeed by reusing what
  // the small file already occupies.
  manager->setConfig("kept", std::string(256 << 10, 'x'), CONFIG_FILE);
  manager->saveConfigs(CONFIG_FILE);
  EXPECT_EQ(readWholeFile(disk.file(CONFIG_FILE)), before);
  // The disk is a local and goes at the end of this body, while the manager belongs to the fixture
  // and would outlive it. Letting the manager go first keeps it from working in a folder that is
  // no longer there.
  manager.reset();
}

TEST_F(ConfigStoreTest, OfTwoSavesAtOnceTheOneThatTookTheMapLaterIsWrittenLast) {
  makeManager(makeOptions());
  // Two promises force the order of events: firstWriting tells the test that the first save has
  // reached its write, and releaseFirst lets that write go on. Without them the two saves could
  // run one after the other and the test would pass whatever the manager does.
  std::promise<void> firstWriting;
  std::promise<void> releaseFirst;
  std::shared_future<void> released = releaseFirst.get_future().share();
  std::atomic<int> writes{0};
  XQConfigManagerPeer::setFileWriter(*manager, [&](const std::string& path, const std::string& text) {
    // Only the first write sees 0 and stops here. Later ones pass straight through, which also
    // matters because setting the same promise twice throws.
    if (writes.fetch_add(1) == 0) {
      firstWriting.set_value();
      released.wait();
    }
    return XQAtomicFile::write(path, text, XQPathUtil::kPrivateFileMode);
  });
  manager->setConfig("first", 1, CONFIG_FILE);
  std::thread first([&] { manager->saveConfigs(CONFIG_FILE); });
  // The second setting must not be made before this point, or the first save could already contain
  // it and the order of the two writes would no longer show in the file.
  firstWriting.get_future().wait();
  // The first save holds its picture of the map (without "second") at its write. A second save
  // that does not wait for it ends within the wait below and is then written over; one that
  // waits writes after it.
  manager->setConfig("second", 2, CONFIG_FILE);
  std::future<void> second = std::async(std::launch::async, [&] { manager->saveConfigs(CONFIG_FILE); });
  // The result is ignored on purpose. A save that waits its turn is still blocked after the
  // second, and one that does not wait has had time to write; the text read at the end tells the
  // two apart.
  second.wait_for(std::chrono::seconds(1));
  // The release has to come before the join: the first thread waits for it inside its write, so
  // joining first would never end.
  releaseFirst.set_value();
  first.join();
  second.get();
  const std::string saved = readWholeFile(workFile(CONFIG_FILE));
  EXPECT_NE(saved.find("\"first\":1"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"second\":2"), std::string::npos) << saved;
  manager.reset();  // before the writer's state goes
}

// The sanitizers' own checks need a free descriptor (a pipe) to read memory: with every descriptor
// taken they report what they could not check.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// What stands at the configuration file's name while it cannot be read at the moment: the file
// itself while no descriptor is free, a link to a file that opens but whose every read fails
// with EIO, or a link to itself, whose name stat() cannot resolve (ELOOP).
enum class Unreadable { kNoDescriptorFree, kReadFails, kNameUnresolvable };

class UnreadableConfigFileTest : public ConfigTest, public ::testing::WithParamInterface<Unreadable> {};

// A file that stands there but cannot be read holds other users' settings the map lacks: it
// loads nothing (no shipped file is copied over it) and saves leave it as it was until a load
// reads it again.
TEST_P(UnreadableConfigFileTest, ASaveLeavesItAsItWasUntilALoadReadsIt) {
  makeManager(makeOptions());
  const std::string path = workFile(CONFIG_FILE);
  const std::string saved = R"({"bob_db_strategy_key": 2, "dns_time": "99"})";
  // The file is written after the manager was made, so its settings are not in the map yet. The
  // shipped file beside it carries a member of its own, which would betray a copy made over the
  // unreadable file.
  writeWholeFile(path, saved);
  writeWholeFile(resources.file(CONFIG_FILE), R"({"shipped": 1})");
  const std::string kept = workFile("kept");
  if (GetParam() != Unreadable::kNoDescriptorFree) {
    fs::rename(path, kept);
    // The second target is the file's own name, relative to the folder of the link, so the link
    // leads to itself.
    fs::create_symlink(GetParam() == Unreadable::kReadFails ? "/proc/self/mem" : CONFIG_FILE, path);
  }
  TestLogCapture log;
  std::vector<int> fillers;
  if (GetParam() == Unreadable::kNoDescriptorFree) {
    if (kSanitized) GTEST_SKIP() << "no descriptor is left for the sanitizers' checks";
    // Duplicates standard error until dup fails, which leaves the process with no free descriptor.
    // Each copy is remembered so that it can be closed again.
    for (int fd = ::dup(STDERR_FILENO); fd >= 0; fd = ::dup(STDERR_FILENO)) fillers.push_back(fd);
  }
  manager->loadConfigFile(CONFIG_FILE);
  manager->setConfig("alice_db_strategy_key", 1, CONFIG_FILE);
  manager->saveConfigs(CONFIG_FILE);
  // Logging out saves the configuration file too, so this second way of writing must hold back
  // just as the direct save does.
  manager->onDestroy();
  // The descriptors are given back before the checks, because reading the file for the comparison
  // needs one itself.
  for (const int fd : fillers) ::close(fd);
  EXPECT_NE(log.text().find("cannot read xq_config.json"), std::string::npos);
  EXPECT_FALSE(manager->getConfigMap(CONFIG_FILE).contains("shipped"));
  if (GetParam() == Unreadable::kNoDescriptorFree) {
    EXPECT_EQ(readWholeFile(path), saved);
  } else {
    // A save that put a new file at this name would have replaced the link, so finding the link
    // still there shows that nothing was written.
    ASSERT_TRUE(fs::is_symlink(path));
    fs::remove(path);
    fs::rename(kept, path);
  }

  // This load succeeds and lifts the hold on saves. It adds bob's key and the time from the file
  // to the map, where alice's key set during the failure still stands, so the save writes all
  // three.
  manager->loadConfigFile(CONFIG_FILE);
  manager->saveConfigs(CONFIG_FILE);
  const std::string written = readWholeFile(path);
  EXPECT_NE(written.find("\"bob_db_strategy_key\":2"), std::string::npos) << written;
  EXPECT_NE(written.find("\"dns_time\":\"99\""), std::string::npos) << written;
  EXPECT_NE(written.find("\"alice_db_strategy_key\":1"), std::string::npos) << written;
  EXPECT_EQ(written.find("shipped"), std::string::npos) << written;
}

// The files are loaded only at start: a file that could not be read then is read again at a
// save, and once it reads, the save keeps its settings the map lacks beside the map's own.
TEST_P(UnreadableConfigFileTest, ASaveOnceItReadsAgainKeepsItsSettingsAndTheMapsChanges) {
  makeManager(makeOptions());
  const std::string path = workFile(CONFIG_FILE);
  writeWholeFile(path, R"({"bob_db_strategy_key": 2, "dns_time": "99"})");
  const std::string kept = workFile("kept");
  if (GetParam() != Unreadable::kNoDescriptorFree) {
    fs::rename(path, kept);
    fs::create_symlink(GetParam() == Unreadable::kReadFails ? "/proc/self/mem" : CONFIG_FILE, path);
  }
  std::vector<int> fillers;
  if (GetParam() == Unreadable::kNoDescriptorFree) {
    if (kSanitized) GTEST_SKIP() << "no descriptor is left for the sanitizers' checks";
    for (int fd = ::dup(STDERR_FILENO); fd >= 0; fd = ::dup(STDERR_FILENO)) fillers.push_back(fd);
  }
  manager->loadConfigFile(CONFIG_FILE);
  // Unlike the test before, no second load follows. The descriptors are freed here so that the
  // save below can read the file by itself.
  for (const int fd : fillers) ::close(fd);
  // Makes sure the load really failed. Had it worked, the map would already hold the file's
  // settings and the save would have nothing to recover.
  ASSERT_FALSE(manager->getConfigMap(CONFIG_FILE).contains("dns_time"));
  if (GetParam() != Unreadable::kNoDescriptorFree) {
    fs::remove(path);
    fs::rename(kept, path);
  }

  manager->setConfig("alice_db_strategy_key", 1, CONFIG_FILE);
  // The time is now in both places, "99" in the file and "100" in the map. At such a save the map
  // wins, because its value is the later change; a plain load decides the other way and takes the
  // file's value.
  manager->setConfig("dns_time", std::string("100"), CONFIG_FILE);
  manager->saveConfigs(CONFIG_FILE);
  const std::string written = readWholeFile(path);
  EXPECT_NE(written.find("\"bob_db_strategy_key\":2"), std::string::npos) << written;
  EXPECT_NE(written.find("\"alice_db_strategy_key\":1"), std::string::npos) << written;
  EXPECT_NE(written.find("\"dns_time\":\"100\""), std::string::npos) << written;
  int strategy = 0;
  // The settings recovered by the save also enter the map, so callers can read them without
  // another load.
  EXPECT_TRUE(manager->getConfig("bob_db_strategy_key", strategy, CONFIG_FILE));
  EXPECT_EQ(strategy, 2);
}

INSTANTIATE_TEST_SUITE_P(Cases, UnreadableConfigFileTest,
                         ::testing::Values(Unreadable::kNoDescriptorFree, Unreadable::kReadFails,
                                           Unreadable::kNameUnresolvable),
                         [](const auto& info) {
                           // The last case leaves the switch for the return below it, so each path
                           // gives a name. There is no default, which lets a compiler that checks
                           // switches point out an enumerator added later. The names hold only
                           // letters because test names allow no spaces or dashes.
                           switch (info.param) {
                             case Unreadable::kNoDescriptorFree:
                               return std::string("NoDescriptorFree");
                             case Unreadable::kReadFails:
                               return std::string("ReadFails");
                             case Unreadable::kNameUnresolvable:
                               break;
                           }
                           return std::string("NameUnresolvable");
                         });

// A folder at a configuration file's name can never hold settings: it reads as no file there,
// so the shipped file still loads and saves are not held back.
TEST_F(ConfigStoreTest, AFolderAtTheNameReadsAsNoFile) {
  struct Case {
    bool folderInWork;  // else among the shipped files, with none in the work folder
  };
  for (const Case c : {Case{true}, Case{false}}) {
    SCOPED_TRACE(c.folderInWork);
    makeManager(makeOptions());
    const std::string path = workFile(CONFIG_FILE);
    // Both rounds share the same two folders, so whatever stands at either name is cleared before
    // a round and again after it.
    fs::remove_all(path);
    fs::remove_all(resources.file(CONFIG_FILE));
    if (c.folderInWork) {
      fs::create_directories(path);
      writeWholeFile(resources.file(CONFIG_FILE), R"({"shipped": 1})");
    } else {
      fs::create_directories(resources.file(CONFIG_FILE));
    }
    TestLogCapture log;
    manager->loadConfigFile(CONFIG_FILE);
    EXPECT_EQ(log.text().find("cannot read"), std::string::npos);
    // With the folder in the work folder, the shipped file is a real one and its member must
    // arrive. In the other round the folder stands in place of the shipped file, so there is
    // nothing to load.
    EXPECT_EQ(manager->getConfigMap(CONFIG_FILE).contains("shipped"), c.folderInWork);
    // The save is tried only in the round that put no folder at the name in the work folder, where
    // a file can be written.
    if (!c.folderInWork) {
      manager->setConfig("alice_db_strategy_key", 1, CONFIG_FILE);
      manager->saveConfigs(CONFIG_FILE);
      EXPECT_NE(readWholeFile(path).find("\"alice_db_strategy_key\":1"), std::string::npos);
    }
    fs::remove_all(path);
    fs::remove_all(resources.file(CONFIG_FILE));
  }
}

TEST_F(ConfigStoreTest, MembersTakeTheTypeOfTheirJsonValueAndSaveInKeyOrder) {
  makeManager(makeOptions());
  // The members are out of order on purpose, "b" before "a", so that the saved file shows the
  // sorting. 3000000000 is above 2147483647, the largest int, and must become a long long.
  writeWholeFile(workFile(CONFIG_FILE),
                 R"({"b": 3000000000, "a": 1, "c": 1.5, "d": "x", "e": true,
                     "f": ["p", 2, "q"], "g": null, "h": {}})");
  TestLogCapture log;
  manager->loadConfigFile(CONFIG_FILE);
  const std::string lines = log.text();
  // The two logged types belong to "g" and "h", the null and the object, which are the members
  // missing from the map below.
  EXPECT_NE(lines.find("Error: not supported type: 0"), std::string::npos) << lines;
  EXPECT_NE(lines.find("Error: not supported type: 3"), std::string::npos) << lines;

  auto& map = manager->getConfigMap(CONFIG_FILE);
  EXPECT_TRUE(map.at("a")->is<int>());
  EXPECT_TRUE(map.at("b")->is<long long>());
  EXPECT_TRUE(map.at("c")->is<double>());
  EXPECT_TRUE(map.at("d")->is<std::string>());
  EXPECT_TRUE(map.at("e")->is<bool>());
  // A list keeps its texts in order and drops the rest, so the 2 between "p" and "q" disappears.
  EXPECT_EQ(map.at("f")->value<std::vector<std::string>>(), (std::vector<std::string>{"p", "q"}));
  EXPECT_FALSE(map.contains("g"));
  EXPECT_FALSE(map.contains("h"));
  long long b = 0;
  ASSERT_TRUE(manager->getConfig("b", b, CONFIG_FILE));
  EXPECT_EQ(b, 3000000000LL);

  manager->saveConfigs(CONFIG_FILE);
  EXPECT_EQ(readWholeFile(workFile(CONFIG_FILE)), golden("XQConfigManager_six_types.golden.json"));
}

// The number is kept as text and pasted into the document unchanged, so that its written form,
// such as an exponent, reaches the parser.
struct NumberCase {
  const char* json;
  int typeCode;  // -1: refused
};

class ConfigNumberTest : public ConfigTest, public ::testing::WithParamInterface<NumberCase> {};

TEST_P(ConfigNumberTest, NumbersAreTypedByRangeAndForm) {
  makeManager(makeOptions());
  writeWholeFile(workFile(CONFIG_FILE), std::string(R"({"n": )") + GetParam().json + "}");
  manager->loadConfigFile(CONFIG_FILE);
  auto& map = manager->getConfigMap(CONFIG_FILE);
  if (GetParam().typeCode < 0) {
    // The manager is new and its map had no "n", so a missing member means that the number was
    // refused, not that an older value was removed.
    EXPECT_FALSE(map.contains("n"));
  } else {
    ASSERT_TRUE(map.contains("n"));
    EXPECT_EQ(map.at("n")->typeCode(), GetParam().typeCode);
  }
}

// The cases sit at the edges of the types. 2147483647 is the last int, and -2147483649 is one
// below the smallest. 1e3 is a whole number but its exponent makes it a double.
// 18446744073709551615 is 2^64 - 1: it fits only an unsigned 64-bit integer and is refused, while
// one more fits no integer and becomes a double. The tiny values lie far below the smallest double
// and are still accepted, the second with an effective exponent of -2147483649, outside int.
// 10e308 exceeds the largest double, about 1.8e308, and is refused.
INSTANTIATE_TEST_SUITE_P(Numbers, ConfigNumberTest,
                         ::testing::Values(NumberCase{"2147483647", XQAttributeValue::INT},
                                           NumberCase{"-2147483649", XQAttributeValue::INT64},
                                           NumberCase{"1e3", XQAttributeValue::DOUBLE},
                                           NumberCase{"9223372036854775807", XQAttributeValue::INT64},
                                           NumberCase{"18446744073709551615", -1},
                                           NumberCase{"18446744073709551616", XQAttributeValue::DOUBLE},
                                           NumberCase{"0.0000044444444444444444333000000000E-334",
                                                      XQAttributeValue::DOUBLE},
                                           NumberCase{"0.0000000001e-2147483639", XQAttributeValue::DOUBLE},
                                           NumberCase{"12345678901234567890123456789012345678901234567890"
                                                      "12345678901234567890123456789012345678901234567890.5",
                                                      XQAttributeValue::DOUBLE},
                                           NumberCase{"10e308", -1}));

TEST_F(ConfigStoreTest, ArraysWithoutStringsAreNotStored) {
  makeManager(makeOptions());
  // Once the entries that are not texts are dropped, both lists are empty, and an empty list makes
  // no member at all.
  for (const char* json : {R"({"f": []})", R"({"f": [1, 2]})"}) {
    writeWholeFile(workFile(CONFIG_FILE), json);
    manager->loadConfigFile(CONFIG_FILE);
    EXPECT_FALSE(manager->getConfigMap(CONFIG_FILE).contains("f")) << json;
  }
}

TEST_F(ConfigStoreTest, FileThatIsNotAnObjectIsRemovedAndTheMapKept) {
  makeManager(makeOptions());
  manager->setConfig("kept", 5, CONFIG_FILE);
  // The first text is valid JSON but a list, the second is an object cut off in the middle. Both
  // end the same way, and the file has to be written anew in each round because the load removes
  // it.
  for (const char* content : {"[1, 2]", "{\"a\": "}) {
    writeWholeFile(workFile(CONFIG_FILE), content);
    TestLogCapture log;
    manager->loadConfigFile(CONFIG_FILE);
    const std::string lines = log.text();
    EXPECT_NE(lines.find("config file parse failed or not object,remove it"), std::string::npos);
    EXPECT_EQ(lines.find("begin of"), std::string::npos);
    EXPECT_FALSE(fs::exists(workFile(CONFIG_FILE)));
    int kept = 0;
    EXPECT_TRUE(manager->getConfig("kept", kept, CONFIG_FILE));
    EXPECT_EQ(kept, 5);
  }
}

TEST_F(ConfigStoreTest, LoadingReplacesMembersOfTheFileAndKeepsOthers) {
  makeManager(makeOptions());
  // A load merges into the map and does not clear it first: "a" is in both and takes the file's
  // text, "b" is only in the map and stays 2.
  manager->setConfig("a", std::string("old"), CONFIG_FILE);
  manager->setConfig("b", 2, CONFIG_FILE);
  writeWholeFile(workFile(CONFIG_FILE), R"({"a": "new"})");
  manager->loadConfigFile(CONFIG_FILE);
  std::string a;
  int b = 0;
  ASSERT_TRUE(manager->getConfig("a", a, CONFIG_FILE));
  ASSERT_TRUE(manager->getConfig("b", b, CONFIG_FILE));
  EXPECT_EQ(a, "new");
  EXPECT_EQ(b, 2);
}

TEST_F(ConfigStoreTest, FileMissingInTheWorkFolderIsCopiedFromTheResources) {
  // The shipped file must be in place before makeManager, which does the first load. This uses the
  // app key file to show that the copying is not special to the main configuration file.
  writeWholeFile(resources.file(APPID_APPKEY_FILE), R"({"id9": "o#a"})");
  makeManager(makeOptions());
  EXPECT_EQ(readWholeFile(workFile(APPID_APPKEY_FILE)), R"({"id9": "o#a"})");
  std::string appKey;
  EXPECT_TRUE(manager->getConfig("id9", appKey, APPID_APPKEY_FILE));
  EXPECT_EQ(appKey, "o#a");
}

TEST_F(ConfigStoreTest, StoredTextReadsAsTheAskedType) {
  makeManager(makeOptions());
  // The value is stored as text and converted when it is read, so the caller's type need not match
  // the stored one.
  manager->setConfig("k", std::string("42"), CONFIG_FILE);
  int value = 0;
  EXPECT_TRUE(manager->getConfig("k", value, CONFIG_FILE));
  EXPECT_EQ(value, 42);
  // For a missing key the call answers false and does not touch the output, so a caller may put
  // its default there beforehand.
  int untouched = 7;
  EXPECT_FALSE(manager->getConfig("absent", untouched, CONFIG_FILE));
  EXPECT_EQ(untouched, 7);
}

TEST_F(ConfigStoreTest, SettingAnotherTypeChangesWhatIsSaved) {
  makeManager(makeOptions());
  // The whole text of the file is compared below, so the map starts out empty and holds nothing
  // from the first load.
  manager->clearConfigs(CONFIG_FILE);
  manager->setConfig("k", 1, CONFIG_FILE);
  manager->setConfig("k", true, CONFIG_FILE);
  manager->saveConfigs(CONFIG_FILE);
  // The layout is part of the check: four spaces of indent, no space after the colon and no line
  // break at the end. The second value replaced the first together with its type, so the key
  // appears once. An empty map is written as a bare pair of braces.
  EXPECT_EQ(readWholeFile(workFile(CONFIG_FILE)), "{\n    \"k\":true\n}");
  manager->removeConfig("k", CONFIG_FILE);
  manager->saveConfigs(CONFIG_FILE);
  EXPECT_EQ(readWholeFile(workFile(CONFIG_FILE)), "{}");
}

TEST_F(ConfigStoreTest, FileNamesSelectTheirMapAndSaveUnderTheGivenName) {
  makeManager(makeOptions());
  manager->clearConfigs(CONFIG_FILE);
  // Addresses are compared, so this is about the same map and not equal contents. An empty or
  // unknown name falls back to the main map, while the two names tested after it have maps of
  // their own.
  EXPECT_EQ(&manager->getConfigMap(""), &manager->getConfigMap(CONFIG_FILE));
  EXPECT_EQ(&manager->getConfigMap("other.json"), &manager->getConfigMap(CONFIG_FILE));
  EXPECT_NE(&manager->getConfigMap(AP_CONFIG_FILE), &manager->getConfigMap(CONFIG_FILE));
  EXPECT_NE(&manager->getConfigMap(APPID_APPKEY_FILE), &manager->getConfigMap(CONFIG_FILE));
  // The name chooses the map and the saved file separately: the setting lands in the main map, yet
  // the save writes that map to other.json. The quote and the line break in the value must come
  // out escaped.
  manager->setConfig("t", std::string("q\"\n"), "other.json");
  manager->saveConfigs("other.json");
  EXPECT_EQ(readWholeFile(workFile("other.json")), "{\n    \"t\":\"q\\\"\\n\"\n}");
  std::string t;
  EXPECT_TRUE(manager->getConfig("t", t, CONFIG_FILE));
}

TEST_F(ConfigStoreTest, LogoutSavesTheConfigurationFile) {
  makeManager(makeOptions());
  manager->setConfig("dns_time", std::string("-1"), CONFIG_FILE);
  // No save is called here; the file's text can only come from onDestroy.
  manager->onDestroy();
  EXPECT_EQ(readWholeFile(workFile(CONFIG_FILE)), "{\n    \"dns_time\":\"-1\"\n}");
}

// ---- Options, paths and login --------------------------------------------------------------------

class ConfigOptionsTest : public ConfigTest {};

TEST_F(ConfigOptionsTest, EmptyOptionTextsAnswerTheirDefaults) {
  makeManager(makeOptions());
  EXPECT_EQ(manager->clientResource(), "mobile");
  EXPECT_EQ(manager->OSVersion(), "unkown");
  EXPECT_EQ(manager->sdkVersion(), "1.0.0.1");
  EXPECT_EQ(manager->chatDomain(), DEFAULT_CHATDOMAIN);
  EXPECT_EQ(manager->groupDomain(), DEFAULT_GROUPDOMAIN);
  EXPECT_EQ(manager->rtcUrlDomain(), "");
  // The options are changed after the manager was made and its answers follow, so it reads the
  // shared options at each call and keeps no copy from the start. The defaults are answers only
  // and do not fill the options.
  options->clientResource = "pad";
  options->osVersion = "Linux_6";
  options->sdkVersion = "4.2";
  options->privateConfigs->chatDomain = "chat.example";
  options->privateConfigs->groupDomain = "group.example";
  EXPECT_EQ(manager->clientResource(), "pad");
  EXPECT_EQ(manager->OSVersion(), "Linux_6");
  EXPECT_EQ(manager->sdkVersion(), "4.2");
  EXPECT_EQ(manager->chatDomain(), "chat.example");
  EXPECT_EQ(manager->groupDomain(), "group.example");
  EXPECT_EQ(manager->workPath(), work.path().string());
  EXPECT_EQ(manager->appKey(), "org#app");
}

TEST_F(ConfigOptionsTest, DeviceResourceIsLowerCasedIntoTheOptionsToo) {
  makeManager(makeOptions());
  // An unset device resource is empty and has no default, unlike the client resource, which the
  // call below overwrites in the options.
  EXPECT_EQ(manager->deviceResource(), "");
  manager->setDeviceResource("iPhone_ABC");
  EXPECT_EQ(manager->deviceResource(), "iphone_abc");
  EXPECT_EQ(options->clientResource, "iphone_abc");
  EXPECT_EQ(manager->clientResource(), "iphone_abc");
}

// A connect setting the device resource and a server configuration giving the app key while
// other threads read both (a data race the thread sanitizer reports, were the texts read or
// written outside the manager's lock).
TEST_F(ConfigOptionsTest, ResourceAndAppKeyChangesBesideTheirReaders) {
  auto configs = makeOptions("", "id7");
  configs->downloadPath = work.file("files/id7/appdata");
  makeManager(configs);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) {
      // Texts too long for a string's inner buffer live on the heap. Alternating them with short
      // ones makes the writes allocate and free memory, so an unguarded read could meet memory
      // already given back.
      const std::string longer = "_longer_than_the_short_string_buffer_" + std::to_string(i);
      manager->setDeviceResource(i % 2 ? "mobile" : "resource" + longer);
      EXPECT_TRUE(manager->adoptAppKey(i % 2 ? "o#a" : "org#app" + longer, false));
    }
    done = true;
  });
  size_t read = 0;
  // The body runs before the flag is looked at, so at least one round of reads happens even if the
  // writer has already finished.
  do {
    read += manager->clientResource().size() + manager->appKey().size() + manager->appId().size();
    read += manager->getPathUtil()->downloadPath().size() + manager->reportChatConfigs().appKey.size();
  } while (!done);
  writer.join();
  EXPECT_GT(read, 0u);
  // The last round is number 199, which is odd, so the short texts are the final ones.
  EXPECT_EQ(manager->clientResource(), "mobile");
  EXPECT_EQ(manager->appKey(), "o#a");
}

TEST_F(ConfigOptionsTest, InitTakesTheAppKeyCachedForTheAppIdAndRenamesTheDownloadFolder) {
  // The record must exist before the manager is made. Its start looks up "123", finds "org#app",
  // writes that key into the options and swaps the folder "123" in the download path for
  // "org#app". The options and the path helper must agree on the new path.
  writeWholeFile(workFile(APPID_APPKEY_FILE), R"({"123": "org#app"})");
  auto configs = makeOptions("", "123");
  configs->downloadPath = work.file("files/123/appdata");
  makeManager(configs);
  EXPECT_EQ(configs->appKey, "org#app");
  EXPECT_EQ(configs->downloadPath, work.file("files/org#app/appdata"));
  EXPECT_EQ(manager->getPathUtil()->downloadPath(), work.file("files/org#app/appdata"));
  XQLog::getInstance(XQLog::kSdkLog)->flush();
  EXPECT_EQ(XQLog::getInstance(XQLog::kSdkLog)->logPath(), work.file("tenvikLog"));
}

TEST_F(ConfigOptionsTest, SwitchingTheAppKeyRecordsItForTheAppId) {
  auto configs = makeOptions("", "id7");
  makeManager(configs);
  EXPECT_TRUE(manager->adoptAppKey("o#a"));
  EXPECT_EQ(configs->appKey, "o#a");
  // The record is written to its file during the call, without a separate save.
  EXPECT_EQ(readWholeFile(workFile(APPID_APPKEY_FILE)), "{\n    \"id7\":\"o#a\"\n}");
  // A key that cannot name a folder is refused before the options or the record change.
  EXPECT_FALSE(manager->adoptAppKey("o#.."));
  // The refused key has ".." after its separator, which as a folder name would mean the folder
  // above.
  EXPECT_EQ(configs->appKey, "o#a");
  EXPECT_EQ(readWholeFile(workFile(APPID_APPKEY_FILE)), "{\n    \"id7\":\"o#a\"\n}");
}

TEST_F(ConfigOptionsTest, AnAppKeyArrivingWithoutAnAppIdLeavesTheDownloadFolderAsItIs) {
  auto configs = makeOptions("");
  // The path has no folder named after an app id, so there is nothing to swap for the key, unlike
  // a start with a known id.
  configs->downloadPath = work.file("files/appdata");
  makeManager(configs);
  EXPECT_TRUE(manager->adoptAppKey("o#a"));
  EXPECT_EQ(configs->downloadPath, work.file("files/appdata"));
  EXPECT_EQ(manager->getPathUtil()->downloadPath(), work.file("files/appdata"));
}

TEST_F(ConfigOptionsTest, ClearingTheLoginEmptiesItAndZeroesTheTokenTime) {
  makeManager(makeOptions());
  manager->loginInfo().loginUser() = "u";
  manager->loginInfo().loginPassword() = "p";
  // The time is set to 5 so that its return to 0 can be seen.
  XQConfigManagerPeer::setToken(*manager, "tok", 5);
  manager->clearLoginInfo();
  EXPECT_EQ(manager->userName(), "");
  EXPECT_EQ(manager->loginInfo().loginPassword(), "");
  EXPECT_EQ(manager->loginInfo().loginToken(), "");
  EXPECT_EQ(XQConfigManagerPeer::tokenTime(*manager), 0);
}

TEST_F(ConfigOptionsTest, ReporterReadsTheOptionsItStampsOnRecords) {
  auto configs = makeOptions();
  configs->osType = XQChatConfigs::OS_CUSTOM;
  configs->osVersion = "v";
  configs->deviceUuid = "install";
  configs->deviceDid = "did";
  configs->serviceId = "service";
  makeManager(configs);
  // Every text differs from the others, so two swapped fields would show. Two of them change name
  // on the way: deviceUuid is reported as installId and deviceDid as deviceId.
  const auto stamped = manager->reportChatConfigs();
  EXPECT_EQ(stamped.appKey, "org#app");
  // The plain number is compared because it is what ends up in the record, so renumbering the
  // enumerators would break this check.
  EXPECT_EQ(stamped.osType, 5);
  EXPECT_EQ(stamped.osVersion, "v");
  EXPECT_EQ(stamped.installId, "install");
  EXPECT_EQ(stamped.deviceId, "did");
  EXPECT_EQ(stamped.serviceId, "service");
}

TEST(XQConfigManagerTest, BeforeInitThereIsNoServerConfigurationToAsk) {
  // No init is called and all three arguments are null, so each question must be answered without
  // a server configuration: an empty pointer, no channel or an empty URL.
  XQConfigManager manager(nullptr, nullptr, nullptr);
  EXPECT_FALSE(manager.getDnsManager());
  EXPECT_FALSE(manager.getUrlChannel("h").has_value());
  EXPECT_EQ(manager.restBaseUrl(true, false), "");
  EXPECT_EQ(manager.monitorBaseUrl(), "");
  EXPECT_EQ(manager.sdkVersion(), "1.0.0.1");
  EXPECT_TRUE(manager.lastLoginOnOtherDevice);
}

// ---- Base URLs -----------------------------------------------------------------------------------

constexpr char kRestConfig[] = R"({
  "plexo-im": {"hosts": [{"ip": "10.0.0.1", "port": "443"}]},
  "rest": {"hosts": [
    {"domain": "a.example", "protocol": "https", "port": "8443", "priority": "1", "channel": "main"},
    {"domain": "b.example", "protocol": "http", "priority": "2"}]},
  "mserver-im": {"hosts": [{"domain": "m.example", "protocol": "https"}]}
})";

// The backup flag picks the host with priority 2 in place of the one with priority 1.
struct UrlCase {
  const char* appKey;
  bool withAppKey;
  bool backup;
  const char* url;
};

class RestBaseUrlTest : public ConfigTest, public ::testing::WithParamInterface<UrlCase> {};

TEST_P(RestBaseUrlTest, IsTheChosenHostFollowedByTheAppKeyPath) {
  makeManager(makeOptions(GetParam().appKey));
  applyConfig(kRestConfig);
  EXPECT_EQ(manager->restBaseUrl(GetParam().withAppKey, GetParam().backup), GetParam().url);
}

// The key "org#app" is split at its separator into /org/app, while "plainkey" has none and stays
// one folder. The port appears only where the configuration gives one: a.example gets :8443 and
// b.example gets nothing.
INSTANTIATE_TEST_SUITE_P(
    Urls, RestBaseUrlTest,
    ::testing::Values(UrlCase{"org#app", true, false, "https://a.example:8443/org/app"},
                      UrlCase{"org#app", false, false, "https://a.example:8443"},
                      UrlCase{"org#app", true, true, "http://b.example/org/app"},
                      UrlCase{"plainkey", true, false, "https://a.example:8443/plainkey"}));

TEST_F(ConfigOptionsTest, DisabledServiceGivesNoRestOrMonitorUrlButStillAnHttpsOne) {
  makeManager(makeOptions());
  applyConfig(kRestConfig);
  // Both URLs are checked before the service is disabled, so the empty answers afterwards come
  // from that change and not from a missing host.
  EXPECT_EQ(manager->monitorBaseUrl(), "https://m.example");
  EXPECT_EQ(manager->restBackupUrl(false), "http://b.example");
  dns().setServingConfig({2, 180, 180});
  EXPECT_EQ(manager->restBaseUrl(true, false), "");
  EXPECT_EQ(manager->monitorBaseUrl(), "");
  EXPECT_EQ(manager->getHttpsRestBaseUrl(true, false), "https://a.example:8443/org/app");
}

TEST_F(ConfigOptionsTest, NoHttpsRestHostGivesNoHttpsUrl) {
  makeManager(makeOptions());
  applyConfig(R"({"plexo-im": {}, "rest": {"hosts": [{"domain": "a.example", "protocol": "http", "priority": "1"}]}})");
  // The only host speaks http. A caller asking for https gets an empty text and not a downgraded
  // URL, while the ordinary call still uses that host.
  EXPECT_EQ(manager->getHttpsRestBaseUrl(true, false), "");
  EXPECT_EQ(manager->restBaseUrl(true, false), "http://a.example/org/app");
}

TEST_F(ConfigOptionsTest, MonitorHostWithoutAddressGivesNoUrl) {
  makeManager(makeOptions());
  applyConfig(R"({"plexo-im": {"hosts": []}, "mserver-im": {"hosts": [{"protocol": "https"}]}})");
  EXPECT_EQ(manager->monitorBaseUrl(), "");
}

TEST_F(ConfigOptionsTest, ChannelsAndUploadInPartsComeFromTheServerConfiguration) {
  makeManager(makeOptions());
  applyConfig(kRestConfig);
  // The host is looked up together with its port. Without the port nothing matches and the answer
  // is an empty text, which differs from the missing value given before there is any server
  // configuration.
  EXPECT_EQ(manager->getUrlChannel("a.example:8443"), std::optional<std::string>("main"));
  EXPECT_EQ(manager->getUrlChannel("a.example"), std::optional<std::string>(""));
  EXPECT_TRUE(manager->getEnableUploadInParts());
  // Upload in parts needs both sides to agree: the option alone can turn it off, and so can the
  // server, whose switch arrives as the text "false". A server configuration that does not mention
  // it leaves it on.
  options->enableUploadInParts = false;
  EXPECT_FALSE(manager->getEnableUploadInParts());
  options->enableUploadInParts = true;
  applyConfig(R"({"plexo-im": {"hosts": []}, "uploadinparts_enable": "false"})");
  EXPECT_FALSE(manager->getEnableUploadInParts());
}

// The message reader asks the configuration manager who is logged in, where a conversation's
// attachments go and whether replaced contents are used.
TEST_F(ConfigStoreTest, ServesTheMessageReader) {
  makeManager(makeOptions());
  manager->loginInfo().loginUser() = "bob";
  const std::string text =
      R"({"id":"42","to":"bob","timestamp":7,"payload":{"from":"alice","to":"bob","type":"chat",)"
      R"("bodies":[{"type":"file","url":"https://h/f/abc","filename":"notes.txt","file_length":3}],)"
      R"("meta":{"callback_replace":1}}})";

  auto message = XQMessageEncoder::decodeMessageFromJson(text, manager);
  ASSERT_TRUE(message);
  // With bob logged in, a message from alice to bob is a received one, and the conversation is
  // named after the other side.
  EXPECT_EQ(message->conversationId(), "alice");
  EXPECT_EQ(message->msgDirection(), XQMessage::RECEIVE);
  EXPECT_FALSE(message->isContentReplaced());
  auto body = std::dynamic_pointer_cast<XQFileMessageBody>(message->bodies().at(0));
  ASSERT_TRUE(body);
  const std::string folder = manager->getPathUtil()->userAttachmentsPathForConversation("bob", "alice");
  // The file's name is built from two parts: "abc", the end of the URL, and ".txt", the extension
  // of the name sent with it.
  EXPECT_EQ(body->localPath(), folder + "/abc.txt");
  // Searching backwards from position 0 can only match at the start, so this checks that the
  // attachments lie below the work folder.
  EXPECT_EQ(folder.rfind(work.path().string(), 0), 0u) << folder;

  // The message carried its replace mark the first time too, but the mark counts only once this
  // option is on. Logging in as alice turns the same text into a sent message.
  options->useReplacedMessageContents = true;
  manager->loginInfo().loginUser() = "alice";
  message = XQMessageEncoder::decodeMessageFromJson(text, manager);
  ASSERT_TRUE(message);
  EXPECT_TRUE(message->isContentReplaced());
  EXPECT_EQ(message->msgDirection(), XQMessage::SEND);
}

}  // namespace
}  // namespace tenvik::test

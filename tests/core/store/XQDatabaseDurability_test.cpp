// What the store reports when the disk or the file lets it down: a write that did not reach the
// disk says so and leaves nothing live behind, a damaged page stops a page or a prune with an
// error, an encrypted database that cannot be read is kept aside without falling back to plain
// text, and a killed process loses no message whose insert had succeeded.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

#include "foundation/XQEncryptCalculateUtil.h"
#include "foundation/XQStringUtil.h"
#include "src/store/XQConversationManager.h"
#include "src/store/XQDamageMark.h"
#include "src/store/XQDatabaseConstants.h"
#include "src/store/Statement.h"
#include "tests/core/store/FailingVfs.h"
#include "tests/core/store/StoreTestSupport.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/TempDir.h"

namespace tenvik::test {
namespace {

namespace fs = std::filesystem;

XQDatabase::MessageList batchOf(int first, int count, const std::string& conversation = "bob") {
  XQDatabase::MessageList batch;
  for (int i = first; i < first + count; ++i) {
    batch.push_back(textMessage("m" + std::to_string(i), conversation, 1000 + i, std::string(200, 'x')));
  }
  return batch;
}

// A store whose connections go through a disk that can be made to fill up. The store is closed
// before the disk goes away, and statistics stay off so no background open races the end.
class DurabilityTest : public StoreTest {
 protected:
  DurabilityTest() { options->enableStatistics = false; }
  ~DurabilityTest() override {
    if (store) store->setConfigManager(nullptr);
    store.reset();
  }

  // A fresh store object over the same work folder, as after a restart.
  void restart() {
    store->setConfigManager(nullptr);
    store = std::make_shared<XQDatabase>(pathUtil);
    store->setConfigManager(configManager);
  }

  // The names in the database folder ending in |suffix|.
  std::vector<std::string> filesEndingIn(const std::string& folder, const std::string& suffix) {
    std::vector<std::string> names;
    if (!fs::exists(work + folder)) return names;
    for (const auto& entry : fs::directory_iterator(work + folder)) {
      const std::string name = entry.path().filename().string();
      if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        names.push_back(name);
      }
    }
    return names;
  }

  std::string encryptPath() { return XQDatabasePeer::encryptDBPath(*store, kUser); }
  std::string keyDBPath() { return XQDatabasePeer::passwordDBPath(*store, kUser); }
  std::string plainPath() { return XQDatabasePeer::plainDBPath(*store, kUser); }

  // Stores |count| one-to-one conversations "c0", "c1", ... whose rows hold 100 bytes each.
  bool storeConversations(int count) {
    std::vector<std::shared_ptr<XQConversation>> conversations;
    for (int i = 0; i < count; ++i) {
      conversations.push_back(std::make_shared<XQConversation>("c" + std::to_string(i), XQConversation::CHAT, store,
                                                               std::string(100, 'e')));
    }
    return store->insertConversations(conversations);
  }

  // Overwrites the file at |path| with garbage from its middle on: |length| bytes, or (0) to its end.
  static void overwriteFromTheMiddle(const std::string& path, uintmax_t length = 0) {
    const auto size = fs::file_size(path);
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(size / 2));
    const std::string garbage(length != 0 ? length : size - size / 2, '\x5a');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }

  // The page size of the plain database at |path| and the offset of the page on which its table
  // or index |name| starts; zeros when they cannot be read.
  static std::pair<long long, long long> rootPageOf(const std::string& path, const std::string& name) {
    Connection connection;
    if (!connection.open(path)) return {0, 0};
    const long long page =
        std::atoll(scalar(connection, "SELECT rootpage FROM sqlite_master WHERE name = ?", {name}).c_str());
    const long long pageSize = std::atoll(scalar(connection, "PRAGMA page_size").c_str());
    return {pageSize, page > 1 ? (page - 1) * pageSize : 0};
  }

  // Overwrites with garbage the page of the plain database at |path| on which the table or index
  // |name| starts.
  static void overwriteRootPageOf(const std::string& path, const std::string& name) {
    const auto [pageSize, offset] = rootPageOf(path, name);
    ASSERT_GT(offset, 0) << name;
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(offset));
    const std::string garbage(static_cast<size_t>(pageSize), '\x55');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }

  // The next open finds the file marked damaged: it is set aside and reported, and the new, empty
  // database takes |refused|, the batch the damaged one refused.
  void expectSetAsideAndTaken(const XQDatabase::MessageList& refused) {
    EXPECT_FALSE(store->openEncrypt(kUser, kUuid));
    const XQDatabase::OpenReport report = store->lastOpenReport();
    EXPECT_TRUE(report.failed);
    EXPECT_FALSE(report.transient);
    EXPECT_EQ(report.setAsidePaths.size(), 1u);
    EXPECT_EQ(filesEndingIn("/tenvikDB", ".db.damaged").size(), 1u);
    EXPECT_EQ(store->getMessagesCount(), 0);
    EXPECT_TRUE(store->insertMessages(refused, false));
    EXPECT_EQ(store->getMessagesCount(), static_cast<int>(refused.size()));
  }

  // An encrypted store of 300 messages whose latest rows are overwritten with garbage, in pages
  // the open does not read: the next write meets them. Nothing is left open.
  void damageTheLatestRows() {
    store->setDBStrategy(kUser, XQDatabase::ENCRYPT);
    ASSERT_TRUE(store->openEncrypt(kUser, kUuid));
    ASSERT_TRUE(store->insertMessages(batchOf(0, 300), false));
    store->close();
    overwriteFromTheMiddle(encryptPath());
  }

  // A second store object over the same work folder, as another client or process has.
  std::shared_ptr<XQDatabase> anotherStore() {
    auto other = std::shared_ptr<XQDatabase>(new XQDatabase(pathUtil), [](XQDatabase* object) {
      object->setConfigManager(nullptr);
      delete object;
    });
    other->setConfigManager(configManager);
    return other;
  }

  // Whether the file at |path| starts like a plain SQLite database.
  static bool isPlainSqlite(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    char header[16] = {};
    in.read(header, sizeof(header));
    return std::string(header, 15) == "SQLite format 3";
  }

  FailingVfs disk;
};

// A full disk: batches that could not be committed report failure, leave no live message behind
// (so they are stored again once there is room), and every batch reported stored is on disk.
TEST_F(DurabilityTest, FullDiskBatchReportsFailureAndLosesNothingReportedStored) {
  ASSERT_TRUE(store->openEncrypt(kUser, kUuid));
  disk.failAfter(256 * 1024);
  std::vector<std::string> stored;
  std::vector<XQDatabase::MessageList> refused;
  for (int batch = 0; batch < 40; ++batch) {
    XQDatabase::MessageList messages = batchOf(batch * 100, 100);
    if (store->insertMessages(messages, true)) {
      for (const auto& message : messages) stored.push_back(message->msgId());
    } else {
      refused.push_back(std::move(messages));
    }
  }
  ASSERT_FALSE(refused.empty());
  ASSERT_FALSE(stored.empty());
  for (const auto& messages : refused) {
    for (const auto& message : messages) {
      ASSERT_FALSE(store->isMessageAlreadyExist(message->msgId(), false)) << message->msgId();
    }
  }
  disk.heal();
  ASSERT_TRUE(store->insertMessages(refused.front(), true));
  for (const auto& message : refused.front()) stored.push_back(message->msgId());

  store->close();
  restart();
  ASSERT_TRUE(store->openEncrypt(kUser, kUuid));
  for (const std::string& id : stored) ASSERT_NE(store->loadMessage(id, false), nullptr) << id;
  EXPECT_EQ(store->getMessagesCount(), static_cast<int>(stored.size()));
}

TEST_F(DurabilityTest, FullDiskSingleInsertReportsFailure) {
  ASSERT_TRUE(store->openEncrypt(kUser, kUuid));
  disk.failAfter(0);
  const auto message = textMessage("lone", "bob", 1000, std::string(5000, 'y'));
  EXPECT_FALSE(store->insertMessage(message, true));
  EXPECT_FALSE(store->isMessageAlreadyExist("lone", false));
  disk.heal();
  EXPECT_TRUE(store->insertMessage(message, true));
  EXPECT_TRUE(store->isMessageAlreadyExist("lone", false));
}

// On a disk with room for the messages but not for them and a full log beside them, the log is
// folded back before it takes the room the messages need: every message that fits is stored, and
// the folded log gives its room back.
TEST_F(DurabilityTest, ASmallDiskStoresEveryMessageThatFitsBesideTheLog) {
  constexpr int kMessages = 700;
  xqtest::SmallDisk small(6 << 20);
  if (!small.mounted()) GTEST_SKIP() << "no tmpfs could be mounted: " << small.error();
  store->updatePath(std::make_shared<XQPathUtil>(small.path(), "", ""));
  ASSERT_TRUE(store->openEncrypt(kUser, kUuid));
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_TRUE(store->insertMessage(textMessage("m" + std::to_string(i), "bob", 1000 + i, std::string(2000, 'x')), false))
        << "message " << i << " of " << kMessages << "; database " << fs::file_size(encryptPath()) << " bytes, log "
        << fs::file_size(encryptPath() + "-wal") << " bytes";
  }
  EXPECT_EQ(store->getMessagesCount(), kMessages);
  EXPECT_LT(fs::file_size(encryptPath() + "-wal"), uintmax_t{1} << 20);
}

// Pages in the middle of the file overwritten: paging stops with an error, not as if the
// conversation had ended.
TEST_F(DurabilityTest, DamagedPageMakesPagingReportAnError) {
  openPlain();
  ASSERT_TRUE(store->insertMessages(batchOf(0, 301), false));
  store->close();
  restart();
  overwriteFromTheMiddle(plainPath(), 16 * 4096);
  openPlain();
  std::string before;
  size_t seen = 0;
  int error = 0;
  for (int page = 0; page < 40 && error == 0; ++page) {
    const auto messages = store->loadMoreConversationMessages("bob", before, 20, XQConversation::UP, false);
    error = XQDatabase::lastQueryError();
    if (messages.empty()) break;
    seen += messages.size();
    before = messages.front()->msgId();
  }
  EXPECT_LT(seen, 301u);
  EXPECT_NE(error, 0);
}

// A write refused with a plain error marks the file only when the file fails its own check: a
// sound file refusing it (here a trigger's arithmetic error) is kept; a file whose free pages fail
// the cipher's check, which the write meets when it takes a new page and which SQLite reports as a
// plain error, is set aside at the next open, and the new database takes what was refused.
TEST_F(DurabilityTest, AWriteRefusedWithAPlainErrorMarksTheFileOnlyWhenItFailsItsCheck) {
  store->setDBStrategy(kUser, XQDatabase::ENCRYPT);
  ASSERT_TRUE(store->openEncrypt(kUser, kUuid));
  ASSERT_TRUE(store->insertMessages(batchOf(0, 300), false));
  ASSERT_EQ(exec(std::string("CREATE TRIGGER refused BEFORE INSERT ON ") + MSG_TABLE_NAME +
                 " BEGIN SELECT abs(-9223372036854775807 - 1); END"),
            SQLITE_DONE);
  ASSERT_FALSE(store->insertMessages(batchOf(300, 10), false));
  EXPECT_EQ(StatementCache::lastFailure() & 0xff, SQLITE_ERROR);
  ASSERT_EQ(exec("DROP TRIGGER refused"), SQLITE_DONE);
  store->close();
  ASSERT_TRUE(store->openEncrypt(kUser, kUuid));
  EXPECT_FALSE(store->lastOpenReport().failed);
  EXPECT_TRUE(store->lastOpenReport().setAsidePaths.empty());

  // Pages at the file's end that a dropped table left free.
  store->close();
  const uintmax_t used = fs::file_size(encryptPath());
  ASSERT_TRUE(store->openEncrypt(kUser, kUuid));
  ASSERT_EQ(exec("CREATE TABLE filler (bytes BLOB)"), SQLITE_DONE);
  for (int i = 0; i < 16; ++i) ASSERT_EQ(exec("INSERT INTO filler VALUES (zeroblob(16384))"), SQLITE_DONE);
  ASSERT_EQ(exec("DROP TABLE filler"), SQLITE_DONE);
  store->close();
  const uintmax_t size = fs::file_size(encryptPath());
  ASSERT_GT(size, used);
  {
    std::fstream file(encryptPath(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(used));
    const std::string garbage(size - used, '\x5a');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  ASSERT_TRUE(store->openEncrypt(kUser, kUuid));
  EXPECT_TRUE(store->lastOpenReport().setAsidePaths.empty());
  const XQDatabase::MessageList refused = batchOf(1000, 20);
  ASSERT_FALSE(store->insertMessages(refused, false));
  store->close();
  expectSetAsideAndTaken(refused);
}

// A check that cannot even be started for a cause other than damage (here the statement is not
// authorized) keeps a sound file: the write refused with a plain error marks nothing.
TEST_F(DurabilityTest, ACheckThatCannotStartKeepsASoundFile) {
  store->setDBStrategy(kUser, XQDatabase::ENCRYPT);
  ASSERT_TRUE(store->openEncrypt(kUser, kUuid));
  ASSERT_TRUE(store->insertMessages(batchOf(0, 10), false));
  ASSERT_EQ(exec(std::string("CREATE TRIGGER refused BEFORE INSERT ON ") + MSG_TABLE_NAME +
                 " BEGIN SELECT abs(-9223372036854775807 - 1); END"),
            SQLITE_DONE);
  ASSERT_FALSE(store->insertMessages(batchOf(100, 5), false));
  // The write's own statements are prepared already; only the check's pragma is refused.
  const auto noPragmas = [](void*, int action, const char*, const char*, const char*, const char*) {
    return action == SQLITE_PRAGMA ? SQLITE_DENY : SQLITE_OK;
  };
  sqlite3_set_authorizer(db().handle(), noPragmas, nullptr);
  ASSERT_FALSE(store->insertMessages(batchOf(200, 5), false));
  EXPECT_EQ(StatementCache::lastFailure() & 0xff, SQLITE_AUTH);
  sqlite3_set_authorizer(db().handle(), nullptr, nullptr);
  ASSERT_EQ(exec("DROP TRIGGER refused"), SQLITE_DONE);
  store->close();

  ASSERT_TRUE(store->openEncrypt(kUser, kUuid));
  EXPECT_FALSE(store->lastOpenReport().failed);
  EXPECT_TRUE(store->lastOpenReport().setAsidePaths.empty());
  EXPECT_EQ(store->getMessagesCount(), 10);
}

// A file damaged in pages the open does not read: the write that meets them is refused, and the
// next open keeps the file aside as an unreadable one and reports it; the new database takes what
// was refused. A write refused for want of room is no damage: the file stays.
TEST_F(DurabilityTest, AFileAWriteFindsDamagedIsSetAsideAtTheNextOpen) {
  store->setDBStrategy(kUser, XQDatabase::ENCRYPT);
  ASSERT_TRUE(store->openEncrypt(kUser, kUuid));
  ASSERT_TRUE(store->insertMessages(batchOf(0, 300), false));
  disk.failAfter(0);
  ASSERT_FALSE(store->insertMessages(batchOf(300, 10), false));
  disk.heal();
  store->close();
  ASSERT_TRUE(store->openEncrypt(kUser, kUuid));
  EXPECT_TRUE(store->lastOpenReport().setAsidePaths.empty());
  store->close();
  overwriteFromTheMiddle(encryptPath());  // where the latest rows lie
  ASSERT_TRUE(store->openEncrypt(kUser, kUuid));
  EXPECT_TRUE(store->lastOpenReport().setAsidePaths.empty());
  const XQDatabase::MessageList refused = batchOf(1000, 20);
  ASSERT_FALSE(store->insertMessages(refused, false));
  store->close();
  expectSetAsideAndTaken(refused);
}

// A file a write found damaged that is gone before the next open takes its mark with it: the
// new database made in its place is kept at the open after.
TEST_F(DurabilityTest, TheDamageMarkOfAFileThatIsGoneSparesTheNewOne) {
  store->setDBStrategy(kUser, XQDatabase::ENCRYPT);
  ASSERT_TRUE(store->openEncrypt(kUser, kUuid));
  ASSERT_TRUE(store->insertMessages(batchOf(0, 300), false));
  store->close();
  overwriteFromTheMiddle(encryptPath());
  ASSERT_TRUE(store->openEncrypt(kUser, kUuid));
  ASSERT_FALSE(store->insertMessages(batchOf(1000, 20), false));
  store->close();
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(encryptPath() + suffix);

  EXPECT_FALSE(store->openEncrypt(kUser, kUuid));
  EXPECT_EQ(store->lastOpenReport().missingPaths.size(), 1u);
  const XQDatabase::MessageList later = batchOf(2000, 5);
  ASSERT_TRUE(store->insertMessages(later, false));
  store->close();
  EXPECT_TRUE(store->openEncrypt(kUser, kUuid));
  EXPECT_FALSE(store->lastOpenReport().failed);
  EXPECT_TRUE(store->lastOpenReport().setAsidePaths.empty());
  EXPECT_EQ(store->getMessagesCount(), static_cast<int>(later.size()));
}

constexpr char kDamageChildFolder[] = "XQ_STORE_DAMAGE_CHILD_FOLDER";

// Run only as the child of the test below, as one launch of an app that logs in once: opens the
// store and writes a batch; exits 0 when the batch was refused.
TEST(StoreDamageChild, WritesOneBatch) {
  const char* folder = std::getenv(kDamageChildFolder);
  if (folder == nullptr) GTEST_SKIP() << "runs as the child of the damage mark test";
  auto options = std::make_shared<XQChatConfigs>(folder, folder, "org#app", "", 0);
  options->enableStatistics = false;
  auto paths = std::make_shared<XQPathUtil>(folder, "", "");
  auto configManager = std::make_shared<XQConfigManager>(nullptr, paths, nullptr);
  configManager->updateChatConfigs(options);
  configManager->loginInfo().loginUser() = StoreTest::kUser;
  auto store = std::make_shared<XQDatabase>(paths);
  store->setConfigManager(configManager);
  if (!store->openEncrypt(StoreTest::kUser, StoreTest::kUuid)) std::_Exit(3);
  const bool stored = store->insertMessages(batchOf(1000, 20), false);
  store->close();
  std::_Exit(stored ? 4 : 0);
}

// A write that found the file damaged in one process has the next process's open set the file
// aside, as an app that logs in once per launch meets it: the new database takes the batch.
TEST_F(DurabilityTest, AFileAWriteFoundDamagedIsSetAsideByTheNextProcess) {
  damageTheLatestRows();
  const std::string folderVariable = std::string(kDamageChildFolder) + "=" + work;
  char filter[] = "--gtest_filter=StoreDamageChild.WritesOneBatch";
  char program[] = "/proc/self/exe";
  char* const argv[] = {program, filter, nullptr};
  char* const envp[] = {const_cast<char*>(folderVariable.c_str()), nullptr};
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    execve(program, argv, envp);
    _exit(5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 0) << "3: no open, 4: the batch was stored, 5: no exec";

  restart();
  expectSetAsideAndTaken(batchOf(1000, 20));
}

// A store object that still holds the damaged file after another one set it aside and made a
// new file at its name marks nothing on the new file, and a mark left by a kill between a
// set-aside and the mark's removal names the old file only: no later open, by either object or a
// new one, sets the new file aside.
TEST_F(DurabilityTest, AMarkNeverFallsOnTheFileMadeInTheDamagedOnesPlace) {
  damageTheLatestRows();
  ASSERT_TRUE(store->openEncrypt(kUser, kUuid));
  const std::shared_ptr<XQDatabase> other = anotherStore();
  ASSERT_TRUE(other->openEncrypt(kUser, kUuid));
  ASSERT_FALSE(other->insertMessages(batchOf(1000, 20), false));
  const std::string mark = xqtest::readFile(XQDamageMark::markPath(encryptPath()));
  EXPECT_FALSE(mark.empty());
  EXPECT_EQ(fs::status(XQDamageMark::markPath(encryptPath())).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  other->close();
  EXPECT_FALSE(other->openEncrypt(kUser, kUuid));
  ASSERT_EQ(other->lastOpenReport().setAsidePaths.size(), 1u);
  const XQDatabase::MessageList later = batchOf(2000, 5);
  ASSERT_TRUE(other->insertMessages(later, false));
  if (!mark.empty()) {
    std::ofstream left(XQDamageMark::markPath(encryptPath()), std::ios::binary | std::ios::trunc);
    left << mark;
  }
  // Still on the file that was set aside.
  EXPECT_FALSE(store->insertMessages(batchOf(3000, 20), false));
  store->close();
  other->close();

  for (const std::shared_ptr<XQDatabase>& opener : {store, other, anotherStore()}) {
    EXPECT_TRUE(opener->openEncrypt(kUser, kUuid));
    EXPECT_FALSE(opener->lastOpenReport().failed);
    EXPECT_TRUE(opener->lastOpenReport().setAsidePaths.empty());
    EXPECT_EQ(opener->getMessagesCount(), static_cast<int>(later.size()));
    opener->close();
  }
  EXPECT_EQ(filesEndingIn("/tenvikDB", ".db.damaged").size(), 1u);
}

// A store object that marked the damaged file while it stood at its name keeps that mark past its
// close; when another store object has set the file aside and filled a new one meanwhile, the
// mark names the old file only and the first object's next open keeps the new one.
TEST_F(DurabilityTest, AStoreObjectsOwnMarkSparesTheFileAnotherMadeInItsPlace) {
  damageTheLatestRows();
  ASSERT_TRUE(store->openEncrypt(kUser, kUuid));
  ASSERT_FALSE(store->insertMessages(batchOf(1000, 20), false));
  store->close();
  const std::shared_ptr<XQDatabase> other = anotherStore();
  EXPECT_FALSE(other->openEncrypt(kUser, kUuid));
  ASSERT_EQ(other->lastOpenReport().setAsidePaths.size(), 1u);
  const XQDatabase::MessageList later = batchOf(2000, 5);
  ASSERT_TRUE(other->insertMessages(later, false));
  other->close();

  EXPECT_TRUE(store->openEncrypt(kUser, kUuid));
  EXPECT_FALSE(store->lastOpenReport().failed);
  EXPECT_TRUE(store->lastOpenReport().setAsidePaths.empty());
  EXPECT_EQ(store->getMessagesCount(), static_cast<int>(later.size()));
  EXPECT_EQ(filesEndingIn("/tenvikDB", ".db.damaged").size(), 1u);
}

// Whatever stands at the mark's name beside a sound file and does not name it (a mark cut short,
// garbled, naming another file or one born at another time under the same inode, a pipe, a link,
// a folder) leaves the file in place, does not hold the open up, and is dropped where it can be.
TEST_F(DurabilityTest, AMarkThatDoesNotNameTheFileHereIsDropped) {
  store->setDBStrategy(kUser, XQDatabase::ENCRYPT);
  ASSERT_TRUE(store->openEncrypt(kUser, kUuid));
  ASSERT_TRUE(store->insertMessages(batchOf(0, 10), false));
  store->close();
  const std::optional<XQDamageMark::Identity> here = XQDamageMark::identityAt(encryptPath());
  ASSERT_TRUE(here);
  XQDamageMark::Identity otherInode = *here;
  ++otherInode.inode;
  XQDamageMark::Identity bornLater = *here;
  bornLater.born = true;
  bornLater.bornSeconds += 1;
  const std::string whole = XQDamageMark::text(*here);
  enum class Kind { kFile, kPipe, kLink, kFolder };
  const struct {
    const char* name;
    Kind kind;
    std::string text;
  } cases[] = {
      {"empty", Kind::kFile, ""},
      {"cut short", Kind::kFile, whole.substr(0, whole.size() - 1)},
      {"two marks run together", Kind::kFile, whole + whole},
      {"garbage", Kind::kFile, std::string(4096, '\x5a')},
      {"another inode", Kind::kFile, XQDamageMark::text(otherInode)},
      {"another birth time", Kind::kFile, XQDamageMark::text(bornLater)},
      {"a pipe", Kind::kPipe, ""},
      {"a link to a mark naming the file", Kind::kLink, whole},
      {"a folder", Kind::kFolder, ""},
  };
  const std::string mark = XQDamageMark::markPath(encryptPath());
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    fs::remove_all(mark);
    switch (entry.kind) {
      case Kind::kFile: {
        std::ofstream out(mark, std::ios::binary | std::ios::trunc);
        out << entry.text;
        break;
      }
      case Kind::kPipe:
        ASSERT_EQ(mkfifo(mark.c_str(), 0600), 0);
        break;
      case Kind::kLink: {
        std::ofstream(work + "/elsewhere", std::ios::binary | std::ios::trunc) << entry.text;
        fs::create_symlink(work + "/elsewhere", mark);
        break;
      }
      case Kind::kFolder:
        fs::create_directory(mark);
        break;
    }
    EXPECT_TRUE(store->openEncrypt(kUser, kUuid));
    EXPECT_FALSE(store->lastOpenReport().failed);
    EXPECT_TRUE(store->lastOpenReport().setAsidePaths.empty());
    EXPECT_EQ(store->getMessagesCount(), 10);
    store->close();
    if (entry.kind != Kind::kFolder) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(mark)));
    }
  }
  fs::remove_all(mark);
  EXPECT_TRUE(filesEndingIn("/tenvikDB", ".db.damaged").empty());
}

// A mark that cannot be kept beside the file (here a folder stands at its name; a full disk does
// the same) keeps the mark of this store object: its next open still sets the file aside, and
// the new file is kept at the open after.
TEST_F(DurabilityTest, AMarkThatCannotBeKeptStillSetsTheFileAsideInThisProcess) {
  damageTheLatestRows();
  fs::create_directory(XQDamageMark::markPath(encryptPath()));
  ASSERT_TRUE(store->openEncrypt(kUser, kUuid));
  const XQDatabase::MessageList refused = batchOf(1000, 20);
  ASSERT_FALSE(store->insertMessages(refused, false));
  store->close();
  expectSetAsideAndTaken(refused);
  store->close();
  EXPECT_TRUE(store->openEncrypt(kUser, kUuid));
  EXPECT_TRUE(store->lastOpenReport().setAsidePaths.empty());
  EXPECT_EQ(store->getMessagesCount(), static_cast<int>(refused.size()));
}

// The pages past the file's first read as damaged when the prune counts the messages: the prune
// fails and removes nothing (a count that could not be read is not taken as nothing to remove).
TEST_F(DurabilityTest, UnreadableCountFailsPruning) {
  openPlain();
  ASSERT_TRUE(store->insertMessages(batchOf(0, 301), false));
  store->close();
  restart();
  openPlain();
  ASSERT_EQ(exec("PRAGMA shrink_memory"), SQLITE_DONE);
  disk.damageFrom(4096);
  ASSERT_EQ(store->getMessagesCount(), -1);
  EXPECT_FALSE(store->removeEarlierHistoryMessages(10));
  disk.heal();
  ASSERT_EQ(exec("PRAGMA shrink_memory"), SQLITE_DONE);
  EXPECT_EQ(store->getMessagesCount(), 301);
  EXPECT_TRUE(store->removeEarlierHistoryMessages(10));
  EXPECT_EQ(store->getMessagesCount(), 10);
}

// The pages past the file's first read as damaged while the conversations and the groups are
// loaded: neither list is told as whole, so their managers load them again; once the file reads
// well both come whole.
TEST_F(DurabilityTest, UnreadableConversationAndGroupListsAreNotTakenAsWhole) {
  options->loadEmptyConversations = true;  // the rows have no latest message
  openPlain();
  ASSERT_TRUE(storeConversations(600));
  const XQVector<std::string> members;
  for (int i = 0; i < 400; ++i) {
    ASSERT_TRUE(store->importGroup("g" + std::to_string(i), 0, "owner", std::string(100, 's'), "d", members, false, 200));
  }
  store->close();
  restart();
  openPlain();
  ASSERT_EQ(exec("PRAGMA shrink_memory"), SQLITE_DONE);
  disk.damageFrom(4096);
  XQDatabase::ConversationMap conversationCache;
  bool loaded = true;
  XQDatabase::clearLastQueryError();
  store->loadAllConversationsFromDB(conversationCache, loaded, {}, nullptr);
  EXPECT_FALSE(loaded);
  EXPECT_NE(XQDatabase::lastQueryError(), 0);
  XQDatabase::GroupMap groupCache;
  bool ok = true;
  XQDatabase::clearLastQueryError();
  store->loadAllGroupsFromDB(groupCache, ok);
  EXPECT_FALSE(ok);
  EXPECT_NE(XQDatabase::lastQueryError(), 0);

  disk.heal();
  ASSERT_EQ(exec("PRAGMA shrink_memory"), SQLITE_DONE);
  EXPECT_EQ(store->loadAllConversationsFromDB(conversationCache, loaded, {}, nullptr).size(), 600u);
  EXPECT_TRUE(loaded);
  EXPECT_EQ(store->loadAllGroupsFromDB(groupCache, ok).size(), 400u);
  EXPECT_TRUE(ok);
}

TEST_F(DurabilityTest, CompletePagingReportsNoError) {
  openPlain();
  ASSERT_TRUE(store->insertMessages(batchOf(0, 45), false));
  std::string before;
  size_t seen = 0;
  while (true) {
    const auto messages = store->loadMoreConversationMessages("bob", before, 20, XQConversation::UP, false);
    EXPECT_EQ(XQDatabase::lastQueryError(), 0);
    if (messages.empty()) break;
    seen += messages.size();
    before = messages.front()->msgId();
  }
  EXPECT_EQ(seen, 45u);
}

// ---- Unreadable encrypted databases --------------------------------------------------------------

enum class Damage {
  TRUNCATED,
  TRUNCATED_BESIDE_ITS_LOG,
  FIRST_PAGE_OVERWRITTEN,
  KEY_DATABASE_OF_ANOTHER_INSTALL,
  KEY_DATABASE_GARBAGE,
  // The key database's first page reads, the page of its key does not.
  KEY_TABLE_PAGE_OVERWRITTEN,
  // A key database without a key (its store had failed) whose key index is damaged.
  KEY_INDEX_PAGE_OVERWRITTEN_WITHOUT_KEY
};

class UnreadableEncryptedTest : public DurabilityTest, public ::testing::WithParamInterface<Damage> {};

// Each kind of damage: the file is kept aside as ".damaged", the open reports the failure, and the
// user goes on with a new encrypted database; the strategy never becomes plain text.
TEST_P(UnreadableEncryptedTest, FileIsKeptAsideReportedAndTheUserStaysEncrypted) {
  store->setDBStrategy(kUser, XQDatabase::ENCRYPT);
  ASSERT_TRUE(store->openEncrypt(kUser, kUuid));
  ASSERT_TRUE(store->insertMessages(batchOf(0, 50), false));
  store->close();
  restart();
  switch (GetParam()) {
    case Damage::TRUNCATED:
      fs::resize_file(encryptPath(), 700);
      break;
    case Damage::TRUNCATED_BESIDE_ITS_LOG: {
      // The files as a crash leaves them, the last commits still in the log; then the database
      // file loses its second half. Its first pages still read, so only a check of its length
      // finds the loss at the open.
      ASSERT_TRUE(store->openEncrypt(kUser, kUuid));
      ASSERT_TRUE(store->insertMessages(batchOf(50, 5), false));
      const std::string file = encryptPath();
      fs::copy_file(file, file + ".crashed");
      fs::copy_file(file + "-wal", file + ".crashed-wal");
      store->close();
      restart();
      fs::rename(file + ".crashed", file);
      fs::rename(file + ".crashed-wal", file + "-wal");
      fs::resize_file(file, fs::file_size(file) / 2);
      break;
    }
    case Damage::FIRST_PAGE_OVERWRITTEN: {
      std::fstream file(encryptPath(), std::ios::in | std::ios::out | std::ios::binary);
      const std::string garbage(1024, '\x33');
      file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
      break;
    }
    case Damage::KEY_DATABASE_OF_ANOTHER_INSTALL: {
      // Another install's key database for the same user: its own key, wrapped under its UUID.
      xqtest::TempDir otherWork;
      auto otherPaths = std::make_shared<XQPathUtil>(otherWork.path().string(), "", "");
      XQDatabase other(otherPaths);
      other.setConfigManager(configManager);
      ASSERT_FALSE(other.getEncryptKey(kUser, "11111111-2222-3333-4444-555555555555").empty());
      const std::string otherKeyDB = XQDatabasePeer::passwordDBPath(other, kUser);
      other.setConfigManager(nullptr);
      fs::copy_file(otherKeyDB, keyDBPath(), fs::copy_options::overwrite_existing);
      break;
    }
    case Damage::KEY_DATABASE_GARBAGE: {
      std::ofstream garbage(keyDBPath(), std::ios::binary | std::ios::trunc);
      garbage << std::string(4096, 'k');
      break;
    }
    case Damage::KEY_TABLE_PAGE_OVERWRITTEN:
      overwriteRootPageOf(keyDBPath(), KEY_TABLE_NAME);
      break;
    case Damage::KEY_INDEX_PAGE_OVERWRITTEN_WITHOUT_KEY: {
      {
        Connection keyDatabase;
        ASSERT_TRUE(keyDatabase.open(keyDBPath()));
        ASSERT_EQ(keyDatabase.StepSql(std::string("DELETE FROM ") + KEY_TABLE_NAME), SQLITE_DONE);
      }
      overwriteRootPageOf(keyDBPath(), std::string("sqlite_autoindex_") + KEY_TABLE_NAME + "_1");
      break;
    }
  }
  EXPECT_FALSE(store->openEncrypt(kUser, kUuid));
  const XQDatabase::OpenReport report = store->lastOpenReport();
  EXPECT_TRUE(report.failed);
  EXPECT_FALSE(report.transient);
  EXPECT_NE(report.sqliteCode, 0);
  ASSERT_FALSE(report.setAsidePaths.empty());
  for (const std::string& path : report.setAsidePaths) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_EQ(filesEndingIn("/tenvikDB", ".db.damaged").size(), 1u);
  EXPECT_EQ(store->getDBStrategy(kUser).first, XQDatabase::ENCRYPT);
  EXPECT_FALSE(fs::exists(plainPath()));
  // A new, empty, encrypted database is open and takes messages.
  EXPECT_EQ(store->getMessagesCount(), 0);
  EXPECT_TRUE(store->insertMessage(textMessage("after", "bob", 5000), false));
  EXPECT_FALSE(isPlainSqlite(encryptPath()));
  // The next login opens that database as it is.
  store->close();
  restart();
  EXPECT_TRUE(store->openEncrypt(kUser, kUuid));
  EXPECT_NE(store->loadMessage("after", false), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Damages, UnreadableEncryptedTest,
                         ::testing::Values(Damage::TRUNCATED, Damage::TRUNCATED_BESIDE_ITS_LOG,
                                           Damage::FIRST_PAGE_OVERWRITTEN,
                                           Damage::KEY_DATABASE_OF_ANOTHER_INSTALL, Damage::KEY_DATABASE_GARBAGE,
                                           Damage::KEY_TABLE_PAGE_OVERWRITTEN,
                                           Damage::KEY_INDEX_PAGE_OVERWRITTEN_WITHOUT_KEY));

// A database set aside lies out of reach of every user's own file names: the user named like the
// set-aside file (without its ending) logs in as a new user, and the file stays, as it was, where
// its own user was told it is.
class SetAsideNameTest : public DurabilityTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SetAsideNameTest, NoOtherUsersLoginReachesTheFile) {
  const bool encrypted = GetParam();
  store->setDBStrategy(kUser, encrypted ? XQDatabase::ENCRYPT : XQDatabase::PLAINTEXT);
  ASSERT_TRUE(loginCheck());
  ASSERT_TRUE(store->insertMessages(batchOf(0, 5), false));
  store->close();
  restart();
  {
    std::fstream file(encrypted ? encryptPath() : plainPath(), std::ios::in | std::ios::out | std::ios::binary);
    const std::string garbage(1024, '\x33');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  loginCheck();
  const std::vector<std::string> aside = store->lastOpenReport().setAsidePaths;
  ASSERT_EQ(aside.size(), 1u);
  store->close();
  const std::string kept = xqtest::readFile(aside[0]);
  const std::string file = fs::path(aside[0]).filename().string();
  const std::string other = file.substr(0, file.find(".db"));
  ASSERT_TRUE(XQStringUtil::regexUsername(other)) << other;

  restart();
  store->setDBStrategy(other, encrypted ? XQDatabase::UNDECIDED : XQDatabase::PLAINTEXT);
  EXPECT_TRUE(loginCheck(other));
  EXPECT_FALSE(store->lastOpenReport().failed);
  EXPECT_TRUE(store->lastOpenReport().setAsidePaths.empty());
  EXPECT_EQ(store->getMessagesCount(), 0);
  store->close();
  EXPECT_TRUE(xqtest::readFile(aside[0]) == kept) << "the file set aside was changed or moved";
}

INSTANTIATE_TEST_SUITE_P(Roads, SetAsideNameTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Encrypted" : "Plain");
                         });

// A read of the key that fails once is no missing key: the login fails as passing, no new key is
// stored beside the user's, nothing is set aside, and the next login opens the history.
TEST_F(DurabilityTest, AKeyReadThatFailsOnceLeavesTheKeyAndTheHistory) {
  store->setDBStrategy(kUser, XQDatabase::ENCRYPT);
  ASSERT_TRUE(store->openEncrypt(kUser, kUuid));
  ASSERT_TRUE(store->insertMessages(batchOf(0, 50), false));
  store->close();
  restart();
  const long long keyPage = rootPageOf(keyDBPath(), KEY_TABLE_NAME).second;
  ASSERT_GT(keyPage, 0);
  disk.failOneReadOf(keyDBPath(), keyPage);
  EXPECT_FALSE(store->openEncrypt(kUser, kUuid));
  const XQDatabase::OpenReport report = store->lastOpenReport();
  EXPECT_TRUE(report.failed);
  EXPECT_TRUE(report.transient);
  EXPECT_TRUE(report.setAsidePaths.empty());
  EXPECT_TRUE(filesEndingIn("/tenvikDB", ".damaged").empty());
  EXPECT_TRUE(filesEndingIn("/tenvikDBPW", ".damaged").empty());
  store->close();
  restart();
  ASSERT_TRUE(store->openEncrypt(kUser, kUuid));
  EXPECT_EQ(store->getMessagesCount(), 50);
}

// Whichever single read of the key database the disk fails, the login fails as passing or opens:
// nothing is set aside and the next login opens the history, also for an install whose
// identifier changed since the key was stored (the saved one is the only way to the key).
TEST_F(DurabilityTest, NoSingleFailedReadOfTheKeyDatabaseSetsTheHistoryAside) {
  store->setDBStrategy(kUser, XQDatabase::ENCRYPT);
  ASSERT_TRUE(store->openEncrypt(kUser, kUuid));
  ASSERT_TRUE(store->insertMessages(batchOf(0, 50), false));
  store->close();
  for (const char* uuid : {kUuid, "0A1B2C3D-0000-4000-8000-000000000001"}) {
    for (long long read = 0;; ++read) {
      SCOPED_TRACE(std::string(uuid) + " read " + std::to_string(read));
      restart();
      disk.failReadNumber(keyDBPath(), read);
      const bool opened = store->openEncrypt(kUser, kUuid == std::string(uuid) ? kUuid : uuid);
      const bool failedNone = FailingVfs::readFailurePending();
      disk.heal();
      if (!opened) {
        EXPECT_TRUE(store->lastOpenReport().transient);
        EXPECT_TRUE(store->lastOpenReport().setAsidePaths.empty());
      }
      ASSERT_TRUE(filesEndingIn("/tenvikDB", ".damaged").empty());
      ASSERT_TRUE(filesEndingIn("/tenvikDBPW", ".damaged").empty());
      store->close();
      restart();
      ASSERT_TRUE(store->openEncrypt(kUser, uuid));
      ASSERT_EQ(store->getMessagesCount(), 50);
      store->close();
      if (failedNone) break;
    }
  }
}

// The strategy a login finds while the encrypted database holds the history and the plain file is
// gone: "migrate" left by a migration whose last save never reached the disk (no retry counted,
// or two), or none at all (the configuration lost).
struct LeftStrategyCase {
  const char* name;
  XQDatabase::FallbackStrategy strategy;
  int retries;
};
void PrintTo(const LeftStrategyCase& left, std::ostream* out) { *out << left.name; }

// The sanitizers' own checks need a free descriptor to read memory.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

class KeyReadAtLoginTest : public DurabilityTest, public ::testing::WithParamInterface<LeftStrategyCase> {
 protected:
  // 50 messages in the encrypted database, then a new store object.
  void makeHistory() {
    store->setDBStrategy(kUser, XQDatabase::ENCRYPT);
    ASSERT_TRUE(store->openEncrypt(kUser, kUuid));
    ASSERT_TRUE(store->insertMessages(batchOf(0, 50), false));
    store->close();
    restart();
  }
  void leaveStrategy() {
    configManager->setConfig(std::string(kUser) + "_db_strategy_key", static_cast<int>(GetParam().strategy), "");
    configManager->setConfig(std::string(kUser) + "_db_strategy_key_times", GetParam().retries, "");
  }
  // A login that met a key database it could not read: it opened the whole history, or failed
  // for now with nothing set aside; either way the next sound login opens the 50 messages.
  void expectHistoryKept(bool opened) {
    const XQDatabase::OpenReport report = store->lastOpenReport();
    if (opened) {
      EXPECT_EQ(store->getMessagesCount(), 50);
    } else {
      EXPECT_TRUE(report.failed);
      EXPECT_TRUE(report.transient);
    }
    EXPECT_TRUE(report.setAsidePaths.empty());
    EXPECT_TRUE(filesEndingIn("/tenvikDB", ".damaged").empty());
    store->close();
    restart();
    ASSERT_TRUE(loginCheck());
    ASSERT_EQ(store->getMessagesCount(), 50);
    EXPECT_EQ(store->getDBStrategy(kUser).first, XQDatabase::ENCRYPT);
    store->close();
  }
};

// Whichever single read of the key database the disk fails, the history stays.
TEST_P(KeyReadAtLoginTest, OneFailedReadOfTheKeyDatabaseKeepsTheHistory) {
  makeHistory();
  for (long long read = 0;; ++read) {
    SCOPED_TRACE("read " + std::to_string(read));
    restart();
    leaveStrategy();
    disk.failReadNumber(keyDBPath(), read);
    const bool opened = loginCheck();
    const bool failedNone = FailingVfs::readFailurePending();
    disk.heal();
    expectHistoryKept(opened);
    if (HasFatalFailure() || failedNone) break;
  }
}

// A login while the process has no file descriptor left: no key database can be opened.
TEST_P(KeyReadAtLoginTest, ALoginWithoutAFreeFileDescriptorKeepsTheHistory) {
  if (kSanitized) GTEST_SKIP() << "no descriptor is left for the sanitizers' checks";
  makeHistory();
  leaveStrategy();
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 256);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> taken;
  for (int fd; (fd = ::dup(STDERR_FILENO)) >= 0;) taken.push_back(fd);
  const bool opened = loginCheck();
  for (const int fd : taken) ::close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_FALSE(opened);
  expectHistoryKept(opened);
}

INSTANTIATE_TEST_SUITE_P(Strategies, KeyReadAtLoginTest,
                         ::testing::Values(LeftStrategyCase{"MigrateNoRetry", XQDatabase::MIGRATE, 0},
                                           LeftStrategyCase{"MigrateTwoRetries", XQDatabase::MIGRATE, 2},
                                           LeftStrategyCase{"NoneStored", XQDatabase::UNDECIDED, 0}),
                         [](const ::testing::TestParamInfo<LeftStrategyCase>& info) { return info.param.name; });

// A disk full at the first login is no damage: the open fails, nothing is set aside, the strategy
// stays, and the next login with room opens the encrypted database.
TEST_F(DurabilityTest, FullDiskAtFirstLoginFailsTheOpenAndChangesNothing) {
  store->setDBStrategy(kUser, XQDatabase::ENCRYPT);
  disk.failAfter(0);
  EXPECT_FALSE(store->openEncrypt(kUser, kUuid));
  const XQDatabase::OpenReport report = store->lastOpenReport();
  EXPECT_TRUE(report.failed);
  EXPECT_TRUE(report.transient);
  EXPECT_TRUE(report.setAsidePaths.empty());
  EXPECT_EQ(store->getDBStrategy(kUser).first, XQDatabase::ENCRYPT);
  EXPECT_TRUE(filesEndingIn("/tenvikDB", ".damaged").empty());
  EXPECT_FALSE(fs::exists(plainPath()));
  disk.heal();
  EXPECT_TRUE(store->openEncrypt(kUser, kUuid));
  EXPECT_FALSE(store->lastOpenReport().failed);
  EXPECT_TRUE(store->insertMessage(textMessage("first", "bob", 1000), false));
}

// After a verified migration no plain copy of the messages is left: neither the file nor its
// journal or log.
TEST_F(DurabilityTest, PlainFileIsRemovedAfterAVerifiedMigration) {
  openPlain();
  ASSERT_TRUE(store->insertMessages(batchOf(0, 30), false));
  store->close();
  restart();
  store->setDBStrategy(kUser, XQDatabase::MIGRATE);
  ASSERT_TRUE(store->continueMigration(kUser, kUuid));
  EXPECT_EQ(store->getDBStrategy(kUser).first, XQDatabase::ENCRYPT);
  EXPECT_EQ(store->getMessagesCount(), 30);
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    EXPECT_FALSE(fs::exists(plainPath() + std::string(suffix))) << suffix;
  }
}

// ---- A history gone or emptied between two runs ------------------------------------------------------

enum class Loss { EMPTIED, REMOVED };

struct LossCase {
  const char* name;
  Loss loss;
  bool encrypted;
  // The key database as an earlier release left it: its key, no record of the histories.
  bool earlierKeyDatabase;
};

class LostHistoryTest : public DurabilityTest, public ::testing::WithParamInterface<LossCase> {
 protected:
  bool openHistory() {
    return GetParam().encrypted ? store->openEncrypt(kUser, kUuid) : store->openPlaintext(kUser, kUuid);
  }
  std::string historyPath() { return GetParam().encrypted ? encryptPath() : plainPath(); }
};

// A database the store made, emptied (its log gone with a clean close) or removed between two
// runs, is no new user's: the open reports it like an unreadable file (an emptied file kept
// aside, a missing one named), and the user goes on with a new database that the next open takes
// as it is.
TEST_P(LostHistoryTest, IsReportedAndTheUserGoesOnWithANewDatabase) {
  ASSERT_TRUE(openHistory());
  EXPECT_FALSE(store->lastOpenReport().failed) << "a new user is not reported";
  ASSERT_TRUE(store->insertMessages(batchOf(0, 50), false));
  store->close();
  restart();
  const std::string path = historyPath();
  ASSERT_TRUE(fs::exists(path));
  ASSERT_FALSE(fs::exists(path + "-wal")) << "a clean close folds the log back and removes it";
  if (GetParam().earlierKeyDatabase) {
    Connection keyDatabase;
    ASSERT_TRUE(keyDatabase.open(keyDBPath()));
    ASSERT_EQ(keyDatabase.StepSql("DROP TABLE IF EXISTS history;"), SQLITE_DONE);
  }
  if (GetParam().loss == Loss::EMPTIED) {
    fs::resize_file(path, 0);
  } else {
    fs::remove(path);
  }

  openHistory();
  const XQDatabase::OpenReport report = store->lastOpenReport();
  EXPECT_TRUE(report.failed);
  EXPECT_FALSE(report.transient);
  if (GetParam().loss == Loss::EMPTIED) {
    ASSERT_EQ(report.setAsidePaths.size(), 1u);
    EXPECT_TRUE(fs::exists(report.setAsidePaths[0])) << report.setAsidePaths[0];
    EXPECT_TRUE(report.missingPaths.empty());
  } else {
    EXPECT_TRUE(report.setAsidePaths.empty());
    EXPECT_EQ(report.missingPaths, std::vector<std::string>{path});
  }
  EXPECT_EQ(store->getMessagesCount(), 0);
  EXPECT_TRUE(store->insertMessage(textMessage("after", "bob", 5000), false));
  store->close();
  restart();
  EXPECT_TRUE(openHistory());
  EXPECT_FALSE(store->lastOpenReport().failed);
  EXPECT_NE(store->loadMessage("after", false), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Losses, LostHistoryTest,
                         ::testing::Values(LossCase{"EncryptedEmptied", Loss::EMPTIED, true, false},
                                           LossCase{"EncryptedRemoved", Loss::REMOVED, true, false},
                                           LossCase{"EncryptedEmptiedEarlierKeyDatabase", Loss::EMPTIED, true, true},
                                           LossCase{"EncryptedRemovedEarlierKeyDatabase", Loss::REMOVED, true, true},
                                           LossCase{"PlainEmptied", Loss::EMPTIED, false, false},
                                           LossCase{"PlainRemoved", Loss::REMOVED, false, false}),
                         [](const ::testing::TestParamInfo<LossCase>& info) { return std::string(info.param.name); });

// A key made for a database that was never opened (the first open stopped in between) stands for
// no history: the next open makes the database and reports nothing.
TEST_F(DurabilityTest, AKeyWhoseDatabaseWasNeverOpenedStandsForNoHistory) {
  ASSERT_FALSE(store->getEncryptKey(kUser, kUuid).empty());
  ASSERT_FALSE(fs::exists(encryptPath()));
  EXPECT_TRUE(store->openEncrypt(kUser, kUuid));
  EXPECT_FALSE(store->lastOpenReport().failed);
  EXPECT_TRUE(store->lastOpenReport().missingPaths.empty());
}

// A database removed while its log stayed (as a crash left it): the log, all that is left of the
// history, is kept aside and named in the report, and the new database does not meet it.
TEST_F(DurabilityTest, ALogLeftWithoutItsDatabaseIsKeptAside) {
  ASSERT_TRUE(store->openEncrypt(kUser, kUuid));
  ASSERT_TRUE(store->insertMessages(batchOf(0, 5), false));
  const std::string file = encryptPath();
  const std::string log = xqtest::readFile(file + "-wal");
  ASSERT_FALSE(log.empty());
  store->close();
  restart();
  fs::remove(file);
  {
    std::ofstream left(file + "-wal", std::ios::binary);
    left.write(log.data(), static_cast<std::streamsize>(log.size()));
  }

  EXPECT_FALSE(store->openEncrypt(kUser, kUuid));
  const XQDatabase::OpenReport report = store->lastOpenReport();
  EXPECT_TRUE(report.failed);
  EXPECT_EQ(report.missingPaths, std::vector<std::string>{file});
  ASSERT_EQ(report.setAsidePaths.size(), 1u);
  EXPECT_NE(report.setAsidePaths[0].find(".db.damaged-wal"), std::string::npos) << report.setAsidePaths[0];
  EXPECT_EQ(xqtest::readFile(report.setAsidePaths[0]), log);
  EXPECT_EQ(store->getMessagesCount(), 0);
}

// A plain database emptied beside the log a crash left (the log holds the whole history) is set
// aside with its log unchanged: the new database made at its name neither meets the log (SQLite
// would delete it on meeting an empty file) nor starts with its rows.
TEST_F(DurabilityTest, APlainFileSetAsideTakesItsLogWithIt) {
  openPlain();
  ASSERT_TRUE(store->insertMessages(batchOf(0, 30), false));
  const std::string file = plainPath();
  const std::string log = xqtest::readFile(file + "-wal");
  ASSERT_FALSE(log.empty());
  store->close();
  restart();
  for (const auto& [path, bytes] : {std::pair{file, std::string()}, std::pair{file + "-wal", log}}) {
    std::ofstream left(path, std::ios::binary | std::ios::trunc);
    left.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  EXPECT_TRUE(store->openPlaintext(kUser, kUuid));
  const XQDatabase::OpenReport report = store->lastOpenReport();
  ASSERT_EQ(report.setAsidePaths.size(), 1u);
  EXPECT_TRUE(xqtest::readFile(report.setAsidePaths[0] + "-wal") == log) << "the history is kept aside with its file";
  EXPECT_EQ(store->getMessagesCount(), 0);
  EXPECT_TRUE(store->insertMessage(textMessage("after", "bob", 5000), false));
}

// ---- A killed process ------------------------------------------------------------------------------

// The files of a run that ended with the database open (its log beside it) hold a send still on
// its way: the next open writes it failed and lists it; settled and received messages stay.
TEST_F(DurabilityTest, SendsOnTheirWayWhenARunEndedAreFailedAndListedAtTheNextOpen) {
  openPlain();
  auto onItsWay = sentMessage("s1", "bob", 100);
  onItsWay->setStatus(XQMessage::DELIVERING);
  ASSERT_TRUE(store->insertMessage(onItsWay, false));
  ASSERT_TRUE(store->insertMessage(sentMessage("s2", "bob", 200), false));
  ASSERT_TRUE(store->insertMessage(textMessage("r1", "bob", 300), false));
  const std::string file = plainPath();
  const std::string database = xqtest::readFile(file);
  const std::string log = xqtest::readFile(file + "-wal");
  ASSERT_FALSE(log.empty());
  store->close();
  restart();
  for (const auto& [path, bytes] : {std::pair{file, database}, std::pair{file + "-wal", log}}) {
    std::ofstream left(path, std::ios::binary | std::ios::trunc);
    left.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  openPlain();
  using Sends = std::vector<std::pair<std::string, bool>>;
  EXPECT_EQ(store->lastOpenReport().interruptedSends, (Sends{{"s1", false}}));
  EXPECT_EQ(store->loadMessage("s1", false)->status(), XQMessage::FAILED);
  EXPECT_EQ(store->loadMessage("s2", false)->status(), XQMessage::SUCCEEDED);
  EXPECT_NE(store->loadMessage("r1", false), nullptr);
  // A run that closed its database leaves nothing to list.
  store->close();
  restart();
  openPlain();
  EXPECT_TRUE(store->lastOpenReport().interruptedSends.empty());
}

// A process killed while writing the last frame of a transaction leaves that frame marked as a
// commit with its page unfinished: the files open as they are, with every earlier commit.
TEST_F(DurabilityTest, ALogWhoseLastCommitFrameIsUnfinishedOpensWithTheEarlierCommits) {
  ASSERT_TRUE(store->openEncrypt(kUser, kUuid));
  constexpr int kMessages = 20;
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_TRUE(store->insertMessage(textMessage("m" + std::to_string(i), "bob", 100 + i), true));
  }
  const std::string file = encryptPath();
  const std::string database = xqtest::readFile(file);
  std::string log = xqtest::readFile(file + "-wal");
  ASSERT_GT(log.size(), 32u);
  const auto word = [&](size_t at) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(log[at + i]);
    return value;
  };
  const size_t frameSize = 24 + word(8);
  ASSERT_EQ((log.size() - 32) % frameSize, 0u);
  const size_t lastFrame = log.size() - frameSize;
  ASSERT_NE(word(lastFrame + 4), 0u) << "the log ends with a commit";
  for (size_t at = lastFrame + 24; at < log.size(); ++at) log[at] = 0;
  store->close();
  restart();
  for (const auto& [path, bytes] : {std::pair{file, database}, std::pair{file + "-wal", log}}) {
    std::ofstream left(path, std::ios::binary | std::ios::trunc);
    left.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::filesystem::remove(file + "-shm");

  ASSERT_TRUE(store->openEncrypt(kUser, kUuid));
  EXPECT_FALSE(store->lastOpenReport().failed);
  EXPECT_TRUE(store->lastOpenReport().setAsidePaths.empty());
  for (int i = 0; i + 1 < kMessages; ++i) {
    EXPECT_NE(store->loadMessage("m" + std::to_string(i), false), nullptr) << i;
  }
}

constexpr char kCrashChildFolder[] = "XQ_STORE_CRASH_CHILD_FOLDER";
constexpr char kCrashChildFd[] = "XQ_STORE_CRASH_CHILD_FD";

// Run only as the child of the test below: inserts messages one by one (and in batches) until it
// is killed, writing the id of each insert that returned success to the pipe.
TEST(StoreCrashChild, InsertUntilKilled) {
  const char* folder = std::getenv(kCrashChildFolder);
  const char* fd = std::getenv(kCrashChildFd);
  if (folder == nullptr || fd == nullptr) GTEST_SKIP() << "runs as the child of the crash test";
  const int out = std::atoi(fd);
  auto options = std::make_shared<XQChatConfigs>(folder, folder, "org#app", "", 0);
  options->enableStatistics = false;
  auto paths = std::make_shared<XQPathUtil>(folder, "", "");
  auto configManager = std::make_shared<XQConfigManager>(nullptr, paths, nullptr);
  configManager->updateChatConfigs(options);
  configManager->loginInfo().loginUser() = StoreTest::kUser;
  auto store = std::make_shared<XQDatabase>(paths);
  store->setConfigManager(configManager);
  if (!store->openEncrypt(StoreTest::kUser, StoreTest::kUuid)) std::_Exit(3);
  for (int i = 0;; ++i) {
    std::string line;
    if (i % 2 == 0) {
      const auto message = textMessage("s" + std::to_string(i), "bob", 1000 + i);
      if (store->insertMessage(message, true)) line = message->msgId() + "\n";
    } else {
      XQDatabase::MessageList batch;
      for (int j = 0; j < 5; ++j) {
        batch.push_back(textMessage("b" + std::to_string(i) + "_" + std::to_string(j), "bob", 1000 + i));
      }
      if (store->insertMessages(batch, true)) {
        for (const auto& message : batch) line += message->msgId() + "\n";
      }
    }
    if (!line.empty() && write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::_Exit(4);
  }
}

// kill -9 in the middle of inserting: after reopening, every message whose insert had returned
// success is there.
TEST_F(DurabilityTest, KilledProcessLosesNoMessageItReportedStored) {
  store.reset();
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  // Everything the child needs is made before the fork: after it only exec runs.
  const std::string folderVariable = std::string(kCrashChildFolder) + "=" + work;
  const std::string fdVariable = std::string(kCrashChildFd) + "=" + std::to_string(pipeFds[1]);
  char filter[] = "--gtest_filter=StoreCrashChild.InsertUntilKilled";
  char program[] = "/proc/self/exe";
  char* const argv[] = {program, filter, nullptr};
  char* const envp[] = {const_cast<char*>(folderVariable.c_str()), const_cast<char*>(fdVariable.c_str()), nullptr};
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipeFds[0]);
    execve(program, argv, envp);
    _exit(5);
  }
  close(pipeFds[1]);
  std::string received;
  char buffer[4096];
  // Kill it once it has reported a good number of inserts.
  while (std::count(received.begin(), received.end(), '\n') < 600) {
    const ssize_t n = read(pipeFds[0], buffer, sizeof(buffer));
    if (n <= 0) break;
    received.append(buffer, static_cast<size_t>(n));
  }
  kill(child, SIGKILL);
  ssize_t n = 0;
  while ((n = read(pipeFds[0], buffer, sizeof(buffer))) > 0) received.append(buffer, static_cast<size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself: " << status;

  std::vector<std::string> reported;
  std::istringstream lines(received);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) reported.push_back(line);
  }
  // A line cut off by the kill is not a report.
  if (!received.empty() && received.back() != '\n') reported.pop_back();
  ASSERT_GE(reported.size(), 600u);

  store = std::make_shared<XQDatabase>(pathUtil);
  store->setConfigManager(configManager);
  ASSERT_TRUE(store->openEncrypt(kUser, kUuid));
  for (const std::string& id : reported) {
    ASSERT_NE(store->loadMessage(id, false), nullptr) << id;
  }
}

class SilentListener : public XQConversationManagerListener {
 public:
  void onUpdateConversationList(const std::vector<std::shared_ptr<XQConversation>>&) override {}
};

// While the conversation list cannot be read whole, every look-up loads it again: a conversation
// made meanwhile stays the one object of its id and in the list, and the list comes whole once the
// file reads well.
TEST_F(DurabilityTest, ConversationMadeWhileTheListIsUnreadableStaysOneObject) {
  options->loadEmptyConversations = true;  // the rows have no latest message
  openPlain();
  ASSERT_TRUE(storeConversations(600));
  store->close();
  restart();
  openPlain();
  ASSERT_EQ(exec("PRAGMA shrink_memory"), SQLITE_DONE);
  disk.damageFrom(4096);
  SilentListener listener;
  auto manager = std::make_unique<XQConversationManager>(&listener, store);
  const auto made = manager->conversationWithType("dave", XQConversation::CHAT, true, true, false);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(manager->conversationWithType("dave", XQConversation::CHAT, true, true, false), made);
  EXPECT_EQ(manager->getExistConversation("dave", XQConversation::CHAT), made);
  const auto listed = manager->getConversations(false);
  EXPECT_NE(std::find(listed.begin(), listed.end(), made), listed.end());
  EXPECT_FALSE(manager->isDbLoaded());

  disk.heal();
  ASSERT_EQ(exec("PRAGMA shrink_memory"), SQLITE_DONE);
  EXPECT_GE(manager->getConversations(false).size(), 600u);
  EXPECT_TRUE(manager->isDbLoaded());
  EXPECT_EQ(manager->conversationWithType("dave", XQConversation::CHAT, true, true, false), made);
  manager.reset();
}

}  // namespace
}  // namespace tenvik::test


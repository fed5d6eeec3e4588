// Shared files and announcements over the loopback REST host: the upload's file check, form and
// reply, the list pages, the download into a temporary file and its progress, deletion, and
// reading and replacing the announcement.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>

#include "src/group/XQMucManager.h"
#include "tests/core/group/MucRestTestSupport.h"

namespace tenvik::test {
namespace {

using Files = std::vector<std::shared_ptr<XQMucSharedFile>>;

std::vector<std::string> idsOf(const Files& files) {
  std::vector<std::string> ids;
  for (const auto& file : files) ids.push_back(file->mFileId);
  return ids;
}

// Collects the progress a callback receives on its worker.
struct ProgressProbe {
  ProgressProbe()
      : worker(std::make_shared<XQTaskQueue::XQTaskQueueThread>("mucfiles")),
        callback(std::make_shared<XQCallback>(
            handle, [] { return true; }, [](std::shared_ptr<XQError>) { return true; },
            [this](int percent) { seen.push_back(percent); })) {}
  // The percentages received once every task posted so far has run.
  std::vector<int> drain() {
    std::promise<void> done;
    worker->executeTask([&] { done.set_value(); });
    done.get_future().wait();
    return seen;
  }

  XQCallbackObserverHandle handle;
  std::vector<int> seen;  // touched on the worker only until drain returns
  std::shared_ptr<XQTaskQueue::XQTaskQueueThread> worker;
  std::shared_ptr<XQCallback> callback;
};

class MucFilesTest : public MucRestTest {
 protected:
  XQMucPrivate& muc() { return group.mucPrivate(); }
};

TEST_F(MucFilesTest, UploadRefusesMissingAndEmptyFilesBeforeAnyRequest) {
  writeTestFile(workFile("empty.txt"), "");
  std::shared_ptr<XQMucSharedFile> file;
  for (const std::string& path : {workFile("empty.txt"), workFile("absent.txt")}) {
    XQError error;
    groups->mucUploadSharedFile(&muc(), path, nullptr, nullptr, file, error, nullptr);
    EXPECT_EQ(error.mErrorCode, 401) << path;
    EXPECT_EQ(error.mDescription, XQError::defaultDescription(401));
  }
  EXPECT_EQ(XQMucManager::checkFileValid(""), 0);
  EXPECT_TRUE(primary.requests().empty());
  EXPECT_EQ(file, nullptr);
}

TEST_F(MucFilesTest, UploadSendsTheFileAndAddsTheConfirmedRecord) {
  manager->setDeviceResource("res");
  ASSERT_TRUE(writeTestFile(workFile("report.pdf"), std::string(64 * 1024, 'x')));
  answer(primary, httpReply(200, R"({"data": {"file_id": "f1", "file_name": "report.pdf", "created": 1700,
      "file_size": 65536}})"));
  ProgressProbe probe;
  std::shared_ptr<XQMucSharedFile> file;
  XQError error;
  groups->mucUploadSharedFile(&muc(), workFile("report.pdf"), probe.callback, probe.worker, file, error, nullptr);
  EXPECT_EQ(error.mErrorCode, 0);
  const TestHttpRequest request = only(primary);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.uri, "/org/app/chatgroups/g1/share_files?version=v3&resource=res");
  EXPECT_EQ(request.header("Authorization").value_or(""), "Bearer tok");
  EXPECT_EQ(request.header("filename").value_or(""), "report.pdf");
  const auto parts = request.parts();
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].filename.value_or(""), "report.pdf");
  EXPECT_EQ(parts[0].data.size(), 64u * 1024);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->mFileOwner, "alice");
  EXPECT_EQ(file->mFileSize, 65536u);
  EXPECT_EQ(idsOf(group.groupSharedFiles()), std::vector<std::string>{"f1"});
  const std::vector<int> progress = probe.drain();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 100);
}

// Alice's upload is refused 401; while its token is renewed, she logs out and bob logs in. The
// file is not posted again under bob's token.
TEST_F(MucFilesTest, UploadRetryAfterTheUserChangedIsNotSent) {
  ASSERT_TRUE(writeTestFile(workFile("plan.pdf"), std::string(1024, 'x')));
  primary.setResponder([this](const TestHttpRequest& request) {
    if (request.uri == "/org/app/token") {
      manager->loginInfo().loginUser() = "bob";
      return httpReply(200, R"({"access_token": "tok-bob"})");
    }
    return httpReply(401, R"({"error": "unauthorized"})");
  });
  std::shared_ptr<XQMucSharedFile> file;
  XQError error;
  groups->mucUploadSharedFile(&muc(), workFile("plan.pdf"), nullptr, nullptr, file, error, nullptr);
  EXPECT_EQ(error.mErrorCode, 205);
  const auto posts = calls(primary);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts.front().header("Authorization").value_or(""), "Bearer tok");
  EXPECT_TRUE(calls(backup).empty());
  EXPECT_EQ(file, nullptr);
}

TEST_F(MucFilesTest, UploadReplyWithoutCreationTimeAddsNothing) {
  ASSERT_TRUE(writeTestFile(workFile("a.txt"), "abc"));
  answer(primary, httpReply(200, R"({"data": {"file_id": "f1", "file_name": "a.txt", "created": 0}})"));
  std::shared_ptr<XQMucSharedFile> file;
  XQError error;
  groups->mucUploadSharedFile(&muc(), workFile("a.txt"), nullptr, nullptr, file, error, nullptr);
  EXPECT_EQ(error.mErrorCode, 303);
  EXPECT_EQ(file, nullptr);
  EXPECT_TRUE(group.groupSharedFiles().empty());
}

struct SharedPageCase {
  const char* name;
  int pageNum;
  int pageSize;
  const char* query;
  std::vector<std::string> ids;  // the record's files afterwards, newest first; "old" was there
};

class MucSharedPageTest : public MucFilesTest, public ::testing::WithParamInterface<SharedPageCase> {};

TEST_P(MucSharedPageTest, PagesReplaceOrExtendTheFiles) {
  const SharedPageCase& c = GetParam();
  muc().addSharedFile(std::make_shared<XQMucSharedFile>("old", "o", "u", 1, 1));
  answer(primary, httpReply(200, R"({"data": [
      {"file_id": "f1", "file_name": "one", "file_owner": "bob", "created": 300, "file_size": 5},
      {"file_id": "f2", "file_name": "two", "created": 400},
      {"file_id": "f3", "file_name": "three", "file_owner": "carl", "created": 500}]})"));
  Files files;
  XQError error;
  groups->fetchMucSharedFiles(&muc(), c.pageNum, c.pageSize, files, error, nullptr);
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_EQ(only(primary).uri, std::string("/org/app/chatgroups/g1/share_files?version=v3") + c.query);
  EXPECT_EQ(idsOf(files), (std::vector<std::string>{"f1", "f3"}));
  EXPECT_EQ(files[1]->mFileSize, 0u);
  EXPECT_EQ(idsOf(group.groupSharedFiles()), c.ids);
}

INSTANTIATE_TEST_SUITE_P(
    Pages, MucSharedPageTest,
    ::testing::Values(SharedPageCase{"PageOne", 1, 10, "&pagenum=1&pagesize=10", {"f3", "f1"}},
                      SharedPageCase{"PageTwo", 2, 10, "&pagenum=2&pagesize=10", {"f3", "f1", "old"}},
                      SharedPageCase{"PageZero", 0, 10, "", {"f3", "f1"}},
                      SharedPageCase{"NoSize", 3, 0, "", {"f3", "f1", "old"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MucFilesTest, DownloadWritesTheSavePathOnlyOnSuccess) {
  const std::string content(200 * 1024, 'z');
  answer(primary, httpReply(200, content));
  ProgressProbe probe;
  XQError error;
  const std::string savePath = workFile("saved.bin");
  groups->mucDownloadSharedFiles(&muc(), "f 1", savePath, probe.callback, probe.worker, error, nullptr);
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_EQ(only(primary).uri, "/org/app/chatgroups/g1/share_files/f%201?version=v3");
  EXPECT_EQ(readWholeFile(savePath), content);
  EXPECT_FALSE(XQPathUtil::isFileExist(workFile("tmp_saved.bin")));
  const std::vector<int> progress = probe.drain();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 100);

  writeTestFile(savePath, "kept");
  answer(primary, httpReply(404));
  answer(backup, httpReply(404));
  groups->mucDownloadSharedFiles(&muc(), "f1", savePath, nullptr, nullptr, error, nullptr);
  EXPECT_EQ(error.mErrorCode, 600);
  EXPECT_EQ(readWholeFile(savePath), "kept");
}

// A downloaded body that is never put in place, because the login ended before it was read or the
// rename onto the save path failed, leaves no temporary file beside the save path.
TEST_F(MucFilesTest, ADownloadNeverPutInPlaceLeavesNoTemporaryFile) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    bool logsOut;        // the user changes while the answer comes
    bool saveIsFolder;   // the save path is a folder with a file in it: no rename lands there
    int code;
  };
  const Case cases[] = {
      {"logout", true, false, XQError::USER_ILLEGAL_ARGUMENT},
      {"rename", false, true, XQError::FILE_DOWNLOAD_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = workFile(c.name);
    fs::create_directories(folder);
    const std::string savePath = folder + "/saved.bin";
    if (c.saveIsFolder) {
      fs::create_directories(savePath);
      ASSERT_TRUE(writeTestFile(savePath + "/inside", "kept"));
    }
    manager->loginInfo().loginUser() = "alice";
    const bool logsOut = c.logsOut;
    primary.setResponder([this, logsOut](const TestHttpRequest& request) {
      if (request.uri == "/org/app/token") return httpReply(200, R"({"access_token": "tok2"})");
      if (logsOut) manager->loginInfo().loginUser() = "bob";
      return httpReply(200, "content");
    });
    XQError error;
    groups->mucDownloadSharedFiles(&muc(), "f1", savePath, nullptr, nullptr, error, nullptr);
    EXPECT_EQ(error.mErrorCode, c.code);
    EXPECT_FALSE(fs::exists(folder + "/tmp_saved.bin"));
    EXPECT_EQ(fs::is_directory(savePath), c.saveIsFolder);
  }
}

// A save path without a folder names a file in the current folder; the temporary file lies beside
// it, so the download neither needs the file-system root nor a rename across file systems (the
// current folder is put on a file system other than the root's where the machine has one).
TEST_F(MucFilesTest, DownloadToAFileNameWithoutFolderLandsInTheCurrentFolder) {
  namespace fs = std::filesystem;
  struct stat root {}, memory {};
  std::string folder = workFile("current");
  if (::stat("/", &root) == 0 && ::stat("/dev/shm", &memory) == 0 && root.st_dev != memory.st_dev) {
    char pattern[] = "/dev/shm/mucfiles-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) folder = pattern;
  }
  fs::create_directories(folder);
  const fs::path before = fs::current_path();
  fs::current_path(folder);
  const std::string name = "saved-" + std::to_string(::getpid()) + ".bin";
  answer(primary, httpReply(200, "content"));
  XQError error;
  groups->mucDownloadSharedFiles(&muc(), "f1", name, nullptr, nullptr, error, nullptr);
  fs::current_path(before);
  std::error_code ignored;
  fs::remove("/tmp_" + name, ignored);  // where a temporary file must never be made
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_EQ(readWholeFile(folder + "/" + name), "content");
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(folder), {}), std::vector<fs::path>{fs::path(folder) / name});
  fs::remove_all(folder);
}

// The temporary file of a download lies in the save path's own folder, so the closing rename stays
// on one file system; a file directly under the root keeps its temporary file at the root.
TEST(MucDownloadPathTest, TemporaryFileLiesInTheSavePathsFolder) {
  const std::pair<std::string, std::string> cases[] = {
      {"/data/files/report.pdf", "/data/files/tmp_report.pdf"},
      {"/report.pdf", "/tmp_report.pdf"},
      {"report.pdf", "tmp_report.pdf"},
      {"files/report.pdf", "files/tmp_report.pdf"},
      {"C:\\files\\report.pdf", "C:\\files/tmp_report.pdf"},
  };
  for (const auto& [savePath, temporary] : cases) {
    EXPECT_EQ(XQMucManager::temporaryDownloadPath(savePath), temporary) << savePath;
  }
}

// A server cannot fill the disk: the download may not run much past the size the file list gave.
TEST_F(MucFilesTest, DownloadLongerThanTheListedSizeFailsAndLeavesTheSavePath) {
  const std::string content(200 * 1024, 'z');
  struct Case {
    const char* id;
    uint64_t listedSize;
    bool saved;
  };
  const Case cases[] = {{"small", 1000, false}, {"right", content.size(), true}};
  for (const Case& c : cases) {
    muc().addSharedFile(std::make_shared<XQMucSharedFile>(c.id, "n", "u", 1, c.listedSize));
    answer(primary, httpReply(200, content));
    answer(backup, httpReply(200, content));
    const std::string savePath = workFile(std::string(c.id) + ".bin");
    writeTestFile(savePath, "kept");
    XQError error;
    groups->mucDownloadSharedFiles(&muc(), c.id, savePath, nullptr, nullptr, error, nullptr);
    EXPECT_EQ(error.mErrorCode == 0, c.saved) << c.id;
    EXPECT_EQ(readWholeFile(savePath), c.saved ? content : std::string("kept")) << c.id;
  }
}

TEST(MucTransferProgressTest, PostsEachWholePercentageOnce) {
  ProgressProbe probe;
  auto progress = XQMucManager::transferProgress(probe.callback, probe.worker);
  for (const double done : {0.0, 4.0, 9.0, 12.0, 12.5, 0.0}) progress(1000, done);
  progress(0, 5);  // size not known yet
  // The platform's figures are passed on as they come, beyond the total included; a figure no
  // int can hold is dropped.
  for (const double done : {1500.0, -10.0, 1e300}) progress(1000, done);
  EXPECT_EQ(probe.drain(), (std::vector<int>{0, 1, 0, 150, -1}));
}

TEST_F(MucFilesTest, DeleteNeedsTheFileIdAndATrueResult) {
  muc().addSharedFile(std::make_shared<XQMucSharedFile>("f1", "n", "u", 1, 1));
  for (const char* body : {R"({"data": {"file_id": "f1", "result": false}})",
                           R"({"data": {"file_id": "f2", "result": true}})", R"({"data": {"file_id": "f1"}})"}) {
    answer(primary, httpReply(200, body));
    XQError error;
    groups->mucDeleteSharedFile(&muc(), "f1", error, nullptr);
    EXPECT_EQ(error.mErrorCode, 303) << body;
  }
  EXPECT_EQ(group.groupSharedFiles().size(), 1u);
  answer(primary, httpReply(200, R"({"data": {"file_id": "f1", "result": true}})"));
  XQError error;
  groups->mucDeleteSharedFile(&muc(), "f1", error, nullptr);
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_EQ(calls(primary).back().method, "DELETE");
  EXPECT_EQ(calls(primary).back().uri, "/org/app/chatgroups/g1/share_files/f1?version=v3");
  EXPECT_TRUE(group.groupSharedFiles().empty());
}

TEST_F(MucFilesTest, AnnouncementIsReadAndReplaced) {
  struct Case {
    const char* body;
    int code;
    const char* stored;
  };
  room.mucPrivate().mMucAnnouncement = "old";
  const Case cases[] = {{R"({"data": {"announcement": "hello"}})", 0, "hello"},
                        {R"({"data": []})", 0, "hello"},
                        {R"({"data": {"announcement": ""}})", 0, ""},
                        {R"({"nodata": 1})", 303, ""}};
  for (const Case& c : cases) {
    answer(primary, httpReply(200, c.body));
    std::string announcement = "unset";
    XQError error;
    rooms->fetchMucAnnouncement(&room.mucPrivate(), announcement, error, nullptr);
    EXPECT_EQ(error.mErrorCode, c.code) << c.body;
    EXPECT_EQ(room.chatroomAnnouncement(), c.stored) << c.body;
  }
  EXPECT_EQ(calls(primary).back().uri, "/org/app/chatrooms/r1/announcement?version=v3");

  answer(primary, httpReply(200, R"({"data": {"result": false}})"));
  XQError error;
  rooms->updateMucAnnouncement(&room.mucPrivate(), "new", error, nullptr);
  EXPECT_EQ(error.mErrorCode, 303);
  EXPECT_EQ(room.chatroomAnnouncement(), "");
  answer(primary, httpReply(200, R"({"data": {"result": true}})"));
  rooms->updateMucAnnouncement(&room.mucPrivate(), "new", error, nullptr);
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_EQ(room.chatroomAnnouncement(), "new");
  EXPECT_EQ(calls(primary).back().method, "POST");
  EXPECT_EQ(calls(primary).back().body, R"({"announcement":"new"})");
}

TEST(MucSharedFileSortTest, NewestFirst) {
  const auto older = std::make_shared<XQMucSharedFile>("a", "a", "u", 5, 0);
  const auto newer = std::make_shared<XQMucSharedFile>("b", "b", "u", UINT64_MAX, 0);
  EXPECT_TRUE(XQMucManager::sharedFileSort(newer, older));
  EXPECT_FALSE(XQMucManager::sharedFileSort(older, newer));
  EXPECT_FALSE(XQMucManager::sharedFileSort(older, older));
}

}  // namespace
}  // namespace tenvik::test

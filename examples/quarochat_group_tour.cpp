// A tour of the group manager, written only against the public headers: one user's process
// against the loopback service; run one process per user. The owner creates a group inviting
// the members, waits until they have joined, makes the first member an admin, mutes the last
// one, shares a file and sends a message to the group, waits until every member has read it
// (the group read count) and ends with the announcement. A member joins (role "member" accepts
// the invitation automatically, "member-ask" is asked and answers it), downloads the shared
// file, reads the group's message, sends a read receipt for it and ends with the announcement. Every step and event is printed; the owner and the member
// that downloads print the file's checksum, which must match.
//   quarochat_group_tour CHAT_PORT REST_URL WORK_DIR USER PASSWORD owner MEMBER...
//   quarochat_group_tour CHAT_PORT REST_URL WORK_DIR USER PASSWORD member|member-ask
#include <quarochat/QuaroChat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace quarochat;
using namespace std::chrono_literals;

// The limit for one wait, not for the whole tour: each wait in the two delegates starts its own 30
// seconds.
constexpr auto kTourWait = 30s;

// FNV-1a over |bytes|, as hex: a checksum both sides can print without a crypto library.
std::string tourChecksum(const std::string& bytes) {
  uint64_t hash = 1469598103934665603ULL;
  // Reading the bytes as unsigned char matters: a plain char may be signed, and a byte above 127
  // would then be sign-extended and change the upper bits of the hash as well.
  for (unsigned char byte : bytes) {
    hash ^= byte;
    // Unsigned arithmetic wraps modulo 2^64, so the overflow here is well defined and gives the
    // same result on both sides.
    hash *= 1099511628211ULL;
  }
  // 16 hex digits, padded with zeros by %016llx, and the terminating null.
  char text[17];
  std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

// Reads the whole file into memory. Binary mode prevents newline translation, which would change
// the checksum on some platforms. A file that can't be opened gives an empty string, not an error.
std::string tourRead(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Prints every group event and lets main wait for the ones the tour needs.
class TourGroupDelegate : public QuaroChatGroupManagerDelegate {
 public:
  explicit TourGroupDelegate(std::string user) : mUser(std::move(user)) {}

  void groupInvitationDidReceive(const std::string& groupId, const std::string& groupName, const std::string& inviter,
                                 const std::string& message) override {
    print("invited to " + groupName + " (" + groupId + ") by " + inviter + ": " + message);
    // The inviter is kept beside the group id because acceptInvitationFromGroup needs both. They
    // are set together under the lock, so a reader can't see one without the other.
    note([&] { mInvitation = {groupId, inviter}; });
  }
  void didJoinGroup(const QuaroChatGroupPtr& group, const std::string& inviter, const std::string& message) override {
    print("joined " + group->groupName().value_or("") + " (" + group->groupId().value_or("") + "), invited by " + inviter + ": " + message);
    note([&] { mJoinedGroup = group->groupId().value_or(""); });
  }
  void groupInvitationDidAccept(const QuaroChatGroupPtr& group, const std::string& invitee) override {
    print(invitee + " accepted the invitation to " + group->groupId().value_or(""));
  }
  void userDidJoinGroup(const QuaroChatGroupPtr& group, const std::string& user) override {
    print(user + " joined " + group->groupId().value_or("") + ", now " + std::to_string(group->occupantsCount()) + " in the group");
    // A set, so a repeated event for the same user counts once. runOwner compares its size with
    // the number of invited members: with two invited, two different names must have arrived.
    note([&] { mJoined.insert(user); });
  }
  void groupAdminListDidUpdateAddedAdmin(const QuaroChatGroupPtr& group, const std::string& admin) override {
    print(admin + " is now an admin of " + group->groupId().value_or(""));
  }
  void groupMuteListDidUpdateAddedMutedMembers(const QuaroChatGroupPtr& group, const std::vector<std::string>& members,
                                               int64_t muteExpire) override {
    for (const auto& member : members) {
      print(member + " is muted in " + group->groupId().value_or("") + " until " + std::to_string(muteExpire));
      // The event may name several members, but just a mute of this user is recorded. note takes
      // the lock anew for each call, so it must not be called with mMutex already held.
      if (member == mUser) note([&] { mMutedIn = group->groupId().value_or(""); });
    }
  }
  void groupFileListDidUpdateAddedSharedFile(const QuaroChatGroupPtr& group,
                                             const QuaroChatGroupSharedFilePtr& file) override {
    print(file->fileOwner().value_or("") + " shared " + file->fileName().value_or("") + " (" + std::to_string(file->fileSize()) +
          " bytes) in " + group->groupId().value_or(""));
    // The three strings are stored in one step, so a vector that is not empty is also complete.
    // runMember relies on this order: index 0 is the group id, 1 the file id and 2 the file name.
    note([&] { mFile = {group->groupId().value_or(""), file->fileId().value_or(""), file->fileName().value_or("")}; });
  }
  void groupAnnouncementDidUpdate(const QuaroChatGroupPtr& group,
                                  const std::optional<std::string>& announcement) override {
    print("announcement of " + group->groupId().value_or("") + ": " + announcement.value_or("(removed)"));
    // A removal sets the flag too, since the content of the announcement is not looked at.
    note([&] { mAnnounced = true; });
  }

  // Waits until |ready| holds (read under the lock); false after the tour's wait.
  template <typename Ready>
  bool waitUntil(Ready ready) {
    // The condition is tested once before sleeping and again after each wake-up, so an event that
    // came before the call is not missed. It runs with mMutex held, so it has to read the fields
    // directly: calling read or waitUntil from inside it would lock the same non-recursive mutex
    // twice.
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, kTourWait, [&] { return ready(); });
  }

  // What |get| reads, read under the lock.
  template <typename Get>
  auto read(Get get) {
    // The plain auto return type gives the caller a copy, which stays valid and unchanged after
    // the lock is released.
    std::lock_guard<std::mutex> lock(mMutex);
    return get();
  }

  // These fields are public so that the lambdas of runOwner and runMember can name them. Delegate
  // events change them under mMutex, so access them from outside just through waitUntil or read.
  // An empty value means that the event has not come yet.
  std::pair<std::string, std::string> mInvitation;  // group id, inviter
  std::string mJoinedGroup;
  std::set<std::string> mJoined;
  std::string mMutedIn;
  std::vector<std::string> mFile;  // group id, file id, file name
  bool mAnnounced = false;

 private:
  template <typename Change>
  void note(Change change) {
    // Applies the change and wakes the waiters under one lock. A waiter therefore can't test its
    // condition, miss the change and then sleep through the notification.
    std::lock_guard<std::mutex> lock(mMutex);
    change();
    mChanged.notify_all();
  }
  void print(const std::string& line) {
    std::printf("[%s] %s\n", mUser.c_str(), line.c_str());
    std::fflush(stdout);
  }

  std::string mUser;
  std::mutex mMutex;
  std::condition_variable mChanged;
};

// Keeps the group messages that arrive and the read count of a sent one.
class TourChatDelegate : public QuaroChatManagerDelegate {
 public:
  void messagesDidReceive(const MessageList& messages) override {
    std::lock_guard<std::mutex> lock(mMutex);
    for (const auto& message : messages) {
      // Messages of other chat types are ignored. When several group messages arrive, the last one
      // is kept.
      if (message->chatType() == QuaroChatType::GroupChat) mReceived = message;
    }
    mChanged.notify_all();
  }
  void groupMessageDidRead(const std::shared_ptr<QuaroChatMessage>& message,
                           const std::vector<QuaroChatGroupMessageAck>& groupAcks) override {
    (void)groupAcks;
    std::lock_guard<std::mutex> lock(mMutex);
    // The maximum keeps the count from falling if an event carries an older number: after 2, a
    // late 1 leaves it at 2.
    mReadCount = std::max(mReadCount, message->groupAckCount());
    mChanged.notify_all();
  }
  // Null when no group message came in time; runMember tests for that.
  std::shared_ptr<QuaroChatMessage> waitForMessage() {
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait_for(lock, kTourWait, [&] { return mReceived != nullptr; });
    return mReceived;
  }
  // Returns the count reached, which is below the wanted one after a timeout, so the caller has to
  // compare the two.
  int32_t waitForReadCount(int32_t count) {
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait_for(lock, kTourWait, [&] { return mReadCount >= count; });
    return mReadCount;
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::shared_ptr<QuaroChatMessage> mReceived;
  int32_t mReadCount = 0;
};

void step(const std::string& user, const std::string& line) {
  std::printf("[%s] %s\n", user.c_str(), line.c_str());
  std::fflush(stdout);
}

// Prints the error and returns true when there is no value, so that callers can write one line per
// step and leave on failure. error() is read just in that case, and value() may be used after a
// false return.
template <typename T>
bool failed(const std::string& user, const char* what, const QuaroChatResult<T>& result) {
  if (result) return false;
  std::fprintf(stderr, "[%s] %s failed: %s\n", user.c_str(), what, result.error().errorDescription().c_str());
  return true;
}

// Returns the exit status of the process: 0 when the read count equals the number of members, 1
// otherwise or when a step fails. The order of the steps matters, because runMember draws
// conclusions from the order in which their events arrive.
int runOwner(const std::string& user, const std::string& work, IQuaroChatGroupManager& groups,
             TourGroupDelegate& events, IQuaroChatManager& chat, TourChatDelegate& messages,
             const std::vector<std::string>& members) {
  QuaroChatGroupOptions options;
  options.setStyle(QuaroChatGroupStyle::PrivateMemberCanInvite);
  options.setMaxUsers(100);
  const auto created = groups.createGroupWithSubject("Tour", "a group of the tour", members, "Welcome!", options);
  if (failed(user, "creating the group", created)) return 1;
  const QuaroChatGroupPtr group = created.value();
  const std::string id = group->groupId().value_or("");
  step(user, "created group Tour (" + id + "), invited " + std::to_string(members.size()) + " users");
  if (!events.waitUntil([&] { return events.mJoined.size() >= members.size(); })) {
    std::fprintf(stderr, "[%s] not every member joined\n", user.c_str());
    return 1;
  }
  // Asked for after the joins, because the group object from the creation dates from before them.
  const auto details = groups.getGroupSpecificationFromServerWithId(id, true);
  if (failed(user, "reading the group", details)) return 1;
  std::string names;
  for (const auto& name : details.value()->memberList()) names += " " + name;
  step(user, "members:" + names + " (" + std::to_string(details.value()->memberCount()) + " besides the owner)");

  // front() and back() need a member to exist; main refuses an owner without any. With a single
  // member both name the same user, who is then made an admin and muted.
  const auto promoted = groups.addAdmin(members.front(), id);
  if (failed(user, "adding an admin", promoted)) return 1;
  step(user, "made " + members.front() + " an admin");
  // The duration is in milliseconds. This has to stay before the upload: runMember takes the
  // arrival of the file as proof that a mute would already have been seen.
  const auto muted = groups.muteMembers({members.back()}, 60'000, id);
  if (failed(user, "muting", muted)) return 1;
  step(user, "muted " + members.back() + " for a minute");

  std::string bytes;
  // Makes 65536 bytes with values from 0 to 250: i = 0 gives 0, and i = 1 gives 7919 % 251 = 138.
  // The largest product, 65535 * 7919 = 518971665, still fits a 32-bit int.
  for (int i = 0; i < 64 * 1024; ++i) bytes.push_back(static_cast<char>((i * 7919) % 251));
  const std::string path = work + "/tour-notes.bin";
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // file before the upload reads it.
  std::ofstream(path, std::ios::binary) << bytes;
  // The callbacks hold uploaded and user by reference; the get() below keeps this function from
  // going on until the result is there.
  std::promise<QuaroChatResult<QuaroChatGroupSharedFilePtr>> uploaded;
  groups.uploadGroupSharedFileWithId(
      id, path, [&](int percent) { step(user, "upload " + std::to_string(percent) + "%"); },
      [&](QuaroChatResult<QuaroChatGroupSharedFilePtr> result) { uploaded.set_value(std::move(result)); });
  const auto file = uploaded.get_future().get();
  if (failed(user, "sharing a file", file)) return 1;
  // Computed from the bytes in memory, while the member hashes what it downloaded, so equal
  // checksums cover the whole way from writing the file to reading it back.
  step(user, "shared " + file.value()->fileName().value_or("") + ", checksum " + tourChecksum(bytes));


  // In a group chat the group id serves as both the conversation and the receiver.
  auto message =
      QuaroChatMessage::initWithConversationID(id, user, id, QuaroChatTextMessageBody::initWithText("Hello, group"), {});
  // Without this type the members' messagesDidReceive would not keep the message, since it filters
  // on GroupChat.
  message->setChatType(QuaroChatType::GroupChat);
  message->setIsNeedGroupAck(true);
  std::promise<QuaroChatResult<std::shared_ptr<QuaroChatMessage>>> sent;
  chat.sendMessage(message, nullptr,
                   [&](QuaroChatResult<std::shared_ptr<QuaroChatMessage>> result) { sent.set_value(std::move(result)); });
  if (failed(user, "sending to the group", sent.get_future().get())) return 1;
  step(user, "sent \"Hello, group\"");
  const auto wanted = static_cast<int32_t>(members.size());
  // Falling short does not return here. The members are waiting for the announcement, so it is set
  // first and the count decides the exit status at the end.
  const int32_t read = messages.waitForReadCount(wanted);
  step(user, "read by " + std::to_string(read) + " of " + std::to_string(wanted) + " members");

  // The announcement ends the tour for the members.
  const auto announced = groups.updateGroupAnnouncementWithId(id, "Thanks for joining the tour");
  if (failed(user, "setting the announcement", announced)) return 1;
  step(user, "announcement set: " + announced.value()->announcement().value_or(""));
  return read == wanted ? 0 : 1;
}

// Waits for events in the order in which runOwner causes them: joining, the shared file, the
// message, the announcement. Each wait also accepts an event that came earlier, so the member may
// lag behind the owner without losing one. Returns 0 when the announcement has arrived, 1 when a
// wait or a needed step fails.
int runMember(const std::string& user, const std::string& work, IQuaroChatGroupManager& groups,
              TourGroupDelegate& events, IQuaroChatManager& chat, TourChatDelegate& messages, bool ask) {
  std::string id;
  if (ask) {
    if (!events.waitUntil([&] { return !events.mInvitation.first.empty(); })) {
      std::fprintf(stderr, "[%s] no invitation arrived\n", user.c_str());
      return 1;
    }
    const auto [groupId, inviter] = events.read([&] { return events.mInvitation; });
    const auto joined = groups.acceptInvitationFromGroup(groupId, inviter);
    if (failed(user, "accepting the invitation", joined)) return 1;
    step(user, "accepted the invitation to " + joined.value()->groupName().value_or(""));
    id = groupId;
  } else {
    // Here the library accepts the invitation by itself, so the join event is the first sign of
    // the group and supplies its id.
    if (!events.waitUntil([&] { return !events.mJoinedGroup.empty(); })) {
      std::fprintf(stderr, "[%s] joined no group\n", user.c_str());
      return 1;
    }
    id = events.read([&] { return events.mJoinedGroup; });
  }
  // The owner mutes before it shares the file, and events arrive in order: once the file is
  // there, a mute of this user has been seen too.
  if (!events.waitUntil([&] { return !events.mFile.empty(); })) {
    std::fprintf(stderr, "[%s] no file was shared\n", user.c_str());
    return 1;
  }
  // Just the muted member asks the server. The answer is for display: if the question fails, the
  // error is printed and the tour goes on.
  if (!events.read([&] { return events.mMutedIn; }).empty()) {
    const auto mutedHere = groups.isMemberInMuteListFromServerWithGroupId(id);
    if (!failed(user, "asking about the mute", mutedHere)) {
      step(user, std::string("the server says I am ") + (mutedHere.value() ? "muted" : "not muted"));
    }
  }
  // One copy for all the uses below, so the group id, file id and name belong to the same file
  // even if another is shared meanwhile.
  const std::vector<std::string> file = events.read([&] { return events.mFile; });
  const std::string path = work + "/downloaded-" + file[2];
  std::promise<QuaroChatResult<QuaroChatGroupPtr>> downloaded;
  groups.downloadGroupSharedFileWithId(file[0], path, file[1], nullptr,
                                       [&](QuaroChatResult<QuaroChatGroupPtr> result) {
                                         downloaded.set_value(std::move(result));
                                       });
  // The file is read back below, so the download must have completed first; this blocks until the
  // completion callback has run.
  const auto result = downloaded.get_future().get();
  if (failed(user, "downloading the file", result)) return 1;
  step(user, "downloaded " + file[2] + ", checksum " + tourChecksum(tourRead(path)));
  const auto message = messages.waitForMessage();
  if (!message) {
    std::fprintf(stderr, "[%s] no group message arrived\n", user.c_str());
    return 1;
  }
  // The cast gives null for a body that is not text, and the line below then prints a substitute.
  auto text = std::dynamic_pointer_cast<QuaroChatTextMessageBody>(message->body());
  step(user, message->from() + " wrote to the group: " + (text ? text->text() : std::string("(not text)")));
  // An empty optional means success here, so the test below enters its branch on failure.
  std::promise<std::optional<QuaroChatError>> acked;
  chat.sendGroupMessageReadAck(message->messageId(), message->conversationId(), "read",
                               [&](std::optional<QuaroChatError> error) { acked.set_value(error); });
  if (const auto error = acked.get_future().get()) {
    std::fprintf(stderr, "[%s] read receipt failed: %s\n", user.c_str(), error->errorDescription().c_str());
    return 1;
  }
  step(user, "sent a read receipt");
  // A receipt's completion says it is on its way; the owner's announcement says it arrived.
  if (!events.waitUntil([&] { return events.mAnnounced; })) {
    std::fprintf(stderr, "[%s] no announcement arrived\n", user.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The shortest valid call is that of a member: the program name and six arguments make 7.
  if (argc < 7) {
    std::fprintf(stderr,
                 "usage: %s CHAT_PORT REST_URL WORK_DIR USER PASSWORD owner MEMBER...\n"
                 "       %s CHAT_PORT REST_URL WORK_DIR USER PASSWORD member|member-ask\n",
                 argv[0], argv[0]);
    return 2;
  }
  const std::string work = argv[3];
  const std::string user = argv[4];
  const std::string role = argv[6];
  // With argc at 7 both pointers are equal and the list is empty.
  const std::vector<std::string> members(argv + 7, argv + argc);
  // The first comparison rejects two cases at once: an owner without members (true == true) and
  // another role with names (false == false). The rest rejects unknown roles.
  if ((role == "owner") == members.empty() || (role != "owner" && role != "member" && role != "member-ask")) {
    std::fprintf(stderr, "[%s] the owner names its members; a member names nobody\n", user.c_str());
    return 2;
  }
  QuaroChatClient client;
  // Automatic login is off, so each run logs in with its password below. Invitations are accepted
  // automatically except for "member-ask", which has to receive the invitation event and answer it
  // itself.
  const auto options = QuaroChatOptions::optionsWithAppkey("demo#app")
                           .setWorkPath(work)
                           .setEnableDnsConfig(false)
                           .setChatServer("127.0.0.1")
                           .setChatPort(std::atoi(argv[1]))
                           .setRestServer(argv[2])
                           .setUsingHttpsOnly(false)  // the loopback service speaks plain HTTP
                           .setIsAutoLogin(false)
                           .setAutoAcceptGroupInvitation(role != "member-ask");
  if (auto error = client.initializeSDKWithOptions(options)) {
    std::fprintf(stderr, "[%s] start-up failed: %s\n", user.c_str(), error->errorDescription().c_str());
    return 1;
  }
  auto groups = client.groupManager();
  if (!groups) return 1;
  auto events = std::make_shared<TourGroupDelegate>(user);
  // Both delegates are added before the login, so that events and messages delivered right after
  // it are not missed.
  groups.value()->addDelegate(events);
  auto chat = client.chatManager();
  if (!chat) return 1;
  auto messages = std::make_shared<TourChatDelegate>();
  chat.value()->addDelegate(messages);
  if (const auto login = client.loginWithUsername(user, argv[5]); !login) {
    std::fprintf(stderr, "[%s] login failed: %s\n", user.c_str(), login.error().errorDescription().c_str());
    return 1;
  }
  step(user, "logged in");
  // The role functions borrow the managers and delegates by reference; the local variables here
  // keep them alive until the call returns.
  const int status = role == "owner"
                         ? runOwner(user, work, *groups.value(), *events, *chat.value(), *messages, members)
                         : runMember(user, work, *groups.value(), *events, *chat.value(), *messages, role == "member-ask");
  client.shutdown();
  return status;
}

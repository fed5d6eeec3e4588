// A tour of the chat room manager, written only against the public headers: one user's process
// against the loopback service, two processes to a tour. The "owner" creates a room and writes
// its id to ROOM_FILE, waits for a member, sets room attributes, mutes the member and waits for
// the member to leave, then destroys the room. The "member" reads the id, joins, sees the
// attributes and the mute arrive, overwrites one of the owner's attributes with force and
// leaves. Both print every step and every room event.
//   quarochat_room_tour CHAT_PORT REST_URL WORK_DIR USER PASSWORD owner|member ROOM_FILE
#include <quarochat/QuaroChat.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quarochat;
using namespace std::chrono_literals;

// Prints the room events and lets main wait for the ones the tour steps on.
class RoomTourDelegate : public QuaroChatroomManagerDelegate {
 public:
  explicit RoomTourDelegate(std::string user) : mUser(std::move(user)) {}

  // Stores the name before recording the event, so once waitFor("joined") has returned true,
  // joiner() already holds a name.
  void userDidJoinChatroom(const std::shared_ptr<QuaroChatroom>& room, const std::string& username,
                           const std::string& ext) override {
    {
      // The lock sits in its own block because note() takes the same non-recursive mutex; calling
      // it with the lock still held would deadlock.
      std::lock_guard<std::mutex> lock(mMutex);
      mJoiner = username;
    }
    note("joined", username + " joined " + room->chatroomId().value_or("") + " saying \"" + ext + "\"");
  }
  // The last user who joined.
  std::string joiner() {
    // The name is copied out under the lock, since a callback may be replacing it on another
    // thread.
    std::lock_guard<std::mutex> lock(mMutex);
    return mJoiner;
  }
  void userDidLeaveChatroom(const std::shared_ptr<QuaroChatroom>& room, const std::string& username) override {
    note("left", username + " left " + room->chatroomId().value_or(""));
  }
  void chatroomMuteListDidUpdateAddedMutedMembers(const std::shared_ptr<QuaroChatroom>& room,
                                                  const std::map<std::string, int64_t>& mutes) override {
    // Each muted member counts as one "muted" event; an empty map records nothing and wakes no
    // waiter.
    for (const auto& [name, until] : mutes) {
      note("muted", name + " is muted in " + room->chatroomId().value_or("") + " until " + std::to_string(until));
    }
  }
  void chatroomAttributesDidUpdated(const std::string& roomId, const std::map<std::string, std::string>& attributes,
                                    const std::string& from) override {
    std::string text;
    // Each pair brings its own leading space, and the map yields keys in sorted order: the owner's
    // two attributes print as " rule=be kind topic=welcome".
    for (const auto& [key, value] : attributes) text += " " + key + "=" + value;
    note("attributes", from + " set in " + roomId + ":" + text);
  }
  void chatroomAttributesDidRemoved(const std::string& roomId, const std::vector<std::string>& keys,
                                    const std::string& from) override {
    std::string text;
    for (const auto& key : keys) text += " " + key;
    note("removed", from + " removed in " + roomId + ":" + text);
  }
  void didDismissFromChatroom(const std::shared_ptr<QuaroChatroom>& room, QuaroChatroomBeKickedReason reason) override {
    // The tour never waits for this kind; it is recorded like the others but serves only as
    // output.
    note("dismissed",
         "out of " + room->chatroomId().value_or("") + " (reason " + std::to_string(static_cast<int>(reason)) + ")");
  }

  // Waits until an event of |kind| was printed; false after 30 s.
  bool waitFor(const std::string& kind) {
    std::unique_lock<std::mutex> lock(mMutex);
    // The predicate looks at the counts, not at the wake-up itself, so an event that came before
    // the call returns true at once, and spurious wake-ups do not end the wait.
    return mChanged.wait_for(lock, 30s, [&] { return mSeen.count(kind) != 0; });
  }

 private:
  // Every callback ends here: the line is printed first and the kind counted afterwards, so a step
  // that waits for the event prints below it.
  void note(const std::string& kind, const std::string& text) {
    std::printf("[%s] event: %s\n", mUser.c_str(), text.c_str());
    // Without the flush, output sent to a pipe or file would sit in the buffer and appear late.
    std::fflush(stdout);
    std::lock_guard<std::mutex> lock(mMutex);
    mSeen[kind] += 1;
    mChanged.notify_all();
  }
  std::string mUser;
  // Guards mSeen and mJoiner; mUser needs no lock because it does not change after construction.
  std::mutex mMutex;
  std::condition_variable mChanged;
  // Events counted by kind. Counts are never reset, so waitFor() means "has happened at least
  // once", not "happens again".
  std::map<std::string, int> mSeen;
  std::string mJoiner;
};

// Runs a non-blocking call and waits for what its completion gets.
template <typename T>
T awaitTour(const std::function<void(std::function<void(T)>)>& start) {
  // The promise is shared because std::function needs a copyable callable and a promise can only
  // be moved. The completion must run just once: a second set_value would throw.
  auto promise = std::make_shared<std::promise<T>>();
  start([promise](T value) { promise->set_value(std::move(value)); });
  // Blocks without a time limit until the completion has run, on whichever thread that is.
  return promise->get_future().get();
}

void step(const std::string& user, const std::string& text) {
  std::printf("[%s] %s\n", user.c_str(), text.c_str());
  std::fflush(stdout);
}

// Returns 1, the exit status of a failed step, so callers can report and leave in one statement.
int failed(const std::string& user, const std::string& what, const QuaroChatError& error) {
  std::fprintf(stderr, "[%s] %s failed: %d %s\n", user.c_str(), what.c_str(), static_cast<int>(error.code()),
               error.errorDescription().c_str());
  return 1;
}

int runOwner(const std::string& user, IQuaroChatroomManager& rooms, RoomTourDelegate& events,
             const std::string& roomFile) {
  const auto created = rooms.createChatroomWithSubject("tour room", "a room for the tour", {}, "welcome", 20);
  if (!created) return failed(user, "creating the room", created.error());
  const std::string roomId = created.value()->chatroomId().value_or("");
  step(user, "created room " + roomId + " (" + created.value()->subject().value_or("") + "), owner " +
                 created.value()->owner().value_or("(none)"));
  {
    // The inner block closes the stream, and so writes the id out, before the rename below.
    std::ofstream out(roomFile + ".tmp");
    out << roomId << "\n";
  }
  // The member polls for the final name, so the file gets that name only when complete; a
  // half-written id is never read.
  std::rename((roomFile + ".tmp").c_str(), roomFile.c_str());
  if (!events.waitFor("joined")) {
    std::fprintf(stderr, "[%s] no member joined\n", user.c_str());
    return 1;
  }
  using Outcome = std::pair<std::optional<QuaroChatError>, std::map<std::string, QuaroChatError>>;
  // This completion delivers two values while awaitTour carries one, so they are packed into a
  // pair.
  const Outcome set = awaitTour<Outcome>([&](auto done) {
    rooms.setChatroomAttributes(roomId, {{"topic", "welcome"}, {"rule", "be kind"}}, true,
                                [done](auto error, auto failedKeys) { done(Outcome(error, failedKeys)); });
  });
  if (set.first) return failed(user, "setting attributes", *set.first);
  step(user, "set attributes topic and rule");
  // Read only after "joined" was seen, so the name has been set.
  const std::string member = events.joiner();
  // The duration is in milliseconds: 60'000 is the minute printed below.
  const auto muted = rooms.muteMembers({member}, 60'000, roomId);
  if (!muted) return failed(user, "muting", muted.error());
  step(user, "muted " + member + " for a minute; mutes now: " + std::to_string(muted.value()->muteMembers().size()));
  // The member leaves only after its forced write has completed, so this wait also orders the
  // fetch below after that write.
  if (!events.waitFor("left")) {
    std::fprintf(stderr, "[%s] the member did not leave\n", user.c_str());
    return 1;
  }
  using Values = QuaroChatResult<std::optional<std::map<std::string, std::string>>>;
  // By now the member has replaced the topic, so the list should show "mine" rather than the
  // owner's "welcome".
  const Values values = awaitTour<Values>([&](auto done) { rooms.fetchChatroomAllAttributes(roomId, done); });
  if (!values) return failed(user, "fetching attributes", values.error());
  for (const auto& [key, value] : values.value().value_or(std::map<std::string, std::string>())) {
    step(user, "attribute " + key + " = " + value);
  }
  // The returned optional holds an error only on failure, so a true condition means the call
  // failed.
  if (auto error = rooms.destroyChatroom(roomId)) return failed(user, "destroying the room", *error);
  step(user, "destroyed room " + roomId);
  return 0;
}

int runMember(const std::string& user, IQuaroChatroomManager& rooms, RoomTourDelegate& events,
              const std::string& roomFile) {
  std::string roomId;
  // 300 tries with 100 ms between them give the owner about 30 seconds to publish the id.
  for (int tries = 0; tries < 300 && roomId.empty(); ++tries) {
    // Opened afresh on each try, as the file may not exist yet.
    std::ifstream in(roomFile);
    if (!(in >> roomId)) std::this_thread::sleep_for(100ms);
  }
  if (roomId.empty()) {
    std::fprintf(stderr, "[%s] no room id in %s\n", user.c_str(), roomFile.c_str());
    return 1;
  }
  using Joined = QuaroChatResult<std::shared_ptr<QuaroChatroom>>;
  const Joined joined = awaitTour<Joined>([&](auto done) { rooms.joinChatroom(roomId, "hello room", false, done); });
  if (!joined) return failed(user, "joining", joined.error());
  step(user, "joined room " + roomId);
  const auto details = rooms.getChatroomSpecificationFromServerWithId(roomId);
  if (!details) return failed(user, "reading the room's details", details.error());
  step(user, "room " + details.value()->subject().value_or("") + " is owned by " +
                 details.value()->owner().value_or("(none)") + ", " + std::to_string(details.value()->occupantsCount()) + " members");
  // Either arrival order works because past events stay counted. Each wait has its own 30 seconds,
  // so both together may take up to 60.
  if (!events.waitFor("attributes") || !events.waitFor("muted")) {
    std::fprintf(stderr, "[%s] the owner's attributes or mute did not arrive\n", user.c_str());
    return 1;
  }
  using Error = std::optional<QuaroChatError>;
  // Both outcomes are printed and the tour goes on: a refusal here is a result to show, not a
  // failed step.
  const Error own = awaitTour<Error>([&](auto done) { rooms.setChatroomAttribute(roomId, "topic", "mine", false, done); });
  step(user, std::string("setting the owner's topic without force: ") +
                 (own ? own->errorDescription() : std::string("accepted")));
  // Unlike the attempt above, an error here ends the tour.
  const Error forced =
      awaitTour<Error>([&](auto done) { rooms.setChatroomAttributeForced(roomId, "topic", "mine", false, done); });
  if (forced) return failed(user, "setting with force", *forced);
  step(user, "set topic with force");
  // Leaving is what the owner's wait for "left" depends on.
  if (auto error = rooms.leaveChatroom(roomId)) return failed(user, "leaving", *error);
  step(user, "left room " + roomId);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The program name plus seven arguments. Wrong usage exits with 2, a failed step with 1.
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s CHAT_PORT REST_URL WORK_DIR USER PASSWORD owner|member ROOM_FILE\n", argv[0]);
    return 2;
  }
  const std::string user = argv[4];
  const std::string role = argv[6];
  QuaroChatClient client;
  const auto options = QuaroChatOptions::optionsWithAppkey("demo#app")
                           .setWorkPath(argv[3])
                           .setEnableDnsConfig(false)
                           .setChatServer("127.0.0.1")
                           .setChatPort(std::atoi(argv[1]))
                           .setRestServer(argv[2])
                           .setUsingHttpsOnly(false)  // the loopback service speaks plain HTTP
                           .setIsAutoLogin(false);
  if (auto error = client.initializeSDKWithOptions(options)) return failed(user, "start-up", *error);
  auto rooms = client.roomManager();
  if (!rooms) return failed(user, "reaching the room manager", rooms.error());
  auto events = std::make_shared<RoomTourDelegate>(user);
  // Registered before login, so room events that follow the login find the delegate in place.
  rooms.value()->addDelegate(events);
  if (const auto login = client.loginWithUsername(user, argv[5]); !login) return failed(user, "login", login.error());
  step(user, "logged in");
  // Any role text other than "owner" runs the member's side.
  if (role == "owner") return runOwner(user, *rooms.value(), *events, argv[7]);
  return runMember(user, *rooms.value(), *events, argv[7]);
}

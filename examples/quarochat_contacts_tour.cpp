// A tour of the contact manager, written only against the public headers: one user's process
// against the loopback service. With ACTION "invite" the user sends PEER a friend request; with
// "accept" it waits for PEER's request and accepts it. Both then list their friends, block and
// unblock a user and print every friendship event.
//   quarochat_contacts_tour CHAT_PORT REST_URL WORK_DIR USER PASSWORD PEER invite|accept
#include <quarochat/QuaroChat.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace quarochat;
using namespace std::chrono_literals;

// Prints the friendship events and lets main wait for a request.
class TourDelegate : public QuaroChatContactManagerDelegate {
 public:
  explicit TourDelegate(std::string user) : mUser(std::move(user)) {}
  // Prints first and takes the lock afterwards, so the output does not hold up a thread in
  // waitForRequest. The name is stored before notify_all, because the woken waiter tests
  // mRequester. A later request replaces the name of an earlier one.
  void friendRequestDidReceiveFromUser(const std::string& username, const std::string& message) override {
    std::printf("[%s] friend request from %s: %s\n", mUser.c_str(), username.c_str(), message.c_str());
    std::fflush(stdout);
    std::lock_guard<std::mutex> lock(mMutex);
    mRequester = username;
    mChanged.notify_all();
  }
  void friendRequestDidApproveByUser(const std::string& username) override { print("accepted by", username); }
  void friendRequestDidDeclineByUser(const std::string& username) override { print("declined by", username); }
  void friendshipDidAddByUser(const std::string& username) override { print("now friends with", username); }
  void friendshipDidRemoveByUser(const std::string& username) override { print("no longer friends with", username); }

  // Returns the name of the user who asked, or an empty string when 30 seconds pass without a
  // request; main treats the empty string as a failure. The condition is tested before sleeping,
  // so a request that came in before this call is returned at once.
  std::string waitForRequest() {
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait_for(lock, 30s, [&] { return !mRequester.empty(); });
    return mRequester;
  }

 private:
  // Needs no lock: mUser is set in the constructor and not changed afterwards. The flush makes the
  // line appear at once even when stdout goes to a pipe or a file, where it would otherwise be
  // buffered.
  void print(const char* what, const std::string& username) {
    std::printf("[%s] %s %s\n", mUser.c_str(), what, username.c_str());
    std::fflush(stdout);
  }
  std::string mUser;
  std::mutex mMutex;
  std::condition_variable mChanged;
  // Guarded by mMutex. Empty means that no request has arrived yet, which is the condition
  // waitForRequest sleeps on.
  std::string mRequester;
};

void printList(const std::string& user, const char* name, const std::vector<std::string>& list) {
  std::printf("[%s] %s:", user.c_str(), name);
  for (const auto& entry : list) std::printf(" %s", entry.c_str());
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // Seven arguments and the program name make 8.
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s CHAT_PORT REST_URL WORK_DIR USER PASSWORD PEER invite|accept\n", argv[0]);
    return 2;
  }
  const std::string user = argv[4];
  const std::string peer = argv[6];
  const std::string action = argv[7];
  QuaroChatClient client;
  const auto options = QuaroChatOptions::optionsWithAppkey("demo#app")
                           .setWorkPath(argv[3])
                           .setEnableDnsConfig(false)
                           .setChatServer("127.0.0.1")
                           .setChatPort(std::atoi(argv[1]))
                           .setRestServer(argv[2])
                           .setUsingHttpsOnly(false)  // the loopback service speaks plain HTTP
                           .setIsAutoLogin(false);
  if (auto error = client.initializeSDKWithOptions(options)) {
    std::fprintf(stderr, "[%s] start-up failed: %s\n", user.c_str(), error->errorDescription().c_str());
    return 1;
  }
  auto contacts = client.contactManager();
  if (!contacts) return 1;
  auto events = std::make_shared<TourDelegate>(user);
  // Registered before the login, so that a request delivered as soon as the user is logged in
  // still reaches the delegate.
  contacts.value()->addDelegate(events);
  if (const auto login = client.loginWithUsername(user, argv[5]); !login) {
    std::fprintf(stderr, "[%s] login failed: %s\n", user.c_str(), login.error().errorDescription().c_str());
    return 1;
  }
  auto manager = contacts.value();
  if (action == "invite") {
    // Turns the callback into a blocking call: get() below waits until the callback has stored a
    // result. The lambda holds sent by reference, so this scope must not be left before that.
    std::promise<QuaroChatResult<std::string>> sent;
    manager->addContact(peer, "Hello from " + user, [&](QuaroChatResult<std::string> result) { sent.set_value(result); });
    const auto result = sent.get_future().get();
    if (!result) {
      std::fprintf(stderr, "[%s] request failed: %s\n", user.c_str(), result.error().errorDescription().c_str());
      return 1;
    }
    std::printf("[%s] friend request sent to %s\n", user.c_str(), result.value().c_str());
  } else {
    // Any ACTION other than "invite" ends up in this branch.
    const std::string requester = events->waitForRequest();
    if (requester.empty()) {
      std::fprintf(stderr, "[%s] no friend request arrived\n", user.c_str());
      return 1;
    }
    // The returned optional holds an error, so a true value means failure, the reverse of the
    // result types tested with ! above.
    if (auto error = manager->acceptInvitationForUsername(requester)) {
      std::fprintf(stderr, "[%s] accepting failed: %s\n", user.c_str(), error->errorDescription().c_str());
      return 1;
    }
    std::printf("[%s] accepted %s\n", user.c_str(), requester.c_str());
  }
  if (const auto friends = manager->getContactsFromServer()) printList(user, "friends on the server", friends.value());
  // A failure here is printed but does not end the tour; the lists below are still shown and the
  // exit status stays 0.
  if (auto error = manager->addUserToBlackList("spammer")) {
    std::fprintf(stderr, "[%s] blocking failed: %s\n", user.c_str(), error->errorDescription().c_str());
  }
  if (const auto blocked = manager->getBlackListFromServer()) printList(user, "blocked", blocked.value());
  (void)manager->removeUserFromBlackList("spammer");
  // If the list can't be read, value_or supplies an empty one and the line is printed without
  // names.
  printList(user, "blocked after unblocking", manager->getBlackList().value_or(std::vector<std::string>{}));
  return 0;
}

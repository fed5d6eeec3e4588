#pragma once
// The fixture of the public-API tests whose clients talk to the loopback chat service: the
// service with its users registered and started, a work folder per user, and clients started
// (and logged in) against it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quarochat/QuaroChatClient.h"
#include "tests/api/utils/LoopbackClientOptions.h"
#include "tests/support/LoopbackChatService.h"
#include "tests/support/TempDir.h"

namespace quarochat::test {

class LoopbackServiceTest : public ::testing::Test {
 protected:
  // A fixture whose service knows |users|, each with the password "<user>-password".
  explicit LoopbackServiceTest(std::vector<std::string> users) : mUsers(std::move(users)) {}

  void SetUp() override {
    for (const auto& user : mUsers) service.addUser(user, user + "-password");
    ASSERT_TRUE(service.start());
  }

  // Options of a client of |user| working in its own folder.
  QuaroChatOptions clientOptions(const std::string& user) {
    return loopbackClientOptions(work.file(user), service.chatPort(), service.restUrl());
  }

  // A client of |user| started with |options|, not logged in.
  std::unique_ptr<QuaroChatClient> started(const std::string& user, const QuaroChatOptions& options) {
    auto client = std::make_unique<QuaroChatClient>();
    const auto refused = client->initializeSDKWithOptions(options);
    EXPECT_FALSE(refused) << refused->errorDescription() << " (" << user << ")";
    return client;
  }
  std::unique_ptr<QuaroChatClient> started(const std::string& user) { return started(user, clientOptions(user)); }

  // A client of |user| started with |options|, then |beforeLogin| run on it (to add delegates),
  // then logged in.
  std::unique_ptr<QuaroChatClient> loggedIn(const std::string& user, const QuaroChatOptions& options,
                                            const std::function<void(QuaroChatClient&)>& beforeLogin = nullptr) {
    auto client = started(user, options);
    if (beforeLogin) beforeLogin(*client);
    const auto login = client->loginWithUsername(user, user + "-password");
    EXPECT_TRUE(login.hasValue()) << login.error().errorDescription();
    return client;
  }
  std::unique_ptr<QuaroChatClient> loggedIn(const std::string& user,
                                            const std::function<void(QuaroChatClient&)>& beforeLogin = nullptr) {
    return loggedIn(user, clientOptions(user), beforeLogin);
  }

  tenvik::test::LoopbackChatService service;
  xqtest::TempDir work;

 private:
  std::vector<std::string> mUsers;
};

}  // namespace quarochat::test

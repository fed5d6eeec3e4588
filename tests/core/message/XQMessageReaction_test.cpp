/*
 * Checks how a reaction's count, user list and own flag move when one user is added and removed,
 * including from starting values that don't agree with each other.
 */
#include "src/message/XQMessageReaction.h"

#include <gtest/gtest.h>

namespace tenvik {
namespace {

using Users = std::vector<std::string>;

TEST(XQMessageReactionTest, AddSelfTwiceCountsAndListsTheUserTwice) {
  XQMessageReaction reaction("+1", 0, {}, false);
  reaction.addSelf("me");
  reaction.addSelf("me");
  EXPECT_EQ(reaction.count(), 2);
  EXPECT_EQ(reaction.userList(), (Users{"me", "me"}));
  EXPECT_TRUE(reaction.state());

  // One removal clears the flag although a second "me" and a count of 1 remain.
  reaction.removeSelf("me");
  EXPECT_EQ(reaction.count(), 1);
  EXPECT_EQ(reaction.userList(), (Users{"me"}));
  EXPECT_FALSE(reaction.state());
}

TEST(XQMessageReactionTest, RemoveSelfWithoutOwnFlagKeepsCountButDropsFirstEqualName) {
  XQMessageReaction reaction("+1", 3, {"a", "me", "b", "me"}, false);
  // With the flag false the count stays 3, yet the "me" at index 1 still leaves the list.
  reaction.removeSelf("me");
  EXPECT_EQ(reaction.count(), 3);
  EXPECT_EQ(reaction.userList(), (Users{"a", "b", "me"}));

  reaction.removeSelf("nobody");
  EXPECT_EQ(reaction.userList(), (Users{"a", "b", "me"}));
}

TEST(XQMessageReactionTest, RemoveSelfNeverTakesTheCountBelowZero) {
  XQMessageReaction reaction("+1", 0, {"me"}, true);
  reaction.removeSelf("me");
  EXPECT_EQ(reaction.count(), 0);
  EXPECT_TRUE(reaction.userList().empty());
  EXPECT_FALSE(reaction.state());
}

}  // namespace
}  // namespace tenvik

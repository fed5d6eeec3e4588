#pragma once
// The group side of the loopback chat service: the REST endpoints of groups (creation, details,
// member pages, invitations and their answers, applications, joining and leaving, roles, mutes,
// block and allow lists, the announcement, shared files with their bytes, the user's groups,
// member attributes) and the group events the real service sends through the chat server to the
// members it concerns (invitation, joins and leaves, removals and blocks, admin and owner
// changes, mutes, the announcement, shared files, ...). A blocked user is put out of the group
// and may not join it again until unblocked. The REST caller is the user its bearer token belongs
// to. State lives in memory; there is no persistence.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/ChatTestServer.h"
#include "tests/support/TestHttpServer.h"

namespace tenvik::test {

class LoopbackGroupService {
 public:
  // |userOfToken| names the user of a bearer token ("" when unknown).
  LoopbackGroupService(ChatTestServer& chat, std::function<std::string(const std::string& token)> userOfToken);
  LoopbackGroupService(const LoopbackGroupService&) = delete;
  LoopbackGroupService& operator=(const LoopbackGroupService&) = delete;

  // The answer to |request| when it is a group endpoint; none otherwise.
  std::optional<TestHttpReply> answer(const TestHttpRequest& request);

  // A group as the service holds it.
  struct SharedFile {
    std::string id;
    std::string name;
    std::string owner;
    int64_t created = 0;
    std::string bytes;
  };
  struct Group {
    std::string id;
    std::string name;
    std::string description;
    std::string owner;
    std::set<std::string> admins;
    std::set<std::string> members;  // neither owner nor admin
    std::map<std::string, int64_t> mutes;
    std::set<std::string> bans;
    std::set<std::string> allowed;
    std::set<std::string> invited;
    std::set<std::string> applicants;
    std::set<std::string> shielding;  // members who block the group's messages
    int style = 0;
    int maxUsers = 200;
    bool inviteNeedConfirm = true;
    std::string custom;
    std::string announcement;
    bool allMuted = false;
    bool disabled = false;  // set by the service's operator
    std::vector<SharedFile> files;  // oldest first
    std::map<std::string, std::map<std::string, std::string>> attributes;  // member -> key -> value
  };

  // ---- What the service holds, for tests ----
  // A copy of group |groupId|; none for an unknown group.
  std::optional<Group> group(const std::string& groupId) const;
  // Puts |user| on the mute list of |groupId| until |until| (ms since 1970) as the service's
  // operator would, telling no one; |user| may be any name, also one no user has.
  void setMute(const std::string& groupId, const std::string& user, int64_t until);
  // Disables (or enables again) |groupId| as the service's operator would, telling its occupants.
  void setDisabled(const std::string& groupId, bool disabled);
  // The refusal of a message |user| sends to group |groupId| when she is not in it (never was,
  // left, was removed or blocked); none to let it through, or for an unknown group.
  std::optional<pb::Status> messageCheck(const std::string& user, const std::string& groupId) const;
  // Everyone in |groupId|: owner, admins and members.
  std::set<std::string> occupants(const std::string& groupId) const;
  // The bytes of the shared file |fileId| of |groupId|; none when there is no such file.
  std::optional<std::string> sharedFileBytes(const std::string& groupId, const std::string& fileId) const;
  // The group events sent so far, each "<to>:<operation number>:<group id>".
  std::vector<std::string> sentEvents() const;

 private:

  TestHttpReply answerGroup(const TestHttpRequest& request, const std::string& user, Group& group,
                            const std::string& rest);
  // The member attributes of "/sdk/metadata/chatgroup/<id>/...".
  TestHttpReply answerAttributes(const TestHttpRequest& request, const std::string& user, const std::string& rest);
  std::string groupJson(const Group& group, const std::string& viewer) const;
  static bool isOccupant(const Group& group, const std::string& user);
  static std::set<std::string> everyone(const Group& group);
  // Sends |to| the group event |operation| of |group| made by |from| naming |targets|.
  void notify(const std::string& to, const Group& group, int operation, const std::string& from,
              const std::vector<std::string>& targets = {}, const std::string& reason = {},
              const std::string& info = {});
  // The same to every occupant of |group| except |except|.
  void notifyAll(const Group& group, int operation, const std::string& from, const std::vector<std::string>& targets,
                 const std::string& reason = {}, const std::string& except = {}, const std::string& info = {});
  int64_t nowLocked();

  ChatTestServer& mChat;
  std::function<std::string(const std::string&)> mUserOfToken;
  mutable std::mutex mMutex;
  std::map<std::string, Group> mGroups;
  std::vector<std::string> mSent;
  uint64_t mNextGroup = 1;
  uint64_t mNextFile = 1;
  uint64_t mNextMeta = 1;
  int64_t mLastNow = 0;
};

}  // namespace tenvik::test

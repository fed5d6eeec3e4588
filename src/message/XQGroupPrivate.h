#pragma once
// The per-group operations object over one protocol room: its lock, its chat-room flag and its
// id. The protocol side (the handler of the room's operation answers, the protocol room object)
// lives in the groups subsystem above this layer and is attached here as a ProtocolSide.
// It also keeps what the older group REST interface reports of the group (subject, description,
// owner, settings, member count, message block, member and block lists); those REST calls are
// defined with the core (they need its configuration manager) and the readers here.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "src/message/XQGroupSetting.h"

namespace tenvik {

class XQConfigManager;

class XQGroupPrivate {
 public:
  // What the groups subsystem attaches to talk to the room over the chat protocol; it is
  // destroyed with the operations object, under the object's lock.
  class ProtocolSide {
   public:
    virtual ~ProtocolSide() = default;
  };

  // Makes the operations object of the group or, when |isChatroom|, chat room |mucId|, with no
  // protocol side yet.
  XQGroupPrivate(const std::string& mucId, bool isChatroom) : mIsChatroom(isChatroom), mMucId(mucId) {}
  virtual ~XQGroupPrivate();
  XQGroupPrivate(const XQGroupPrivate&) = delete;
  XQGroupPrivate& operator=(const XQGroupPrivate&) = delete;

  // Whether the object was made for a chat room (its errors then take chat-room codes).
  bool isChatroom() const { return mIsChatroom; }
  // The id of the group or chat room.
  const std::string& mucId() const { return mMucId; }
  // The attached protocol side, or null.
  ProtocolSide* protocolSide() const;
  // Attaches |side| in place of any earlier one.
  void setProtocolSide(std::unique_ptr<ProtocolSide> side);

  // ---- The older group REST interface (the requests are defined with the core) ----------------

  // Reads the group specification (with the member list when |withMembers|) over the REST hosts of
  // |configManager|; returns the error code.
  int fetchGroupSpecification(std::shared_ptr<XQConfigManager> configManager, bool withMembers);
  // Reads the block list; returns the error code.
  int fetchGroupBans(std::shared_ptr<XQConfigManager> configManager);
  // Adds |users| to the block list on the server (the kept block list does not change).
  int blockOccupants(std::shared_ptr<XQConfigManager> configManager, const std::vector<std::string>& users);
  // Does nothing in this interface and returns 0.
  int unblockOccupants(std::shared_ptr<XQConfigManager> configManager, const std::vector<std::string>& users);
  // Sets the time-out interval of those requests in seconds (10 unless set).
  void setRestTimeout(long seconds) { mRestTimeout = seconds; }

  // Applies the group |object| when its "groupId" is this id; false (nothing changed) otherwise.
  bool updateFromJsonObject(const rapidjson::Value& object);
  // The settings of the group |object|: style from "public", "membersonly" and "allowinvites",
  // the member limit from "maxusers".
  static std::unique_ptr<XQGroupSetting> groupSettingFromJsonObject(const rapidjson::Value& object);
  // Takes |setting|: its values are copied into the kept settings when there are some; null drops
  // the kept settings.
  void setSetting(std::unique_ptr<XQGroupSetting> setting);
  // Take |users| as the member / block list in place of the kept one; null drops the list.
  void setMembers(std::unique_ptr<std::vector<std::string>> users);
  void setBans(std::unique_ptr<std::vector<std::string>> users);

  // Copies of the kept values, read under the lock.
  std::string subject() const;
  std::string description() const;
  std::string owner() const;
  std::optional<XQGroupSetting> setting() const;
  int membersCount() const;
  bool isMessageBlocked() const;
  std::optional<std::vector<std::string>> members() const;
  std::optional<std::vector<std::string>> bans() const;

 protected:
  mutable std::recursive_mutex mMutex;

 private:
  // Sends |method| |path| (after the REST base URL) with |body| at most twice and returns the
  // code of |reader| for a 2xx answer or of the failure; the block-list calls (|blockList|) also
  // retry host failures, on the backup host for -5, and map 503 to 302 when |busyIs302|.
  int olderRestRequest(const std::shared_ptr<XQConfigManager>& configManager, const std::string& path,
                       const std::string& method, const std::vector<std::string>* users, bool blockList,
                       bool busyIs302, const std::function<int(const std::string&)>& reader);

  const bool mIsChatroom;
  const std::string mMucId;
  std::unique_ptr<ProtocolSide> mProtocolSide;
  std::string mSubject;
  std::string mDescription;
  std::string mOwner;
  std::unique_ptr<XQGroupSetting> mSetting;
  int32_t mMembersCount = 0;
  bool mMessageBlocked = false;
  std::unique_ptr<std::vector<std::string>> mMembers;
  std::unique_ptr<std::vector<std::string>> mBans;
  long mRestTimeout = 10;
};

}  // namespace tenvik

// The callback functions of room events: each queues one task on the session's callback thread
// that finds the room, applies the event to the room's shared data (and the store for a
// details change or a leave), and then calls every registered listener.
#include "foundation/XQLog.h"
#include "src/chatroom/XQChatroomJsonReader.h"
#include "src/chatroom/XQChatroomManager.h"

namespace tenvik {
namespace {

// Runs |apply| for each of |members| and, for the current user |user| among them, |applyToSelf|
// under the room record's lock.
void applyToMembers(XQMucPrivate& data, const std::vector<std::string>& members, const std::string& user,
                    const std::function<void(const std::string&)>& apply, const std::function<void()>& applyToSelf) {
  // |apply| runs outside the lock taken here, so it has to do its own locking if it needs any. A
  // name listed twice is applied twice, which the callers' add, remove and assign steps must
  // tolerate.
  for (const auto& member : members) {
    apply(member);
    if (member == user) {
      std::lock_guard<std::recursive_mutex> lock(data.mMutex);
      applyToSelf();
    }
  }
}

}  // namespace

// The way from an event to the callback thread for the callbacks below. Tasks capture their
// arguments by value, because the caller's references may be gone by the time a task runs.
void XQChatroomManager::post(std::function<void()> task) {
  // A task of a login that has ended is dropped: the rooms and listeners are the next user's.
  if (mSessionManager) task = mSessionManager->forThisLogin(std::move(task), "chat room event");
  mLifetime.post(mCallbackThread, std::move(task));
}

// Runs on the callback thread, inside a posted task. |change| and |call| are used before this
// returns, so callers may let them capture the task's locals by reference.
void XQChatroomManager::notifyRoom(
    const std::string& roomId, const std::function<void(XQChatroom& room)>& change,
    const std::function<void(XQChatroomManagerListener*, std::shared_ptr<XQChatroom>)>& call) {
  std::shared_ptr<XQChatroom> room = getChatroomWithSpecification(roomId);
  // An event for a room that cannot be found changes nothing and reaches no listener.
  if (!room) return;
  // |change| may be empty. It has returned before the first listener is called, so listeners see
  // the new state and run without the locks that |change| took.
  if (change) change(*room);
  forEachListener([&](XQChatroomManagerListener* listener) { call(listener, room); });
}

void XQChatroomManager::callbackLeaveChatroom(const std::string& roomId, XQMuc::XQMucLeaveReason reason) {
  post([this, roomId, reason] {
    // The change ignores its room argument and takes the room out of the joined ones. The shared
    // pointer held by notifyRoom keeps the object alive, so listeners still receive it after the
    // removal. shouldDeleteConversation is asked when the task runs, not when the event arrives.
    notifyRoom(
        roomId, [&](XQChatroom&) { removeMyChatroom(roomId, shouldDeleteConversation()); },
        [&](XQChatroomManagerListener* listener, std::shared_ptr<XQChatroom> room) {
          listener->onLeaveChatroom(room, reason);
        });
  });
}

void XQChatroomManager::callbackChatroomSpecificationChanged(const std::string& roomId,
                                                             const std::string& changeText) {
  post([this, roomId, changeText] {
    std::shared_ptr<XQChatroom> room = getChatroomWithSpecification(roomId);
    if (!room) return;
    // Listeners are called whatever comes of this step, even when the text was unusable or its
    // time stamps were rejected and the room stayed as it was.
    applySpecificationChange(roomId, room, changeText);
    forEachListener([&](XQChatroomManagerListener* listener) { listener->onUpdateSpecificationFromChatroom(room); });
  });
}

// Applies the name, the description and the user limit independently: each has its own time stamp
// per room, so an outdated name does not hold back a newer description. The store is written once
// at the end, and only if at least one value was taken over.
void XQChatroomManager::applySpecificationChange(const std::string& roomId, std::shared_ptr<XQChatroom> room,
                                                 const std::string& changeText) {
  const XQChatroomJsonReader::SpecificationChange change = XQChatroomJsonReader::specificationChange(changeText);
  if (!change.usable) return;
  XQMucPrivate& data = room->mucPrivate();
  bool changed = false;
  // Each key present is checked (and its first time stamp recorded) whatever its value's type.
  if (change.hasName && checkAndSaveSpecificationChangedTimestamp(roomId, "name", change.timestamp) && change.name) {
    std::lock_guard<std::recursive_mutex> lock(data.mMutex);
    data.mMucSubject = *change.name;
    changed = true;
  }
  if (change.hasDescription &&
      checkAndSaveSpecificationChangedTimestamp(roomId, "description", change.timestamp) && change.description) {
    std::lock_guard<std::recursive_mutex> lock(data.mMutex);
    data.mMucDescription = *change.description;
    changed = true;
  }
  // The settings are tested before the time stamp, so a room without settings records no stamp for
  // the limit, and the same change can still be applied later.
  if (change.hasMaxUsers && room->chatroomSetting() &&
      checkAndSaveSpecificationChangedTimestamp(roomId, "max_users", change.timestamp) && change.maxUsers) {
    // A details read may have installed other settings since the look above: the limit goes into
    // a copy of the settings installed now, which replaces them whole.
    std::lock_guard<std::recursive_mutex> lock(data.mMutex);
    if (data.mMucSetting) {
      // Code that already holds the old settings pointer keeps an unchanged object, as the new
      // limit is written into the copy before it is installed.
      std::shared_ptr<XQMucSetting> setting = data.mMucSetting->copy();
      setting->mMaxUsers = *change.maxUsers;
      data.setSetting(std::move(setting));
      changed = true;
    }
  }
  // Done after the locks above are released, so the store is not written while this function holds
  // the room's mutex.
  if (changed && mDatabase) mDatabase->updateChatroom(room);
}

void XQChatroomManager::callbackMemberJoin(const std::string& roomId, const std::string& user, int memberCount,
                                           const std::string& ext) {
  post([this, roomId, user, memberCount, ext] {
    std::shared_ptr<XQChatroom> room = getChatroomWithSpecification(roomId);
    if (!room) return;
    XQMucPrivate& data = room->mucPrivate();
    // A user who is neither a normal member nor an admin by these checks enters no list, but the
    // count and the listeners below are still served.
    if (data.isNormalMember(user)) {
      data.addMember(user, false);
    } else if (data.isAdmin(user)) {
      data.addOnlineAdmin(user, false);
    }
    // The count comes with the event and is not derived from the member list, which may hold fewer
    // names than the room has members.
    changeChatroomMemberCount(room, memberCount);
    forEachListener([&](XQChatroomManagerListener* listener) { listener->onMemberJoinedChatroom(room, user, ext); });
  });
}

void XQChatroomManager::callbackMemberLeave(const std::string& roomId, const std::string& user, int memberCount) {
  post([this, roomId, user, memberCount] {
    std::shared_ptr<XQChatroom> room = getChatroomWithSpecification(roomId);
    if (!room) return;
    XQMucPrivate& data = room->mucPrivate();
    // The other branch takes everyone who is not a normal member, without asking isAdmin as the
    // join does.
    if (data.isNormalMember(user)) {
      data.removeMember(user);
    } else {
      data.removeOnlineAdmin(user);
    }
    changeChatroomMemberCount(room, memberCount);
    forEachListener([&](XQChatroomManagerListener* listener) { listener->onMemberLeftChatroom(room, user); });
  });
}

void XQChatroomManager::callbackAddMutes(const std::string& roomId, const std::vector<std::string>& members,
                                         long long muteExpire) {
  post([this, roomId, members, muteExpire] {
    notifyRoom(
        roomId,
        [&](XQChatroom& room) {
          std::vector<std::pair<std::string, int64_t>> mutes;
          // One expiry holds for the whole list; handleMUCOperation passes kPermanentMuteExpiry
          // here when the event carries no details per member.
          for (const auto& member : members) mutes.emplace_back(member, muteExpire);
          room.mucPrivate().addMutes(mutes, false);
        },
        [&](XQChatroomManagerListener* listener, std::shared_ptr<XQChatroom> room) {
          listener->onAddMutesFromChatroom(room, members, muteExpire);
        });
  });
}

// The form for events that give each member an expiry of its own.
void XQChatroomManager::callbackAddMutes(const std::string& roomId, const std::map<std::string, long long>& mutes) {
  post([this, roomId, mutes] {
    const std::string user = currentUser();
    std::vector<std::string> names;
    // Collected before the room is changed, for the listener call that takes plain names; they
    // come out in the map's sorted order.
    for (const auto& [name, expiry] : mutes) names.push_back(name);
    notifyRoom(
        roomId,
        [&](XQChatroom& room) {
          XQMucPrivate& data = room.mucPrivate();
          for (const auto& [name, expiry] : mutes) {
            data.addMutes({{name, expiry}}, false);
            // The current user's own expiry is also kept in a field of the room, which
            // callbackRemoveMutes sets back to 0.
            if (name == user) {
              std::lock_guard<std::recursive_mutex> lock(data.mMutex);
              data.mMuteUntilTimestamp = expiry;
            }
          }
        },
        [&](XQChatroomManagerListener* listener, std::shared_ptr<XQChatroom> room) {
          // Both listener forms are called for one event, the list form first. It carries
          // kPermanentMuteExpiry for the whole list, so the real times are found only in the map
          // form: with a muted until 5000, the first call names a without that time and the second
          // gives a with 5000.
          listener->onAddMutesFromChatroom(room, names, kPermanentMuteExpiry);
          listener->onAddMutesFromChatroom(room, mutes);
        });
  });
}

void XQChatroomManager::callbackRemoveMutes(const std::string& roomId, const std::vector<std::string>& members) {
  post([this, roomId, members] {
    const std::string user = currentUser();
    notifyRoom(
        roomId,
        [&](XQChatroom& room) {
          XQMucPrivate& data = room.mucPrivate();
          // The list entry goes for each member named; the room's own mute time is reset only if
          // the current user is among them, so other users' unmutes leave it alone.
          applyToMembers(
              data, members, user, [&](const std::string& member) { data.removeMute(member); }, [&] { data.mMuteUntilTimestamp = 0; });
        },
        [&](XQChatroomManagerListener* listener, std::shared_ptr<XQChatroom> room) {
          listener->onRemoveMutesFromChatroom(room, members);
        });
  });
}

void XQChatroomManager::callbackAddWhiteList(const std::string& roomId, const std::vector<std::string>& members) {
  post([this, roomId, members] {
    const std::string user = currentUser();
    notifyRoom(
        roomId,
        [&](XQChatroom& room) {
          XQMucPrivate& data = room.mucPrivate();
          // Keeps the list and the current user's own flag in step: the flag turns true only when
          // that user is named in the event.
          applyToMembers(
              data, members, user, [&](const std::string& member) { data.addWhiteListMember(member); }, [&] { data.mIsInWhiteList = true; });
        },
        [&](XQChatroomManagerListener* listener, std::shared_ptr<XQChatroom> room) {
          listener->onAddWhiteListMembersFromChatroom(room, members);
        });
  });
}

void XQChatroomManager::callbackRemoveWhiteList(const std::string& roomId, const std::vector<std::string>& members) {
  post([this, roomId, members] {
    const std::string user = currentUser();
    notifyRoom(
        roomId,
        [&](XQChatroom& room) {
          XQMucPrivate& data = room.mucPrivate();
          // The reverse of callbackAddWhiteList: the flag turns false only when the current user
          // is named, and the listeners are told about the full list either way.
          applyToMembers(
              data, members, user, [&](const std::string& member) { data.removeWhiteList(member); }, [&] { data.mIsInWhiteList = false; });
        },
        [&](XQChatroomManagerListener* listener, std::shared_ptr<XQChatroom> room) {
          listener->onRemoveWhiteListMembersFromChatroom(room, members);
        });
  });
}

void XQChatroomManager::callbackAllMembersMuted(const std::string& roomId) {
  post([this, roomId] {
    notifyRoom(
        roomId,
        [](XQChatroom& room) {
          XQMucPrivate& data = room.mucPrivate();
          // The lock ends with this lambda, so the listeners below are called without it.
          std::lock_guard<std::recursive_mutex> lock(data.mMutex);
          data.mAllMembersMuted = true;
        },
        [](XQChatroomManagerListener* listener, std::shared_ptr<XQChatroom> room) {
          listener->onAllMemberMuteChangedFromChatroom(room, true);
        });
  });
}

void XQChatroomManager::callbackAllMembersUnmuted(const std::string& roomId) {
  post([this, roomId] {
    notifyRoom(
        roomId,
        [](XQChatroom& room) {
          XQMucPrivate& data = room.mucPrivate();
          std::lock_guard<std::recursive_mutex> lock(data.mMutex);
          // Lifts only the room-wide flag; the mutes of single members are kept apart and stay in
          // force.
          data.mAllMembersMuted = false;
        },
        [](XQChatroomManagerListener* listener, std::shared_ptr<XQChatroom> room) {
          listener->onAllMemberMuteChangedFromChatroom(room, false);
        });
  });
}

void XQChatroomManager::callbackAddAdmin(const std::string& roomId, const std::string& user) {
  post([this, roomId, user] {
    const std::string me = currentUser();
    notifyRoom(
        roomId,
        [&](XQChatroom& room) {
          XQMucPrivate& data = room.mucPrivate();
          // Held over the whole change, so that code taking the same lock does not see the user
          // between two roles. The mutex is recursive, so calls below may take it again on this
          // thread.
          std::lock_guard<std::recursive_mutex> lock(data.mMutex);
          // Must be read before removeMember, after which it would be false in every case. A user
          // found in the member list becomes an admin and an online admin; one who is not in it
          // becomes an admin only.
          const bool wasMember = data.mMembers.copy().count(user) > 0;
          data.addAdmin(user, false);
          data.removeMember(user);
          if (wasMember) data.addOnlineAdmin(user, false);
          if (user == me) data.mMemberType = XQMucPrivate::ROLE_ADMIN;
        },
        [&](XQChatroomManagerListener* listener, std::shared_ptr<XQChatroom> room) {
          listener->onAddAdminFromChatroom(room, user);
        });
  });
}

void XQChatroomManager::callbackRemoveAdmin(const std::string& roomId, const std::string& user) {
  post([this, roomId, user] {
    const std::string me = currentUser();
    notifyRoom(
        roomId,
        [&](XQChatroom& room) {
          XQMucPrivate& data = room.mucPrivate();
          // One lock over the three list changes and the role, for the same reason as in
          // callbackAddAdmin.
          std::lock_guard<std::recursive_mutex> lock(data.mMutex);
          data.removeAdmin(user);
          // The user stays in the room as a member and is added whether or not the admin list held
          // the name.
          data.addMember(user, false);
          data.removeOnlineAdmin(user);
          if (user == me) data.mMemberType = XQMucPrivate::ROLE_MEMBER;
        },
        [&](XQChatroomManagerListener* listener, std::shared_ptr<XQChatroom> room) {
          listener->onRemoveAdminFromChatroom(room, user);
        });
  });
}

void XQChatroomManager::callbackAssignOwner(const std::string& roomId, const std::string& newOwner,
                                            const std::string& oldOwner) {
  post([this, roomId, newOwner, oldOwner] {
    const std::string me = currentUser();
    notifyRoom(
        roomId,
        [&](XQChatroom& room) {
          XQMucPrivate& data = room.mucPrivate();
          // Owner, lists and the current user's role change under one lock, so a reader that takes
          // it does not find the old owner next to the new role.
          std::lock_guard<std::recursive_mutex> lock(data.mMutex);
          data.setOwner(newOwner);
          data.addMember(oldOwner, false);
          // The new owner leaves the list held so far, admin or member, while the old owner has
          // just become a member. Example: a hands the room to admin b; a joins the members, b
          // leaves the admins.
          if (data.isAdmin(newOwner)) {
            data.removeAdmin(newOwner);
          } else {
            data.removeMember(newOwner);
          }
          // The new owner is tested first, so a user named on both sides ends as the owner. For
          // anyone else the own role does not change.
          if (newOwner == me) {
            data.mMemberType = XQMucPrivate::ROLE_OWNER;
          } else if (oldOwner == me) {
            data.mMemberType = XQMucPrivate::ROLE_MEMBER;
          }
        },
        [&](XQChatroomManagerListener* listener, std::shared_ptr<XQChatroom> room) {
          listener->onAssignOwnerFromChatroom(room, newOwner, oldOwner);
        });
  });
}

void XQChatroomManager::callbackUpdateAnnouncement(const std::string& roomId, const std::string& announcement) {
  post([this, roomId, announcement] {
    notifyRoom(
        roomId,
        [&](XQChatroom& room) {
          XQMucPrivate& data = room.mucPrivate();
          std::lock_guard<std::recursive_mutex> lock(data.mMutex);
          // An empty text is valid and clears the announcement; handleMUCOperation sends a
          // deletion through here that way, so listeners get "" for it.
          data.mMucAnnouncement = announcement;
        },
        [&](XQChatroomManagerListener* listener, std::shared_ptr<XQChatroom> room) {
          listener->onUpdateAnnouncementFromChatroom(room, announcement);
        });
  });
}

void XQChatroomManager::callbackChatRoomMetaChanged(std::string roomId, const std::string& attributes,
                                                    std::string user) {
  // Logged on the calling thread when the event arrives, so the line appears even if the task is
  // later dropped.
  XQLog::info() << "XQChatroomManager::callbackChatRoomMetaChanged";
  post([this, roomId, attributes, user] {
    // Unlike the other room events, this one looks up no room and changes no room data. Listeners
    // get the id and the attribute text unparsed, also for a room that has no object here; only an
    // empty id is dropped.
    if (roomId.empty()) return;
    forEachListener([&](XQChatroomManagerListener* listener) {
      listener->onChatroomAttributesChanged(roomId, attributes, user);
    });
  });
}

void XQChatroomManager::callbackChatRoomMetaRemoved(std::string roomId, const std::string& attributes,
                                                    std::string user) {
  XQLog::info() << "XQChatroomManager::callbackChatRoomMetaRemoved";
  // Handled like a change of attributes, but passed to a listener method of its own, so that a
  // removal can be told from a new value.
  post([this, roomId, attributes, user] {
    if (roomId.empty()) return;
    forEachListener([&](XQChatroomManagerListener* listener) {
      listener->onChatroomAttributesRemoved(roomId, attributes, user);
    });
  });
}

}  // namespace tenvik

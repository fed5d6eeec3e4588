#pragma once
// The sender of one room's group and chat-room operations: builds each as a MUCBody in a
// MUCMeta, sends it as a tracked send through the protocol client, and hands every result (the
// server's answer, or the echo of the own operation among incoming MUC events) to one
// MUCOperationHandler. The groups subsystem's record of a room owns one.
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/JID.h"
#include "protocol/MUCBody.h"
#include "protocol/MUCOperationHandler.h"
#include "protocol/SyncTrackHandler.h"

namespace tenvik::protocol {

class ChatClient;

class MUC : public SyncTrackHandler {
 public:
  // The sender of `room`'s operations through `client` (may be null: nothing is sent), aimed at
  // `receiver`, reporting to `handler`; registers itself with the client.
  MUC(ChatClient* client, const JID& room, const JID& receiver, MUCOperationHandler* handler);
  MUC(const MUC&) = delete;
  MUC& operator=(const MUC&) = delete;
  // Drops the tracked sends and the registration; no result reaches the object afterwards.
  ~MUC() override;

  const JID& room() const { return room_; }
  // Forgets the handler; later results are dropped.
  void removeOperationHandler() { handler_ = nullptr; }

  // Each operation sends one body from `from`; arguments as their names say.
  void create(const JID& from, const MUCBody::Setting& setting, const std::vector<JID>& members,
              const std::string& reason);
  void destroy(const JID& from);
  // Returns the id of the meta sent, 0 without a client.
  uint64_t join(const JID& from, const std::string& ext, bool leaveOtherRooms);
  uint64_t leave(const JID& from);
  void apply(const JID& from, const JID& to, const std::string& reason);
  void acceptApply(const JID& from, const JID& applicant);
  void declineApply(const JID& from, const JID& applicant, const std::string& reason);
  void invite(const JID& from, const std::vector<JID>& members, const std::string& reason);
  void acceptInvite(const JID& from, const JID& inviter);
  void declineInvite(const JID& from, const JID& inviter, const std::string& reason);
  void kick(const JID& from, const std::vector<JID>& members);
  void getBlackList(const JID& from);
  void ban(const JID& from, const std::vector<JID>& members);
  void allow(const JID& from, const std::vector<JID>& members);
  void update(const JID& from, const MUCBody::Setting& setting);
  void block(const JID& from);
  void unblock(const JID& from);

  // The server's answer `download` to the operation numbered `tag`.
  void handleSync(const SyncDL& download, int tag) override;
  using SyncTrackHandler::handleSync;
  // The echo `body` of an own operation; true when the handler took it.
  bool handleMUCOperationResult(const MUCBody& body);

 private:
  // Sends `body` (operation `op`, from `from`) and returns the meta id.
  uint64_t sendBody(MUCBody::Operation op, const JID& from, const std::vector<JID>& tos,
                    const std::string& reason, const MUCBody::Setting* setting,
                    bool isChatroom = false, const std::string& ext = {},
                    bool leaveOtherRooms = false);

  ChatClient* client_;
  JID room_;
  JID receiver_;
  MUCOperationHandler* handler_;
};

}  // namespace tenvik::protocol

#pragma once
// The protocol side of one group's or chat room's operations object: it owns the room's protocol
// room object on the session's protocol client and hears, as its operation handler, every answer
// to the room's operations, which it hands to the waiting operation as an error code. Attached
// to an XQGroupPrivate by createMUCRoomIfNecessary and dropped by destroyMUCRoomIfNecessary.
#include <memory>
#include <string>

#include "protocol/JID.h"
#include "protocol/MUC.h"
#include "protocol/MUCBody.h"
#include "protocol/MUCOperationHandler.h"
#include "protocol/Status.h"
#include "protocol/SyncDL.h"
#include "src/message/XQGroupPrivate.h"

namespace tenvik {

class XQGroupPrivateProtocol : public XQGroupPrivate::ProtocolSide, public protocol::MUCOperationHandler {
 public:
  // Makes the room object of |roomJid| on |client|, addressed to the service at |chatDomain|,
  // whose answers wake the operations of |owner| (which outlives this object).
  XQGroupPrivateProtocol(XQGroupPrivate& owner, protocol::ChatClient* client, const protocol::JID& roomJid,
                         const std::string& chatDomain);
  // Detaches from the room object and deletes it; no answer reaches this object afterwards.
  ~XQGroupPrivateProtocol() override;
  XQGroupPrivateProtocol(const XQGroupPrivateProtocol&) = delete;
  XQGroupPrivateProtocol& operator=(const XQGroupPrivateProtocol&) = delete;

  // The protocol client the room object was made on.
  protocol::ChatClient* client() const { return mClient; }
  // The room object.
  protocol::MUC& room() { return *mRoom; }

  // The echo |body| of the own operation |operation| of |muc|: wakes its waiter; true when one
  // was waiting (the event is then consumed).
  bool handleMUCOperationResult(protocol::MUC* muc, protocol::MUCBody::Operation operation, bool success,
                                const protocol::MUCBody& body) override;
  // The server's answer |download| to the operation |operation| of |muc|: wakes its waiter and,
  // for a join, keeps the join's status text.
  void handleMUCOperationResult(protocol::MUC* muc, protocol::MUCBody::Operation operation, bool success,
                                const protocol::SyncDL& download) override;

  // The error code of a group event's |status| (may be null) of a chat room when |isChatroom|.
  static int errorFromStatus(const protocol::MUCBody::Status* status, bool isChatroom);
  // The error code of a download's |status| (may be null) of a chat room when |isChatroom|.
  static int errorFromStatus(const protocol::Status* status, bool isChatroom);
  // Keeps, from the first meta of a join's answer |download|, the status text of the room.
  void setChatRoomInfoWhenJoin(const protocol::SyncDL& download);

 private:
  XQGroupPrivate& mOwner;
  protocol::ChatClient* mClient;
  std::unique_ptr<protocol::MUC> mRoom;
};

}  // namespace tenvik

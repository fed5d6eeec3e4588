#pragma once
// Events that the user's other devices caused: contact, group, thread, silent-mode,
// roaming-delete and conversation changes. Every operation does nothing by default.
#include <string>
#include <vector>

#include "protocol/JID.h"
#include "protocol/MUCBody.h"
#include "protocol/RosterOperation.h"

namespace tenvik::protocol {

class MultiDevicesEventHandler {
 public:
  virtual ~MultiDevicesEventHandler() = default;
  // A contact operation `op` on `userName` at roster version `rosterVersion`.
  virtual void handleMultiDevicesContactEvent(RosterOperation op, const std::string& userName,
                                              const std::string& rosterVersion) {
    (void)op;
    (void)userName;
    (void)rosterVersion;
  }
  // A group operation `op` on `mucUserName` aimed at `tos`.
  virtual void handleMultiDevicesGroupEvent(MUCBody::Operation op, const std::string& mucUserName,
                                            const std::vector<JID*>& tos) {
    (void)op;
    (void)mucUserName;
    (void)tos;
  }
  // A thread operation `op` described by `body`.
  virtual void handleMultiDevicesThreadEvent(MUCBody::Operation op, const MUCBody* body) {
    (void)op;
    (void)body;
  }
  virtual void handleMultiDevicesUndisturbEvent(const std::string& data) { (void)data; }
  virtual void handleMultiDevicesRoamingDeleteEvent(const std::string& payload) { (void)payload; }
  virtual void handleMultiDevicesConversationEvent(const std::string& payload) { (void)payload; }
};

}  // namespace tenvik::protocol

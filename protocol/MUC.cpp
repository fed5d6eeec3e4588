/*
 * Turns each call for a room operation into one MUCBody, sends it as a tracked MUCMeta and reports
 * the outcome to the handler. The operation methods differ in what they pass to sendBody, which
 * hands the operation number to the client as the tag. A result comes back through handleSync,
 * where the tag names the operation, or through handleMUCOperationResult, where the body does. The
 * client must outlive this object, whose destructor still calls it.
 */
#include "protocol/MUC.h"

#include <memory>

#include "protocol/ChatClient.h"
#include "protocol/MUCMeta.h"

namespace tenvik::protocol {

MUC::MUC(ChatClient* client, const JID& room, const JID& receiver, MUCOperationHandler* handler)
    : client_(client), room_(room), receiver_(receiver), handler_(handler) {
  if (client_) client_->registerMUC(this);
}

MUC::~MUC() {
  if (!client_) return;
  // The client was given a raw `this` on construction and with each send, so both uses are
  // withdrawn before the memory goes.
  client_->removeSyncHandler(this);
  client_->removeMUC(this);
}

uint64_t MUC::sendBody(MUCBody::Operation op, const JID& from, const std::vector<JID>& tos,
                       const std::string& reason, const MUCBody::Setting* setting,
                       bool isChatroom, const std::string& ext, bool leaveOtherRooms) {
  if (!client_) return 0;
  // An empty target list becomes null and an empty reason leaves its field absent, so
  // destroy(from) carries just room, operation and sender.
  auto body = std::make_unique<MUCBody>(room_, op, from, tos.empty() ? nullptr : &tos, reason,
                                        setting);
  if (isChatroom) body->setIsChatroom();
  // setExt would store an empty text as a present field; the check keeps it absent.
  if (!ext.empty()) body->setExt(ext);
  if (leaveOtherRooms) body->setLeaveOtherRooms(true);
  MUCMeta meta(receiver_, std::move(body));
  client_->send(meta, this, op, true);
  return meta.metaId();
}

void MUC::create(const JID& from, const MUCBody::Setting& setting,
                 const std::vector<JID>& members, const std::string& reason) {
  sendBody(MUCBody::CREATE, from, members, reason, &setting);
}
void MUC::destroy(const JID& from) { sendBody(MUCBody::DESTROY, from, {}, {}, nullptr); }
// Join and leave are the two operations sent with the chat-room flag; the others leave it unset.
uint64_t MUC::join(const JID& from, const std::string& ext, bool leaveOtherRooms) {
  return sendBody(MUCBody::JOIN, from, {}, {}, nullptr, true, ext, leaveOtherRooms);
}
uint64_t MUC::leave(const JID& from) {
  return sendBody(MUCBody::LEAVE, from, {}, {}, nullptr, true);
}
void MUC::apply(const JID& from, const JID& to, const std::string& reason) {
  sendBody(MUCBody::APPLY, from, {to}, reason, nullptr);
}
void MUC::acceptApply(const JID& from, const JID& applicant) {
  sendBody(MUCBody::APPLY_ACCEPT, from, {applicant}, {}, nullptr);
}
void MUC::declineApply(const JID& from, const JID& applicant, const std::string& reason) {
  sendBody(MUCBody::APPLY_DECLINE, from, {applicant}, reason, nullptr);
}
void MUC::invite(const JID& from, const std::vector<JID>& members, const std::string& reason) {
  sendBody(MUCBody::INVITE, from, members, reason, nullptr);
}
void MUC::acceptInvite(const JID& from, const JID& inviter) {
  sendBody(MUCBody::INVITE_ACCEPT, from, {inviter}, {}, nullptr);
}
void MUC::declineInvite(const JID& from, const JID& inviter, const std::string& reason) {
  sendBody(MUCBody::INVITE_DECLINE, from, {inviter}, reason, nullptr);
}
void MUC::kick(const JID& from, const std::vector<JID>& members) {
  sendBody(MUCBody::KICK, from, members, {}, nullptr);
}
void MUC::getBlackList(const JID& from) {
  sendBody(MUCBody::GET_BLACKLIST, from, {}, {}, nullptr);
}
void MUC::ban(const JID& from, const std::vector<JID>& members) {
  sendBody(MUCBody::BAN, from, members, {}, nullptr);
}
void MUC::allow(const JID& from, const std::vector<JID>& members) {
  sendBody(MUCBody::ALLOW, from, members, {}, nullptr);
}
void MUC::update(const JID& from, const MUCBody::Setting& setting) {
  sendBody(MUCBody::UPDATE, from, {}, {}, &setting);
}
void MUC::block(const JID& from) { sendBody(MUCBody::BLOCK, from, {}, {}, nullptr); }
void MUC::unblock(const JID& from) { sendBody(MUCBody::UNBLOCK, from, {}, {}, nullptr); }

void MUC::handleSync(const SyncDL& download, int tag) {
  const Status* status = download.status();
  // Without a status there is no outcome to report, so the handler is not called.
  if (!status || !handler_) return;
  handler_->handleMUCOperationResult(this, static_cast<MUCBody::Operation>(tag),
                                     status->statusCode() == 0, download);
}

bool MUC::handleMUCOperationResult(const MUCBody& body) {
  const int op = body.operation();
  // An absent operation reads as -1 and fails the lower bound. PRESENCE (17) lies just past
  // UNBLOCK (16), so it and the later events return false.
  if (op < MUCBody::CREATE || op > MUCBody::UNBLOCK || !handler_) return false;
  const auto* status = body.status();
  // A body without a status counts as success, unlike in handleSync; a status without an error
  // code reads as -1 and counts as failure.
  const bool success = !status || status->statusCode() == 0;
  return handler_->handleMUCOperationResult(this, static_cast<MUCBody::Operation>(op), success, body);
}

}  // namespace tenvik::protocol

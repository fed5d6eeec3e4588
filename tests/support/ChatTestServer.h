#pragma once
// A loopback chat server for tests and the demo: speaks plexo frames over TCP (optionally TLS)
// on 127.0.0.1 with its own framing, compression and cipher code, written apart from the
// client's codec so that one bug cannot hide on both sides. It logs users in (password or token
// JSON, optional RSA/AES-256-GCM key exchange), answers unread requests and pings, acknowledges
// uploaded metas and routes them into the receiver's queues, serves queue pulls page by page,
// and lets tests script its answers (refuse, delay, drop) and push notices, kicks and redirects.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "plexo.pb.h"

namespace tenvik::pb {
class MUCBody;
}  // namespace tenvik::pb

namespace tenvik::test {

class ChatTestServer {
 public:
  // The server's RSA key (for unwrapping session keys and for TLS) and its self-signed
  // certificate for localhost / 127.0.0.1, made at test time.
  struct Keys {
    std::string privateKeyPem;
    std::string publicKeyPem;    // SubjectPublicKeyInfo, sent with ENCRYPT_ENABLE
    std::string certificatePem;  // the trust anchor for TLS clients
  };

  struct Options {
    // 0 picks an ephemeral port.
    uint16_t port = 0;
    bool tls = false;
    // Answer ENCRYPT_ENABLE with the public key until the client logs in with a wrapped key.
    bool requireEncryption = false;
    // The 7 bytes of additional data of every AES-GCM payload.
    std::string gcmAad = "TNVK-v1";
    size_t pageSize = 20;
    uint32_t maxFrameLength = 16 * 1024 * 1024;
    // Compress downlink payloads with zlib when that makes them smaller.
    bool compressDownlinks = true;
  };

  // What a login frame asked for, as a login script sees it.
  struct LoginRequest {
    std::string user;
    std::string password;
    std::string token;  // "token" of the auth-token JSON
    bool encrypted = false;
    pb::Provision record;
  };

  // A scripted answer to a login frame.
  struct LoginReply {
    int errorCode = pb::Status::OK;
    std::string reason;
    std::vector<std::pair<std::string, int>> redirects;
    bool omitStatus = false;
    bool drop = false;  // close the connection instead of answering
    std::chrono::milliseconds delay{0};
    std::string resource;   // assigned resource; the request's or a generated one when empty
    std::string authToken;  // renewed token JSON carried by the answer
  };

  // Returns the answer to a login, or nothing for the server's own checks.
  using LoginScript = std::function<std::optional<LoginReply>(const LoginRequest&)>;
  // Returns the status for an uploaded meta of `user`, or nothing to accept it.
  using UploadScript =
      std::function<std::optional<pb::Status>(const std::string& user, const pb::Meta& meta)>;
  // Edits the answer to an uploaded meta of `user` after its status is set (adds metas, say);
  // returning false sends no answer at all.
  using AnswerScript =
      std::function<bool(const std::string& user, const pb::Meta& meta, pb::CommSyncDL& answer)>;

  ChatTestServer();
  explicit ChatTestServer(Options options);
  ~ChatTestServer();
  ChatTestServer(const ChatTestServer&) = delete;
  ChatTestServer& operator=(const ChatTestServer&) = delete;

  // Listens on 127.0.0.1 at an ephemeral port; false when that fails.
  bool start();
  // Closes every connection and stops listening.
  void stop();
  uint16_t port() const { return port_; }
  // The server's keys and certificate (made once per process: RSA key generation is slow).
  const Keys& keys() const { return *keys_.load(); }
  // From now on the payload key exchange uses another RSA key (also made once per process), as a
  // service that restarted with another key; keys() tells the new one. A TLS server keeps the
  // certificate it started with.
  void changeKey();
  // The SubjectPublicKeyInfo PEM of the private key `privateKeyPem`; empty when it does not parse.
  static std::string publicKeyOf(const std::string& privateKeyPem);
  // The session key of a login frame's encrypt key (Base64 of RSA blocks) under the private key
  // `privateKeyPem`; nothing when that key does not unwrap it.
  static std::optional<std::string> unwrapSessionKey(const std::string& privateKeyPem,
                                                     const std::string& wrapped);

  // Lets `user` log in with `password` or with the token `token` (either may be empty); tokens
  // given before are taken no more.
  void addUser(const std::string& user, const std::string& password, const std::string& token = {});
  // Lets `user` log in with `token` too, beside the tokens given before.
  void addToken(const std::string& user, const std::string& token);
  void setLoginScript(LoginScript script);
  void setUploadScript(UploadScript script);
  void setAnswerScript(AnswerScript script);
  // The users of a group, as the group side of a loopback service knows them.
  using GroupMembers = std::function<std::vector<std::string>(const std::string& groupId)>;
  // Messages to a group (a "conference" address) that |members| knows go to every member but
  // the sender; a group read receipt counts its reader once per message and tells the message's
  // sender the new count (a read receipt carrying "group_ack_count").
  void setGroupMembers(GroupMembers members);
  // Answers the uploaded room metas (joins, leaves) that the upload script left alone: the
  // chat-room side of a loopback service.
  void setRoomScript(UploadScript script);
  // Accepts and at once closes every new connection while `refuse` holds.
  void setRefuseConnections(bool refuse);
  // Waits `delay` before every answer other than a login answer.
  void setReplyDelay(std::chrono::milliseconds delay);

  // Puts `meta` into `user`'s queue of its sender and notifies `user` when online.
  void deliver(const std::string& user, const pb::Meta& meta);
  // The same into `user`'s queue `queue` (a group's, say) whoever sent `meta`.
  void deliverInQueue(const std::string& user, const pb::Meta& meta, const pb::JID& queue);
  // Delivers the room, group or thread event `event` from `from` to `user` as a MUC meta.
  void deliverMucEvent(const std::string& user, const std::string& from, const pb::MUCBody& event);
  // The same into the queues of every online device of `user` but the one of `resource` (a
  // copy of what that device sent, a change it made); nothing when no other device is online.
  void deliverToOtherDevices(const std::string& user, const std::string& resource, const pb::Meta& meta,
                             const pb::JID& queue);
  // The resources of `user`'s logged-in devices.
  std::vector<std::string> resourcesOf(const std::string& user) const;
  // Sends a NOTICE of `queue` to every connection of `user` but those of `skipResource` (when
  // given); false when none was told.
  bool pushNotice(const std::string& user, const pb::JID& queue, const std::string& skipResource = {});
  // The devices (resource, device UUID and name) of `user`'s logged-in connections.
  std::vector<pb::Provision> devicesOf(const std::string& user) const;
  // Ends `user`'s session with a STATISTIC meta of `operation`; false when not logged in.
  bool kick(const std::string& user, int operation, const std::string& replaceDeviceName,
            const std::string& reason);
  // The same for the device of `resource` alone; false when it is not logged in.
  bool kickDevice(const std::string& user, const std::string& resource, int operation,
                  const std::string& replaceDeviceName, const std::string& reason);
  // Sends `user` an unread answer with status REDIRECT to `host`:`port`.
  bool redirect(const std::string& user, const std::string& host, int port);
  // Writes `bytes` as they are to every connection of `user`.
  bool sendRaw(const std::string& user, const std::string& bytes);
  // Closes every connection of `user` from the server side.
  void dropConnections(const std::string& user);

  // Waits until `condition` holds, re-checking after every server event; false after `timeout`.
  bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);
  bool isOnline(const std::string& user) const;
  int loginCount(const std::string& user) const;
  size_t queuedCount(const std::string& user) const;
  // Every meta uploaded so far, in arrival order (repeated transmissions included).
  std::vector<pb::Meta> uploads() const;
  // Uploads that repeated an accepted meta id of the same sender and resource.
  int duplicateUploads() const;
  // Every frame command received so far, in arrival order.
  std::vector<int> receivedCommands() const;
  int connectionCount() const;
  // The metas that answers to queue pulls wrote to `user`'s connections so far.
  int pulledMetas(const std::string& user) const;

  // ---- History roaming and conversation events ----
  // Replaces the roaming history of `user`'s conversation with `peer` by `metas` (any order;
  // kept ascending by meta id). Routed one-to-one messages are added to both sides' history.
  void setRoamingHistory(const std::string& user, const std::string& peer, std::vector<pb::Meta> metas);
  // The roaming pulls answered so far.
  size_t roamingPullCount() const;
  // While held, a roaming pull that arrives waits unanswered until the hold is released (or
  // the server stops), then it is answered.
  void setHoldRoaming(bool hold);
  // The roaming pulls that arrived so far, held ones included.
  size_t roamingPullsArrived() const;
  // Edits each answer to a roaming pull of `user` before it goes out, as a faulty service might
  // (leaving out the last-page flag, say).
  using RoamingScript = std::function<void(const std::string& user, pb::CommSyncDL& answer)>;
  void setRoamingScript(RoamingScript script);
  // The roaming history of every conversation of `user`: peer -> metas, ascending by meta id.
  std::map<std::string, std::vector<pb::Meta>> roamingHistoryOf(const std::string& user) const;
  // Removes from the roaming history of `user`'s conversation with `peer` every meta for which
  // `drop` holds (the other side keeps its copy, as the service deletes for one user only).
  void removeRoamingHistory(const std::string& user, const std::string& peer,
                            const std::function<bool(const pb::Meta&)>& drop);
  // Forgets every roaming history of `user`.
  void clearRoamingHistory(const std::string& user);
  // Sends every connection of `user` a server notice of type "conv" whose "data" is the JSON
  // object text `dataJson` (a conversation or pin change made on one device); false when `user`
  // is not online.
  bool pushConversationEvent(const std::string& user, const std::string& dataJson);
  // Sends every device of |user| the notice {"type": |type|, "data": |dataJson|}; false when
  // none is logged in.
  bool pushNotify(const std::string& user, const std::string& type, const std::string& dataJson);
  // Sends every device of |user| but the one of |skipResource| the notice |payloadJson| as it
  // is; false when none got it.
  bool pushNotifyPayload(const std::string& user, const std::string& payloadJson, const std::string& skipResource = {});
  // The sender and the receiver of the routed one-to-one message |serverId|, when it was routed.
  std::optional<std::pair<std::string, std::string>> partiesOf(uint64_t serverId) const;
  // The group or room the routed message |serverId| went to, when it went to one.
  std::optional<std::string> groupOf(uint64_t serverId) const;
  // Names who gets an uploaded chat meta addressed to a group, room or thread id (its members but
  // the sender); none leaves the meta to the server's one-to-one routing.
  using GroupRouter = std::function<std::optional<std::vector<std::string>>(const std::string& sender,
                                                                            const pb::Meta& meta)>;
  void setGroupRouter(GroupRouter router);
  // The service's own checks of an uploaded chat meta that the upload script left alone (blocks,
  // mutes): the refusal's status, or nothing to accept it.
  void setSendCheck(UploadScript check);

 private:
  // Appends `meta` to the queue `queue` of every online device of `user` but the one of
  // `skipResource` (to the user's offline queue when none is online and none is skipped)
  // without telling the user; the caller holds `mutex_`.
  void enqueueLocked(const std::string& user, const pb::Meta& meta, const pb::JID& queue,
                     const std::string& skipResource);
  // Moves every queued meta of one device key to another; the caller holds `mutex_`.
  void moveQueuesLocked(const std::string& fromDevice, const std::string& toDevice);
  struct Connection;
  // Queues again the last pages `connection` sent and no frame of it confirmed; the caller holds
  // `mutex_`.
  void giveBackPagesLocked(Connection& connection);
  // The service's next edit record (time, editor, count) of message |messageId| edited by |user|,
  // as the JSON object {"edit_msg": {...}}.
  std::string editRecordOf(const std::string& user, uint64_t messageId);
  // Puts the edit record |record| into the edit |meta|.
  static void stampEdit(pb::Meta& meta, const std::string& record);
  struct Queue {
    pb::JID jid;
    std::vector<std::pair<uint64_t, pb::Meta>> metas;  // (sequence, meta), ascending
  };

  void acceptLoop();
  void serve(const std::shared_ptr<Connection>& connection);
  bool handleFrame(Connection& connection, const std::string& body);
  bool handleLogin(Connection& connection, const pb::Plexo& envelope, const std::string& payload,
                   bool decryptFailed, const std::string& unwrappedKey);
  void handleUnread(Connection& connection);
  void handleSync(Connection& connection, const std::string& payload);
  // Frames `payload` as `command`, encrypting it when the connection has a session key and
  // `encrypt` holds, and queues it for the connection's thread to write.
  void send(Connection& connection, int command, const std::string& payload, bool encrypt);
  void notifyEvent();
  std::string resourceOf(const Connection& connection) const;
  std::vector<std::shared_ptr<Connection>> connectionsOf(const std::string& user) const;

  Options options_;
  std::atomic<const Keys*> keys_;
  void* sslContext_ = nullptr;  // SSL_CTX, only with TLS
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptThread_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t generation_ = 0;
  bool stopping_ = false;
  bool refuse_ = false;
  std::chrono::milliseconds replyDelay_{0};
  LoginScript loginScript_;
  UploadScript uploadScript_;
  AnswerScript answerScript_;
  GroupMembers groupMembers_;
  // Group messages routed: server id -> (sender, group id, readers so far).
  struct GroupRead {
    std::string sender;
    std::string groupId;
    std::vector<std::string> readers;
  };
  std::map<uint64_t, GroupRead> groupReads_;
  // Routes one accepted group message or group read receipt; false when |groupId| is no group.
  bool routeToGroup(const std::string& user, const std::string& groupId, const pb::Meta& routed);
  UploadScript roomScript_;
  GroupRouter groupRouter_;
  UploadScript sendCheck_;
  struct Credentials {
    std::string password;
    std::set<std::string> tokens;
  };
  std::map<std::string, Credentials> users_;
  std::map<std::string, int> logins_;
  std::map<std::string, int> pulledMetas_;
  // "user\x1eresource" -> queue key -> queue; the empty resource is the user's offline queue.
  std::map<std::string, std::map<std::string, Queue>> queues_;
  std::vector<pb::Meta> uploads_;
  std::map<std::string, uint64_t> acceptedUploads_;  // "user/resource#meta id" -> server id
  std::map<uint64_t, uint64_t> editCounts_;  // edited message id -> edits so far
  int duplicateUploads_ = 0;
  std::vector<int> commands_;
  std::vector<std::shared_ptr<Connection>> connections_;
  uint64_t nextSequence_ = 1;
  uint64_t nextServerId_ = 1000;
  int nextResource_ = 1;

  // Answers one roaming pull of `user`.
  void handleRoam(Connection& connection, const pb::CommSyncUL& upload);
  // user -> peer -> history, ascending by meta id.
  std::map<std::string, std::map<std::string, std::vector<pb::Meta>>> roaming_;
  size_t roamingPulls_ = 0;
  size_t roamingPullsArrived_ = 0;
  bool holdRoaming_ = false;
  RoamingScript roamingScript_;
  uint64_t nextNoticeId_ = 1;
};

}  // namespace tenvik::test

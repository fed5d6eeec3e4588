#pragma once
// The messaging manager of one core client: sends messages and waits for the server's
// acknowledgements, receives batches of messages and receipts from the protocol client, stores
// and de-duplicates them, sends read and delivery acknowledgements and tells its listeners of
// everything on the session's callback thread. The core client makes exactly one, after the
// session manager, and keeps it until its own destruction; the other managers call it through
// the narrow interfaces it implements.
//
// Threads: interface calls come from any thread; protocol events (handleMessageList,
// handleSync, handleGroupReadAckStr) from the protocol client's receive thread; sends and read
// acknowledgements run on the four task pools of XQChatManagerTaskQueues; every listener call
// runs on the session's "CallbackTaskQueue" thread through XQChatManagerNotifier.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <set>
#include <tuple>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/XQHttpRequest.h"
#include "foundation/XQManagerBase.h"
#include "foundation/XQMap.h"
#include "protocol/ChatClient.h"
#include "protocol/ChatHandler.h"
#include "protocol/MultiDevicesEventHandler.h"
#include "protocol/SyncTrackHandler.h"
#include "src/chat/XQChatManagerInterface.h"
#include "src/chat/XQChatManagerTaskInterface.h"
#include "src/chat/XQCombineMessageChatManagerInterface.h"
#include "src/chat/XQHistoryChatManagerInterface.h"
#include "src/chat/XQMultiDevicesChatManagerInterface.h"
#include "src/chat/XQServerConversationChatManagerInterface.h"
#include "src/chatroom/XQChatroomConversationRemover.h"
#include "src/config/XQDNSManager.h"
#include "src/contact/XQContactChatManagerInterface.h"
#include "src/group/XQGroupChatManagerInterface.h"
#include "src/group/XQGroupManagerListener.h"
#include "src/message/XQChatroom.h"
#include "src/message/XQGroup.h"
#include "src/push/XQConversationRemindUpdater.h"
#include "src/reaction/XQReactionChatManagerInterface.h"
#include "src/session/XQConnectionListener.h"
#include "src/store/XQConversation.h"
#include "src/store/XQConversationManagerListener.h"
#include "src/thread/XQThreadChatManagerInterface.h"
#include "src/thread/XQThreadManagerListener.h"

namespace tenvik {

class XQGroupManager;
class XQThreadManager;

namespace test {
class XQChatManagerPeer;
}

class XQAttachmentLocalPaths;
class XQChatManagerNotifier;
class XQChatManagerTaskQueues;
class XQCombineMessageHelper;
class XQConfigManager;
class XQConversationManager;
class XQLoginUserCheck;
class XQDatabase;
class XQMessagePool;
class XQMultiDevicesCallbackInterface;
class XQOutgoingMessageTranslator;
class XQReceivedMessageTranslator;
class XQRequestReport;
class XQRoamingMessageObject;
class XQServerConversations;
class XQServerHistoryFetcher;
class XQSemaphoreTracker;
class XQSessionManager;
class XQTimer;
class XQStatisticsManagerInterface;
class XQUploadManager;
class XQFileMessageBody;
class XQMessageBody;

class XQChatManager : public XQChatManagerInterface,
                      public XQConversationManagerListener,
                      public XQManagerBase,
                      public protocol::ChatHandler,
                      public protocol::SyncTrackHandler,
                      public XQConnectionListener,
                      public protocol::MultiDevicesEventHandler,
                      public XQChatManagerTaskInterface,
                      public XQCombineMessageChatManagerInterface,
                      public XQHistoryChatManagerInterface,
                      public XQReactionChatManagerInterface,
                      public XQConversationRemindUpdater,
                      public XQGroupChatManagerInterface,
                      public XQChatroomConversationRemover,
                      public XQContactChatManagerInterface,
                      public XQThreadChatManagerInterface,
                      public XQMultiDevicesChatManagerInterface,
                      public XQGroupManagerListener,
                      public XQThreadManagerListener,
                      public XQServerConversationChatManagerInterface {
 public:
  // The time limits of a send; tests shorten them.
  struct Timings {
    // One wait for the server's acknowledgement of a transmission.
    std::chrono::milliseconds ackWait{10000};
    // One wait for the connection before an upload or a transmission, in seconds.
    int connectWaitSeconds = 10;
    // The time-out of one REST request, in seconds.
    long restTimeoutSeconds = 10;
    // The time-out of one attachment upload or download request, in seconds.
    long attachmentTimeoutSeconds = 300;
    // How often, while the store keeps refusing messages, the disk is checked for new space.
    std::chrono::milliseconds storeRetryInterval{2000};
  };

  // The most messages kept in memory while the store refuses them (received and sent together).
  static constexpr size_t kMaxKeptMessages = 1000;

  // The largest attachment downloads. A message declares its file's length in 32 bits: a file
  // of declared + k * declaredLengthWrap bytes (k >= 0) declares that length, and only such a
  // file is kept (a message that declares none keeps any length). Since that bounds no file, a
  // file's download may bring what leaves fileFreeBytesFloor free on the file system of the
  // user's attachments folder and on that of the HTTP client's staging folder (the smaller of
  // the two rooms), less what the downloads running at the same time may still bring; and at
  // least the declared length plus declaredMarginBytes. A file that declares more than the
  // free space of either file system, less what the files declaring their lengths that are
  // downloading at the same time still have to write there, is not fetched at all (it could not
  // be kept, and its download would fill the disk the store writes to): its download fails with
  // 403 and says there is no space left, as a download the disk refuses does. When the free
  // space cannot be told the cap is the declared length plus the margin, or undeclaredFileBytes
  // when none is declared.
  // A combined-message file, read whole into memory and never checked against its declared
  // length, is held to the same and never gets more than that cap. A thumbnail has a fixed cap.
  // A voice file fetched with the thumbnails (on arrival, without the user asking) is small:
  // voiceBytes caps it, and so does the length its message declares (plus the margin).
  // A download that grows past its cap fails and leaves no file.
  // What the library fetches without the host asking (thumbnails and voice files on arrival
  // and with history pages) starts only while the file system of the user's attachments folder
  // keeps at least unaskedFreeBytesFloor free even after the download reached its cap: a peer
  // cannot fill the disk. Below it such a download fails with 403 and says the disk is too full;
  // the host's own downloads are not held to it.
  struct DownloadLimits {
    int64_t declaredMarginBytes = XQHttpRequest::kDeclaredLengthMarginBytes;
    int64_t declaredLengthWrap = int64_t{1} << 32;
    int64_t thumbnailBytes = 8 * 1024 * 1024;
    int64_t voiceBytes = 8 * 1024 * 1024;
    int64_t undeclaredFileBytes = XQHttpRequest::kUndeclaredDownloadBytes;
    int64_t fileFreeBytesFloor = 64 * 1024 * 1024;
    int64_t unaskedFreeBytesFloor = 256 * 1024 * 1024;
    // Tells the free bytes of the file system holding a folder (below 0: cannot be told);
    // empty: the file system's own answer.
    std::function<int64_t(const std::string& folder)> freeBytes;
  };

  // The batch kinds of a received list; a run of one kind is handed on as one.
  enum BatchKind : int {
    KIND_NONE = 0,
    KIND_DELIVERY_ACK = 1,
    KIND_READ_ACK = 2,
    KIND_RECALL = 3,
    KIND_COMMAND = 4,
    KIND_MESSAGE = 5,
    KIND_CONVERSATION_ACK = 6,
    KIND_EDIT = 7,
  };

  // A manager over the session's protocol client and callback thread; registers itself as chat
  // and multi-device handler of the protocol client the session holds now (if any).
  XQChatManager(std::shared_ptr<XQConfigManager> configManager, std::shared_ptr<XQSessionManager> sessionManager,
                std::shared_ptr<XQDatabase> database);
  ~XQChatManager() override;
  XQChatManager(const XQChatManager&) = delete;
  XQChatManager& operator=(const XQChatManager&) = delete;

  // ---- Wiring ------------------------------------------------------------------------------------

  // Keeps the client's multi-device callback (not owned, may be null).
  void setMultiDevicesCallback(XQMultiDevicesCallbackInterface* callback);
  // Keeps the statistics manager (may be empty); call before any traffic.
  void setStatisticsManager(std::shared_ptr<XQStatisticsManagerInterface> statisticsManager);
  // Keeps the client's group manager (not owned, may be null), where group data is asked for;
  // call before any traffic.
  void setGroupManager(XQGroupManager* groupManager) { mGroupManager = groupManager; }
  XQGroupManager* groupManager() const { return mGroupManager; }
  // Keeps |threadManager| (not owned, may be null); it is only held. Call before any traffic.
  void setThreadManager(XQThreadManager* threadManager) { mThreadManager = threadManager; }
  // Replaces the send time limits.
  void setTimings(const Timings& timings);
  // At the client's destruction, after its logout: the sends under way end (their outcomes
  // posted to the callback thread), the queued ones are dropped.
  void finishSends();
  // Replaces the download size |limits|.
  void setDownloadLimits(const DownloadLimits& limits);
  // Replaces the joined groups with |groups| (the first of two with one id stays).
  void onUpdateMyGroupList(const std::vector<std::shared_ptr<XQGroup>>& groups) override;
  // Replaces the joined chat rooms with |chatrooms| (the first of two with one id stays).
  void onUpdateMyChatroomList(const std::vector<std::shared_ptr<XQChatroom>>& chatrooms);

  // ---- XQChatManagerInterface ----------------------------------------------------------------------

  void sendMessage(std::shared_ptr<XQMessage> message) override;
  void sendReadAckForMessage(std::shared_ptr<XQMessage> message) override;
  void sendReadAckForGroupMessage(std::shared_ptr<XQMessage> message, std::string content) override;
  void sendReadAckForConversation(const std::string& conversationId, XQError& error) override;
  void resendMessage(std::shared_ptr<XQMessage> message) override;
  std::shared_ptr<XQMessage> modifyMessage(std::string messageId, std::shared_ptr<XQMessageBody> body,
                                           XQError& error) override;
  void recallMessage(std::shared_ptr<XQMessage> message, std::string extension, XQError& error) override;
  // The recall itself, on the caller's thread, after recallMessage's checks.
  void asyncRecallMessage(std::shared_ptr<XQMessage> message, std::string extension, XQError& error);
  // The modification itself: at most two transmissions of the edit of |messageId|.
  std::shared_ptr<XQMessage> asyncModifyMessage(const std::string& messageId, std::shared_ptr<XQMessageBody> body,
                                                XQError& error);
  GroupReadAckPage fetchGroupReadAcks(const std::string& messageId, const std::string& groupId, XQError& error,
                                      int pageSize, int* total, const std::string& startKey) override;
  std::shared_ptr<XQError> removeMessagesFromServer(const std::string& conversationId, int type,
                                                    const std::vector<std::string>& messageIds) override;
  std::shared_ptr<XQError> removeMessagesFromServer(const std::string& conversationId, int type,
                                                    long long timestamp) override;
  // Removes the messages |messageIds| from the existing conversation |conversationId| and the
  // store; false when the conversation does not exist. A removal the store refused for want of
  // space withholds the download that brought it (|withheld|).
  bool removeMessages(const std::string& conversationId, const std::vector<std::string>& messageIds,
                      XQConversation::XQConversationType type, bool& withheld) override;
  // Removes the messages up to |timestamp| (ms) from the existing conversation |conversationId|;
  // |withheld| as above.
  bool removeMessages(const std::string& conversationId, int64_t timestamp, XQConversation::XQConversationType type,
                      bool& withheld) override;
  // |url| followed by "&resource=" and this device's resource, when it has one.
  std::string getUrlAppendMultiResource(const std::string& url) const;
  // |url| followed by "&resource=" and the device resource of |config| (may be null), escaped,
  // when there is one.
  static std::string getUrlAppendMultiResource(const XQConfigManager* config, const std::string& url);
  // Adds |listener| (not owned) once.
  void addListener(XQChatManagerListener* listener) override;
  void removeListener(XQChatManagerListener* listener) override;
  void clearListeners() override;
  std::shared_ptr<XQMessage> getMessage(const std::string& messageId) override;

  // ---- Manager and connection events -----------------------------------------------------------------

  void onUpdateConversationList(const std::vector<std::shared_ptr<XQConversation>>& conversations) override;
  // At login: tells the listeners of every send that a process ended on its way, which the
  // store's open has just written failed.
  void onInit() override;
  // At logout: drops cached conversations, ends every acknowledgement wait (code -1), empties
  // the joined groups and chat rooms, and fails every pooled message still new or delivering
  // with the logout's send error (below).
  void onDestroy() override;
  // The sends still open at the next logout fail with |code| (the reason the server or the
  // connection ended the login) instead of 201, the error of a send without a login.
  void setLogoutSendError(int code) { mLogoutSendError = code; }
  void onConnect(const std::string& info) override;
  // Wakes every waiting send with code -3 (it tries again), unless |error| is the logout's 201.
  void onDisconnect(std::shared_ptr<XQError> error, const std::string& info, const std::string& reason) override;

  // ---- Protocol events ---------------------------------------------------------------------------------

  // A received batch |messages| (live, or with |isRoaming| a history page of |conversationId|).
  // The texts of its chat messages move into the messages made of them.
  void handleMessageList(const std::vector<protocol::Message*>& messages, bool isRoaming,
                         std::string conversationId) override;
  // The notice text |ack| that carries group read counts ("group_ack").
  void handleGroupReadAckStr(std::string ack) override;
  // The (message id, read count) pairs of the group read-count notice |text|: the object
  // {"group_ack":[{"<id>":"<count>"},...]} cut out of it; empty when it holds none.
  static std::vector<std::pair<std::string, int>> parseGroupReadAckNotice(const std::string& text);
  // The server's answer |download| to a tracked send; wakes its waiter with the mapped code.
  void handleSync(const protocol::SyncDL& download) override;
  using protocol::SyncTrackHandler::handleSync;

  // ---- Task operations ---------------------------------------------------------------------------------

  // The body of every queued send of |message|: connection, upload, two transmissions.
  void asyncSendMessage(std::shared_ptr<XQMessage> message) override;
  // Fails a waiting send that no worker could take after all; takes mSendStoreMutex.
  void failUnqueuedSend(std::shared_ptr<XQMessage> message) override;
  // Fails the completion of |message|, whose asked download was dropped with its login (201).
  void failDroppedDownload(std::shared_ptr<XQMessage> message, std::shared_ptr<XQCallback> callback) override;
  void downloadAttachments(std::shared_ptr<XQMessage> message, bool thumbnail, bool reportProgress,
                           std::shared_ptr<XQError> error) override;
  void downloadAttachments(const std::shared_ptr<XQMessage>& message, bool thumbnail, bool notify,
                           const std::shared_ptr<XQError>& error) override;
  // Builds and sends one acknowledgement |ackType| (0 read, 1 delivery) of the received
  // |message|, a group one with |group| carrying |content|; false when refused or not sent.
  bool sendMessageAck(std::shared_ptr<XQMessage> message, int ackType, bool group,
                      const std::string& content) override;
  // Sends the acknowledgement that the conversation of |message| was read; no checks.
  void sendMessageAckForConversation(std::shared_ptr<XQMessage> message) override;
  bool isAutoDownloadMessage(std::shared_ptr<XQMessage> message) override;
  bool isAutoDownloadMessage(const std::shared_ptr<XQMessage>& message) override;
  // Downloads the thumbnails of the received |message| (a voice message's file) that nobody
  // asked for, telling the callback and listeners when |notify|; held to the free-space floor
  // of the download limits. Blocks.
  void autoDownloadThumbnails(const std::shared_ptr<XQMessage>& message, bool notify) override;
  void downloadQueued(const std::shared_ptr<XQMessage>& message, bool thumbnail, bool notify, bool unasked,
                      uint64_t login) override;

  // ---- Look-ups and checks -----------------------------------------------------------------------

  // The message |messageId| from the messages being sent, else from the store.
  std::shared_ptr<XQMessage> findMessage(const std::string& messageId);
  // Whether a session is logged in and |userName|, lower-cased, is its user.
  bool isLoginUser(const std::string& userName) override;
  bool isCommandMessage(const std::shared_ptr<XQMessage>& message) override;
  // Whether the first body of |message| is an image, video, voice, file or combine body.
  static bool isAttachmentMessage(const std::shared_ptr<XQMessage>& message);
  bool handleRoamMessageAck(const std::shared_ptr<XQMessage>& message) override;
  bool updateConversationRemindType(const std::string& conversationId, unsigned remindType) override;

  // ---- Local conversations, as the other managers use them ----------------------------------------

  // Removes the conversation from the store (with its messages when |removeMessages|) and from
  // the thread cache (|isThread|) or the ordinary cache.
  void removeConversation(const std::string& conversationId, bool removeMessages, bool isThread) override;
  bool removeStoredConversation(const std::string& conversationId, bool removeMessages, bool isThread) override;
  // The cached or stored conversation; when missing and |createIfNotExist| holds, a new one (an
  // ordinary one is stored and cached at once, a thread one only cached). Null for an empty id.
  std::shared_ptr<XQConversation> conversationWithType(const std::string& conversationId,
                                                       XQConversation::XQConversationType type,
                                                       bool createIfNotExist, bool isThread) override;

  // Marks the conversation of a received conversation acknowledgement from |from| to |to| (a
  // peer's only when |to| is the user: one of a group or room marks nothing), then tells the
  // listeners.
  void callbackConversationHasReadReceipts(const std::string& from, const std::string& to);

  std::shared_ptr<XQConversationManager> conversationManager() const { return mConversationManager; }

  // ---- Attachments ---------------------------------------------------------------------------------

  // Queues the download of the thumbnails of |message| (the voice file of a voice message);
  // with automatic attachment transfer off, completes at once with error 403 instead.
  void downloadMessageThumbnail(std::shared_ptr<XQMessage> message);
  // Queues the download of the attachments of |message|; with automatic attachment transfer
  // off, completes at once with error 403 instead.
  void downloadMessageAttachments(std::shared_ptr<XQMessage> message);
  // The messages packed in the combined |message|, its packed file downloaded first when it is
  // missing or unreadable; empty on failure with |error| (may be null) telling why. Blocks.
  std::vector<std::shared_ptr<XQMessage>> downloadCombineMessages(std::shared_ptr<XQMessage> message,
                                                                  std::shared_ptr<XQError> error);
  // Where received attachments go, and the checks that keep downloads inside the user's
  // attachments folder; what the received-message conversions place paths with.
  XQAttachmentLocalPaths* attachmentLocalPaths() const { return mAttachmentPaths.get(); }
  // The upload-in-parts manager of the attachments (tests shorten its time limits).
  std::shared_ptr<XQUploadManager> uploadManager() const { return mUploadManager; }

  // The download parameters (URL, secret, local path) of |body| (its thumbnail with
  // |thumbnail|), the URL resolved onto the current file host (XQConfigManager::fileHostBaseUrl,
  // its backup with |backupChannel|). A URL that cannot be resolved there is
  // left empty and |refusal| says why.
  struct DownloadParams {
    std::string url;
    std::string secret;
    std::string localPath;
    std::string refusal;
  };
  DownloadParams attachmentDownloadParamFromBody(const std::shared_ptr<XQMessageBody>& body, bool thumbnail,
                                                 bool backupChannel);
  // Sets the download status (|thumbnail|: of the thumbnail) of |body|.
  static void updateMessageBodyDownloadStatus(const std::shared_ptr<XQMessageBody>& body, int status,
                                              bool thumbnail);
  // Sets the local path (|thumbnail|: of the thumbnail) of |body| to |path|.
  static void updateMessageBodyDownloadPath(const std::shared_ptr<XQMessageBody>& body, const std::string& path,
                                            bool thumbnail);
  // ---- Conversations, history, pins, other devices' conversation events, translation, reports,
  // diagnostics (XQChatManagerConversations.cpp, XQChatManagerHistory.cpp, XQChatManagerPins.cpp,
  // XQChatManagerTranslation.cpp, XQChatManagerDiagnostics.cpp) ---------------------------------

  void removeConversations(const ConversationList& conversations, bool isRemoveMessages) override;
  ConversationList getConversations(bool sort) override;
  // The cached ordinary conversation |conversationId| (letter case ignored); nothing is made.
  std::shared_ptr<XQConversation> getConversation(const std::string& conversationId);
  ConversationList loadAllConversationsFromDB(const ConversationFilterFn& filter, bool clear) override;
  void releaseConversationsCache() override;
  void markAllConversationsAsRead(XQError& error, bool isThread) override;
  bool insertMessages(const MessageList& messages) override;
  bool updateParticipant(const std::string& from, const std::string& to) override;
  MessageList loadMoreMessages(long long timestamp, XQMessageBody::XQMessageBodyType type, int count,
                               const std::string& sender, XQConversation::XQMessageSearchDirection direction) override;
  MessageList loadMoreMessages(long long timestamp, XQSet<XQMessageBody::XQMessageBodyType> types, int count,
                               const std::string& sender, XQConversation::XQMessageSearchDirection direction) override;
  MessageList loadMoreMessages(long long timestamp, const std::string& keywords, int count, const std::string& sender,
                               XQConversation::XQMessageSearchDirection direction) override;
  MessageList loadMoreMessages(long long timestamp, const std::string& keywords, int count, const std::string& sender,
                               XQConversation::XQMessageSearchDirection direction,
                               XQConversation::XQMessageSearchScope scope) override;
  bool removeMessagesBeforeTimestamp(long long timestamp) override;
  int getMessagesCount() override;
  bool removeEarlierHistoryMessages(int count) override;
  void setEncryptProvider(XQEncryptProviderInterface* provider) override;
  XQEncryptProviderInterface* getEncryptProvider(bool flag) override;
  // Empties the caches, the message, conversation and upload tables and, when all of them were
  // emptied, the user's attachment folders; 404 in |error| when a table could not be emptied.
  void deleteAllMessagesAndConversationsInLocal(XQError& error) override;
  // Empties the folder of |userName|'s sent attachments (work folder, "appdata", user).
  virtual bool removeSendAttachments(const std::string& userName);
  // Empties the folder of |userName|'s received attachments (work folder, user).
  virtual bool removeReceivedAttachments(const std::string& userName);

  ConversationList getConversationsFromServer(XQError& error) override;
  ConversationList getConversationsFromServerWithPage(XQError& error, int pageNumber, int pageSize) override;
  ConversationPage getConversationsFromServer(bool pinOnly, const std::string& cursor, int limit,
                                              XQError& error) override;
  ConversationPage getConversationsFromServer(const std::string& cursor, std::unique_ptr<XQConversationFilter> filter,
                                              XQError& error) override;
  void pinConversation(const std::string& conversationId, bool isPinned, XQError& error) override;
  void markConversation(const std::vector<std::string>& conversationIds, int markType, bool isMarked,
                        XQError& error) override;
  std::shared_ptr<XQError> deleteConversationFromServer(const std::string& conversationId,
                                                        XQConversation::XQConversationType type,
                                                        bool isDeleteMessages) override;
  void deleteAllMessagesAndConversations(bool clearServerData, XQError& error) override;

  MessagePage fetchHistoryMessages(const std::string& conversationId, XQConversation::XQConversationType type,
                                   XQError& error, const std::string& startMsgId, int pageSize,
                                   XQConversation::XQMessageSearchDirection direction) override;
  MessagePage fetchHistoryMessages(const std::string& conversationId, XQConversation::XQConversationType type,
                                   XQError& error, int pageSize, std::string cursor,
                                   std::shared_ptr<XQFetchMessageOption> option) override;
  // Replaces the time-out of each REST request of the server conversations and history.
  void setRestRequestTimeout(std::chrono::seconds timeout);

  void pinMessage(const std::string& messageId, bool isPinned, XQError& error) override;
  MessageList getPinnedMessagesFromServer(const std::string& conversationId, XQError& error) override;
  // A pin or unpin made elsewhere, as the server announces it (the notice's "data" object).
  void handlePinMessage(std::string data) override;
  // The stored message |messageId|, else the pinned-message cache's; null when unknown.
  std::shared_ptr<XQMessage> getPinnedMessage(const std::string& messageId);
  // The local pin steps; false when the store refused the pinned row's write (nothing else then
  // changes).
  bool internalPinMessage(const std::string& messageId, const std::string& conversationId,
                          const std::string& operatorId, int64_t time);
  bool internalUnpinMessage(const std::string& messageId);

  // A conversation pinned, unpinned, deleted or marked on another device of the user.
  void handleMultiDevicesConversationEvent(const std::string& payload) override;

  // Translates |text| into |languages|; |translations| gets language code -> text. Each attempt
  // is a step of |report| (none when null).
  std::shared_ptr<XQError> translateText(const std::string& text, const std::vector<std::string>& languages,
                                         std::map<std::string, std::string>& translations,
                                         const std::shared_ptr<XQRequestReport>& report);
  // Translates every text body of |message| that carries target languages, each request a step of
  // |report|; false on a failure.
  bool translateTextMessage(const std::shared_ptr<XQMessage>& message, const std::shared_ptr<XQRequestReport>& report);
  std::shared_ptr<XQError> translateMessage(std::shared_ptr<XQMessage> message,
                                            const std::vector<std::string>& languages) override;
  std::shared_ptr<XQError> fetchSupportLanguages(
      std::vector<std::tuple<std::string, std::string, std::string>>& languages) override;
  void reportMessage(const std::string& messageId, const std::string& tag, const std::string& reason,
                     XQError& error) override;

  // Packs the SDK log with every secret blanked out and uploads it; only over HTTPS, with the
  // user's REST authorisation. |error| says why no log went out: INVALID_URL when the REST host
  // is not reached over HTTPS, USER_AUTHENTICATION_FAILED without an authorisation or for a
  // refused one, GENERAL_ERROR when the log could not be packed, FILE_UPLOAD_FAILED when every
  // upload attempt failed; 0 once the upload was taken (its registration is not checked).
  void uploadLog(XQError& error) override;
  // Registers the uploaded log file |uuid| with the device's details (one POST, over HTTPS with
  // the user's authorisation only) and records the request as a step of |report|. Logs the status
  // and the reply, with every secret of the user blanked out; the result is not examined.
  void uploadLogUUID(const std::string& uuid, const std::shared_ptr<XQRequestReport>& report);
  // Whether the received |item| comes from the service's own sender "admin" (never an ordinary user):
  // the server-set meta sender is that user name of this app, and the body does not claim
  // another sender.
  bool isServiceCommandSender(const protocol::Message& item) const;
  // Whether the server routed |item| from the service's own sender "admin" of this app, whatever
  // its body says.
  bool isServiceSender(const protocol::Message& item) const;
  // Whether |url| may carry a log upload: an https URL.
  static bool isLogUploadUrlAllowed(const std::string& url);
  // |text| with every occurrence of each of |secrets|, every bearer token and every database key
  // ("x'" and 64 hex digits) blanked out.
  static std::string scrubSecrets(std::string text, const std::vector<std::string>& secrets);

 protected:
  // Takes a received command message that is a remote diagnostic command; none is known here.
  virtual bool handleDebugCommand(const std::shared_ptr<XQMessage>& message);
  // Uploads the attachments of |message| before it is sent; |morePasses| says whether a failure
  // may be tried again, |stop| is set when it may not. Without an uploader the upload fails
  // with 402 and stops.
  virtual bool uploadAttachments(const std::shared_ptr<XQMessage>& message, bool morePasses, bool& stop);
  // Downloads the attachment (or its thumbnail) of |message|; without a downloader it fails with
  // 403 in |error| (may be null).
  virtual void downloadAttachmentFiles(const std::shared_ptr<XQMessage>& message, bool thumbnail, bool notify,
                                       const std::shared_ptr<XQError>& error);

 private:
  friend class test::XQChatManagerPeer;
  class SessionAdapter;
  struct Batch;

  bool autoDownloads(const XQMessage* message) const;

  // ---- receiving ----
  void handleDeliveryAck(const protocol::Message& item, Batch& batch);
  void handleReadAck(const protocol::Message& item, Batch& batch);
  void handleRecall(const protocol::Message& item, Batch& batch);
  void handleEdit(const protocol::Message& item, const Batch& batch);
  // A change |what| a received item asked of |message| was not written: whether the store holds
  // its row (it refused the change); then, unless the batch is a history page,
  // withholdRefusedUpdate.
  bool refusedUpdate(const std::shared_ptr<XQMessage>& message, const Batch& batch, const char* what);
  // The download that brought a change the store refused (|what|) for want of space is not
  // confirmed, so the server sends it again; the pulls resume once the disk has more room than at
  // the refusal, or at the logout. A refusal more room cannot cure is only logged.
  void withholdRefusedUpdate(const std::string& what) override;
  // The local steps of removeMessages; |refused| tells whether the store kept a row it was asked
  // to remove.
  bool removeLocalMessages(const std::string& conversationId, const std::vector<std::string>& messageIds,
                           XQConversation::XQConversationType type, bool& refused);
  bool removeLocalMessages(const std::string& conversationId, int64_t timestamp,
                           XQConversation::XQConversationType type, bool& refused);
  // withholdRefusedUpdate for a removal in |conversationId| that another device made and the
  // store refused; whether the download is withheld (the refusal was for want of space).
  bool withholdRefusedRemoval(const std::string& conversationId);
  int handleChatMessage(protocol::Message& item, Batch& batch);
  void storePending(Batch& batch);
  void flush(int kind, Batch& batch);
  // The recalled id, extension text and conversation of a received recall |item|.
  void parserOfflineRecallMessageExtensionInfo(const protocol::Message& item, std::string& messageId,
                                               std::string& extension, std::string& conversationId) const;

  // ---- sending ----
  // Writes |message| into its conversation (or the store); false when the store failed.
  bool insertMessageToConversation(const std::shared_ptr<XQMessage>& message, bool create);
  // Writes the final state of a sent |message| with its conversation; false when the store failed.
  bool writeSentMessage(const std::shared_ptr<XQMessage>& message);
  // Whether the store holds a row under |id| that is not the sent |message|'s own: one of another
  // conversation or sender, or with another time than the server's time |message| took.
  bool idHeldByAnother(const XQMessage& message, const std::string& id);
  // Keeps |messages| the store could not write (received ones, or the final state of sent ones;
  // at most kMaxKeptMessages in all) to be written once the disk has room, and tells the host
  // with |error|.
  void keepUnstored(const MessageList& messages, bool sent, std::shared_ptr<XQError> error);
  // Writes what keepUnstored kept; what the store still refuses stays kept.
  void storeKeptMessages();
  // The store-retry timer's tick: when the disk has more room than at the last refusal, writes
  // what is kept; once no received message is left kept, the queues the server holds are pulled
  // again.
  void retryKeptMessages();
  // Starts the store-retry timer unless it runs or may not start; mUnstoredMutex not held.
  void armStoreRetry();
  // The disk's free bytes to count new room from after a refusal this thread just met: the room
  // read as the store refused when that was less than now (room freed since is new room), else
  // the room now; none when the store cannot tell.
  std::optional<uintmax_t> availableAtRefusal();
  // A store write's failure for the host: DATABASE_ERROR saying what failed, with SQLite's code.
  static std::shared_ptr<XQError> storeFailure(const std::string& what);
  void failSend(const std::shared_ptr<XQMessage>& message, int code);
  // The message |item| of |message| as it goes out (its JID, priority tag and bodies); the
  // message's receiver becomes the JID's user name.
  void buildOutgoingItem(XQMessage& message, protocol::Message& item) const;
  // 510 with the sizes when the frame holding |item| would exceed the frame cap; null when it fits.
  static std::shared_ptr<XQError> frameSizeError(const XQMessage& message, const protocol::Message& item);
  // Phase A of a send: the connection and the upload; false when the send ends here.
  bool prepareSend(const std::shared_ptr<XQMessage>& message, const std::string& from);
  // Phase B of a send: at most two transmissions, each waiting for the acknowledgement.
  void transmit(const std::shared_ptr<XQMessage>& message, const std::string& msgId, const std::string& from);
  void finishSend(const std::shared_ptr<XQMessage>& message, const std::string& from);
  // Fails a send that no queue took: its error reaches the sender, the pool lets it go and the
  // store keeps it failed. mSendStoreMutex held.
  void failUnqueuedSendLocked(const std::shared_ptr<XQMessage>& message);
  int waitConnect();
  std::string loginUser() const;
  int loginState() const;
  int connectState() const;

  // ---- server history deletion ----
  // One deletion of |form| ("deleteRoamById" or "deleteRoamByTime"): the request goes to the
  // base URL, |path|, |query| with the resource part, then |tail|; |byIds| allows the list-limit
  // refusal. At most two requests.
  std::shared_ptr<XQError> deleteFromServer(const std::string& form, const std::string& path,
                                            const std::string& query, const std::string& tail, bool byIds);

  // ---- acknowledgements ----
  int mapRefusal(const protocol::SyncDL& download, const std::string& key, std::string& description);
  void processRoamingSync(const protocol::SyncDL& download);
  void processReplaceContent(const protocol::SyncDL& download, const std::shared_ptr<XQMessage>& message);

  // ---- attachments ----
  // Fills the file (and thumbnail) path of |body| when it has something to upload.
  static bool attachmentLocalPathFromBody(const std::shared_ptr<XQMessageBody>& body, std::string& filePath,
                                          std::string& thumbnailPath);
  static bool hasAttachment(const std::shared_ptr<XQMessageBody>& body, std::string& filePath,
                            std::string& thumbnailPath);
  // Whether |body| is an image body with a positive thumbnail size (truncated into |width|, |height|).
  static bool attachmentThumbnailSizeFromBody(const std::shared_ptr<XQMessageBody>& body, int& width, int& height);
  static bool validateAttachment(const std::shared_ptr<XQMessageBody>& body, const std::string& filePath,
                                 const std::string& thumbnailPath, std::string& reason);
  // Posts |thumbnail| (or the file, without it) of |body| whole to the file store while the session's
  // login generation is still |login|.
  bool uploadAttachmentFile(const std::shared_ptr<XQMessage>& message, const std::shared_ptr<XQMessageBody>& body,
                            const std::string& path, bool thumbnail, uint64_t login,
                            const std::shared_ptr<XQRequestReport>& report, bool morePasses, bool& stop);
  int checkAndUploadAttachmentInParts(const std::shared_ptr<XQMessage>& message, uint64_t login, bool morePasses,
                                      bool& stop);
  // Reports the upload failure |code| (|description|) of |message| once: status failed, stop set.
  void failAttachmentUpload(const std::shared_ptr<XQMessage>& message, int code, const std::string& description,
                            bool& stop);
  // Downloads the bodies of |message| as downloadAttachmentFiles does; |unasked| holds each
  // download to the free-space floor. |queuedUnder|, the login count a queued download was tied
  // to, is the login it goes on for; without it, the login in place now.
  void downloadBodies(const std::shared_ptr<XQMessage>& message, bool thumbnail, bool notify,
                      const std::shared_ptr<XQError>& holder, bool unasked,
                      std::optional<uint64_t> queuedUnder = std::nullopt);
  // A download the host asked for of |message| ends without its file and without the
  // download's own report (it was not queued, or its login ended): |error| goes to the message's
  // completion alone, once, on the callback thread, never to the listeners, which may by then be
  // the next login's.
  void failAskedDownload(const std::shared_ptr<XQMessage>& message, std::shared_ptr<XQError> error,
                         std::shared_ptr<XQCallback> callback);
  // Fails the asked download of |message| (its thumbnails when |thumbnail|) that its queue refused,
  // marking that part of its bodies failed.
  void failUnqueuedDownload(const std::shared_ptr<XQMessage>& message, bool thumbnail);
  // Whether the login a download began under, of |loginName| and the session's login generation
  // |login|, is still the one in place: the same user's next login is another one.
  bool downloadLoginGoesOn(const std::string& loginName, uint64_t login);
  // Downloads one body of |message|; false when the operation must stop (its login ended); a body
  // it had started is then failed, unreported.
  bool downloadOneAttachment(const std::shared_ptr<XQMessage>& message, const std::shared_ptr<XQMessageBody>& body,
                             bool thumbnail, bool notify, const std::shared_ptr<XQError>& error,
                             const std::string& loginName, uint64_t login, bool unasked);
  // Whether a download nobody asked for, of at most |capBytes|, may go into |folder|: its file
  // system keeps the free-space floor afterwards (or its free space cannot be told). Otherwise
  // |refusal| says the disk is too full.
  bool roomForUnaskedDownload(const std::string& folder, int64_t capBytes, std::string& refusal) const;
  // Checks a downloaded |file| for |body| (a page that is not the file, a wrong length); sets
  // |reason| and returns false when it is not the file.
  bool downloadedFileLooksRight(const std::shared_ptr<XQMessageBody>& body, bool thumbnail, const std::string& file,
                                const std::string& localPath, std::string& reason) const;
  long attachmentTimeout() const;
  // The most bytes a download of |body| (its thumbnail with |thumbnail|) into |folder| may
  // bring. The cap stays taken from the room of the downloads running at once, and a declared
  // length counts against the free space of the files asked for meanwhile, until |reservation|
  // is released; the download keeps in it the bytes of its current answer so far. When the file
  // declares more than the free space less what the running downloads may still bring,
  // |refusal| says there is no space left and nothing is taken (0).
  int64_t attachmentDownloadCap(const std::shared_ptr<XQMessageBody>& body, bool thumbnail,
                                const std::string& folder, std::shared_ptr<std::atomic<int64_t>>& reservation,
                                std::string& refusal) const;

  std::unique_ptr<XQAttachmentLocalPaths> mAttachmentPaths;
  std::shared_ptr<XQConfigManager> mConfigManager;
  std::shared_ptr<XQSessionManager> mSessionManager;
  std::shared_ptr<XQDatabase> mDatabase;
  // The session's protocol client slot: always the client the session holds now (may be none).
  std::unique_ptr<protocol::ChatClient>* mChatClient = nullptr;
  std::unique_ptr<SessionAdapter> mSessionAdapter;
  std::shared_ptr<XQSemaphoreTracker> mTracker;
  std::shared_ptr<XQConversationManager> mConversationManager;
  std::unique_ptr<XQMessagePool> mPool;
  std::unique_ptr<XQChatManagerNotifier> mNotifier;
  std::unique_ptr<XQChatManagerTaskQueues> mQueues;
  std::shared_ptr<XQOutgoingMessageTranslator> mOutgoing;
  std::shared_ptr<XQReceivedMessageTranslator> mReceived;
  std::unique_ptr<XQCombineMessageHelper> mCombineHelper;
  std::shared_ptr<XQUploadManager> mUploadManager;
  XQMap<std::string, std::shared_ptr<XQGroup>> mJoinedGroups;
  XQMap<std::string, std::shared_ptr<XQChatroom>> mJoinedChatrooms;
  std::string mGroupDomain;
  std::atomic<uint64_t> mReceivedTotal{0};
  // Messages the store could not write, written once the disk has room (retryKeptMessages).
  std::mutex mUnstoredMutex;
  MessageList mUnstoredReceived;
  MessageList mUnstoredSent;
  // Guarded by mUnstoredMutex: the disk's free bytes after the last refusal (none when unknown),
  // whether the retry timer runs, and whether it may no longer start (destruction).
  std::optional<uintmax_t> mAvailableAtRefusal;
  bool mStoreRetryArmed = false;
  // Whether a change a received item asked for was refused since the pulls last resumed.
  bool mUpdateRefused = false;
  // Sent messages whose server id the store refused to give their row: server id -> local id.
  std::map<std::string, std::string> mUnrenamed;
  // Guarded by mUnstoredMutex: another device's pins, unpins and deletions of conversations told
  // this login (operation, lower-case id, time); one that a download the server sends again
  // brings once more, and that changes nothing, is not told twice.
  std::set<std::string> mToldConversationEvents;
  bool mStoreRetryClosed = false;
  // Made at the first refusal; ticks every storeRetryInterval while anything is kept.
  std::unique_ptr<XQTimer> mStoreRetryTimer;
  // The recalls waiting for the server's answer: recall meta id -> chat type of the recalled
  // message. A recall's meta id names no message, so a refusal of it finds its kind here.
  std::mutex mPendingRecallsMutex;
  std::map<std::string, XQMessage::XQChatType> mPendingRecalls;
  std::recursive_mutex mMultiDevicesMutex;
  // Serialises the removal of attachment folders.
  std::recursive_mutex mConvAttachmentRemovalMutex;
  XQMultiDevicesCallbackInterface* mMultiDevicesCallback = nullptr;
  std::shared_ptr<XQStatisticsManagerInterface> mStatisticsManager;
  XQGroupManager* mGroupManager = nullptr;
  XQThreadManager* mThreadManager = nullptr;
  mutable std::mutex mTimingsMutex;  // guards mTimings and mDownloadLimits
  // Held by a send while it checks the login and writes the message into the store and the pool
  // (at its start and at its end), and by the logout's sweep: each such step falls wholly before
  // the sweep, or sees the login over, so no store write of a send lands after the sweep.
  std::mutex mSendStoreMutex;
  // Held by the logout while it empties the pinned-message cache, and by a pinned list's writes
  // into that cache and the store with the login checked under it: a list read across a logout
  // lands wholly before that emptying or not at all.
  std::mutex mPinnedLoginMutex;
  // The error of the sends a logout ends; back to 201 once that logout has swept them.
  std::atomic<int> mLogoutSendError{XQError::USER_NOT_LOGIN};
  Timings mTimings;
  DownloadLimits mDownloadLimits;
  // The callback thread's id, learnt from its first task: the destructor waits for the thread
  // to run what was posted unless it runs on that thread itself.
  std::shared_ptr<std::atomic<std::thread::id>> mCallbackThreadId;

  // ---- Conversations, history, pins, diagnostics ----
  // Posts |task| to the session's callback thread (runs nothing when there is none).
  void postToCallbackThread(std::function<void()> task);
  // The REST header lines: the authorization line and the JSON content type.
  std::vector<std::string> restHeaders(bool renew, const std::shared_ptr<XQRequestReport>& report);
  // One pull of the roaming history of |cache|'s conversation, at most two transmissions, each
  // recorded as a step of |report|.
  void sendRoamingRequest(const std::shared_ptr<XQMessage>& pull, const std::string& startKey, int pageSize,
                          bool isPositive, XQError& error, const std::shared_ptr<XQRequestReport>& report);
  void fetchHistoryFromServer(const std::shared_ptr<XQRoamingMessageObject>& cache, const std::string& conversationId,
                              XQConversation::XQConversationType type, XQError& error, int pageSize,
                              XQConversation::XQMessageSearchDirection direction, const std::string& startMsgId,
                              MessagePage& page, const std::shared_ptr<XQRequestReport>& report);
  // Cuts the page out of |cache| and stores its new messages; false (|page| empty, |error| 3 with
  // the refused-write text) when the store refuses them.
  bool getHistoryFromRoamingCache(const std::shared_ptr<XQRoamingMessageObject>& cache, MessageList& page, int count,
                                  XQConversation::XQMessageSearchDirection direction, XQError& error);
  // The pages of pinned messages: one page from |cursor| (at most two requests, each a step of
  // |report|), appending to |page|; |login| is the login the fetch began under (205 once it ended).
  void fetchPinnedPage(const std::string& conversationId, const std::string& typeWord, const XQLoginUserCheck& login,
                       const std::string& user, std::string& cursor, MessageList& page, XQError& error,
                       const std::shared_ptr<XQRequestReport>& report);
  // Packs the log files into |path|, each line scrubbed of |secrets|; false when nothing packed.
  bool packScrubbedLog(const std::string& path, const std::vector<std::string>& secrets);

  // Makes the server conversations and REST history components (constructor).
  void initConversationServices();
  struct ConversationServices;
  std::shared_ptr<ConversationServices> mConversationServices;
  std::shared_ptr<XQEncryptProviderInterface> mEncryptProvider;
  // REST history fetches running, by lower-cased conversation id: a second one of the same
  // conversation waits for the first.
  std::mutex mHistoryFetchMutex;
  std::condition_variable mHistoryFetchDone;
  std::set<std::string> mHistoryFetchesRunning;
  mutable std::mutex mDebugMutex;
  std::chrono::seconds mRestRequestTimeout{10};
};

}  // namespace tenvik

#pragma once
// The local store of one client: the logged-in user's encrypted SQLite (SQLCipher) database with
// its key database, the schema and its upgrade ladder, and the table operations of the managers
// (messages, upload records, the profile row, ...). The core client makes one object at start-up and shares it by
// std::shared_ptr with every manager; at most one user's main database is open at a time.
//
// Every operation is a blocking call on the caller's thread that reports a plain result (true,
// a null pointer or empty list for a read that finds nothing, -1 for a count that cannot be
// read) and writes failures to the SDK log. Locks: the store lock (recursive) guards the main
// connection, the current user and every operation on the main database; the statistics lock
// guards the statistics connection and is taken after the store lock when both are held; the
// configuration lock guards only the configuration-manager pointer. The live-message cache
// locks itself, always inside the store lock, never around it.
//
// The implementation is split by area: XQDatabase.cpp (the object and its files),
// XQDatabaseEncryption.cpp (key database, fallback strategy), XQDatabaseOpen.cpp (opening a
// user's database), XQDatabaseSchema.cpp (schema and upgrade ladder), XQDatabaseUploads.cpp,
// XQDatabaseMessages.cpp (message rows, the live-message cache, group acknowledgements,
// pruning), XQDatabaseQueries.cpp (message pages) and XQDatabaseProfile.cpp (the profile row).
#include <atomic>
#include <cstdint>
#include <functional>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/XQMap.h"
#include "foundation/XQSet.h"
#include "foundation/XQVector.h"
#include "src/config/XQProfileStoreInterface.h"
#include "src/message/XQCallback.h"
#include "src/message/XQCallbackObserverHandle.h"
#include "src/message/XQChatroom.h"
#include "src/message/XQContact.h"
#include "src/message/XQGroup.h"
#include "src/message/XQMessage.h"
#include "src/message/XQMessageBody.h"
#include "src/message/XQMucSetting.h"
#include "src/message/XQTranslateResult.h"
#include "src/store/Connection.h"
#include "src/store/XQConversation.h"
#include "src/store/XQMessageStatistics.h"
#include "src/store/XQUploadInfo.h"

namespace tenvik {
namespace test {
class XQDatabasePeer;
}

class XQConfigManager;
class XQConversationPrivate;
class XQError;
class XQEncryptUtils;
class XQPathUtil;
class XQTaskQueue;

class XQDatabase : public std::enable_shared_from_this<XQDatabase>, public XQProfileStoreInterface {
 public:
  // Which main database a user's logins open, kept per user in "xq_config.json".
  enum FallbackStrategy : int32_t {
    UNDECIDED = 0,  // nothing recorded yet: the next login's check decides
    PLAINTEXT = 1,  // the plain database, for good
    ENCRYPT = 2,    // the encrypted database
    MIGRATE = 3,    // move the plain database into an encrypted one, with bounded retries
  };

  // The columns a partial message update writes, each from the message's current value.
  enum UpdateMessageOption : int {
    UPDATE_READ = 1,         // isread
    UPDATE_READ_ACK = 2,     // isacked
    UPDATE_DELIVER_ACK = 4,  // isdelivered
    UPDATE_STATUS = 8,       // status, delivering included
    UPDATE_LISTENED = 16,    // islistened
    UPDATE_REACTION = 32,    // reaction
  };

  using MessageList = std::vector<std::shared_ptr<XQMessage>>;

  // Upload records are usable this long after they were made.
  static constexpr int64_t kUploadInfoLifetimeMs = 1800000;
  // Migration attempts after the first before a user stays on the plain database.
  static constexpr int kMigrationRetries = 2;

  // ---- The object --------------------------------------------------------------------------------

  // A closed store over the folder layout |pathUtil|; no file is touched.
  explicit XQDatabase(std::shared_ptr<XQPathUtil> pathUtil);
  // Closes the store, drops the background tasks not yet started and silences the callbacks
  // the store put on messages.
  ~XQDatabase() override;
  XQDatabase(const XQDatabase&) = delete;
  XQDatabase& operator=(const XQDatabase&) = delete;

  // Replaces the folder layout with |pathUtil|; only while no user is logged in.
  void updatePath(std::shared_ptr<XQPathUtil> pathUtil);
  // Sets the configuration manager (app key, options, strategy keys); null detaches it.
  void setConfigManager(std::shared_ptr<XQConfigManager> configManager);
  std::shared_ptr<XQConfigManager> getConfigManager();
  // The shared pointer that owns this store.
  std::shared_ptr<XQDatabase> sharedPrivate() { return shared_from_this(); }
  // With |subordinate| closes the statistics connection; otherwise closes the main connection
  // and, with |clearUser|, forgets the current user. Callers hold the store lock.
  void deleteConnection(bool subordinate, bool clearUser);
  // Closes the main and the statistics connection and empties the live-message cache; the
  // current user is kept.
  void close();
  // Whether the main database is open.
  bool isOpen();
  // Empties the live-message cache.
  void clearMessageCache();
  // Runs |work| under the store lock as one transaction of the main database: committed when
  // |work| answers true and the commit succeeds, else rolled back (a failed commit is logged with
  // SQLite's code). Messages stored meanwhile become live (enter the live-message cache) only
  // once the commit succeeded. A nested call joins the outer transaction and shares its outcome.
  // Whether the work was committed; false at once without an open database.
  bool runInTransaction(const std::function<bool()>& work);
  // The SQLite result code that ended the last list query (message pages and searches) this
  // thread ran: 0 when it read every row it asked for, else the code of the step or preparation
  // that failed (the page then holds the rows read before it). For callers of the list
  // operations, whose results cannot tell an error from an empty page.
  static int lastQueryError();
  // "|what|: the local store refused the write", with this thread's last SQLite code when there
  // is one: the text a caller hears for a write the store refused.
  static std::string refusedWriteText(const std::string& what);
  // Forgets this thread's lastQueryError, so that a caller reads only what its own queries met.
  static void clearLastQueryError();
  // Whether the last statement that failed on this thread failed for want of disk space: asked
  // right after a refused write, whether more room may cure it.
  static bool lastRefusalLackedSpace();
  // The disk's free bytes read as that refusal for want of space happened; none when the last
  // failure on this thread was of another kind or the room could not be read.
  static std::optional<uintmax_t> availableAtLastRefusal();
  // Forgets this thread's last refusal: a caller that then judges a refusal judges one of its own
  // store calls, never one an earlier call on the thread met.
  static void forgetLastRefusal();
  // The page cache of the connection to the main database, in KiB (default kDefaultPageCacheKiB),
  // applied now and at every later open. A cache as large as the messages searched keeps scans
  // of an encrypted database from decrypting the same pages again.
  void setPageCacheSize(int kib);
  // 16 MiB per user: pages of a conversation read as fast as with 64 MiB,
  // and a keyword search whose hits lie in the newest fifth of a 100,000-message conversation
  // stays cached (a quarter of the time it takes at 8 MiB); only a search through the whole
  // conversation needs a cache as large as the file, which no fixed size keeps up with.
  static constexpr int kDefaultPageCacheKiB = 16384;
  // The cipher page of encrypted main databases made from now on: a scan through cached pages
  // costs per page, and 4 KiB pages (the plain file's size) take a quarter of the 1 KiB pages
  // that files of earlier releases have (kLegacyCipherPageSize, SQLCipher's default), which
  // still open as they are. Every page keeps AES-256 and its HMAC.
  static constexpr int kCipherPageSize = 4096;
  static constexpr int kLegacyCipherPageSize = 1024;
  // The write-ahead log is folded back into the database once it holds this many bytes, and a
  // longer log is cut back to this size when it starts over.
  static constexpr long long kLogCheckpointBytes = 4 * 1024 * 1024;
  // The live-message cache is swept of expired entries when it reaches twice the entries left by
  // the last sweep, and never below this many.
  static constexpr size_t kMessageCacheSweepMinimum = 1024;

  // ---- Key database and encryption ---------------------------------------------------------------

  // The database key of |user| ("x'" + 64 hex digits + "'"): read from the user's key database
  // and unwrapped, or made, wrapped under a key derived from |uuid| and stored the first time.
  // Empty on failure, also when a new key could not be stored.
  std::string getEncryptKey(const std::string& user, const std::string& uuid);
  // Whether the key database on |connection| holds a non-empty key.
  bool hasKey(Connection* connection);
  // The install UUID saved in the key database on |connection|; empty when none.
  std::string getSavedUuid(Connection* connection);
  // Saves |uuid| in the key database on |connection|; whether it was inserted.
  bool saveUuid(Connection* connection, const std::string& uuid);
  // The stored key unwrapped with |wrappingKey| (16 bytes); empty when |uuid| is empty, nothing
  // is stored or it does not unwrap.
  std::string getKey(Connection* connection, const std::string& uuid, const unsigned char* wrappingKey);
  // A new random database key text; |connection| is not used.
  std::string generatePasswordKey(Connection* connection);
  // Wraps |key| with |wrappingKey| and stores it in the key database; whether it was inserted.
  bool savePasswordKey(Connection* connection, const std::string& key, const unsigned char* wrappingKey);
  // Fills |wrappingKey| (16 bytes) from |uuid| and |user|; whether it could.
  bool initCryptoWithUuid(const std::string& uuid, const std::string& user, unsigned char* wrappingKey);
  // Makes the tables of a key database on |connection| when missing.
  void createPasswordTableIfNotExist(Connection& connection);
  void createTestTableIfNotExist(Connection& connection);
  // Copies the plain database open on the main connection into |user|'s encrypted file under
  // |key|, then opens that file (without its key) on the main connection. With |skip| does
  // nothing and answers true. |connection| is not used.
  bool exportEncryptedDB(Connection* connection, const std::string& user, const std::string& key, bool skip);

  // ---- Fallback strategy (which main database a login opens) -------------------------------------

  // The strategy of |user| and the migration retries counted so far.
  std::pair<FallbackStrategy, int> getDBStrategy(const std::string& user);
  // Records |strategy| for |user| when it differs from the stored one.
  void setDBStrategy(const std::string& user, FallbackStrategy strategy);
  // The configuration key of |user|'s strategy (|current|) or of the older fallback flag.
  std::string getDBStrategyKey(const std::string& user, bool current);
  // Counts a migration retry of |user| (or gives up on migrating after two) and removes the
  // files of the last attempt.
  void updateDBStrategyRetryTimes(const std::string& user);
  // Open |user|'s plain database / encrypted database / migration; each true when the database
  // finally open is readable.
  bool openPlaintext(const std::string& user, const std::string& uuid);
  bool openEncrypt(const std::string& user, const std::string& uuid);
  bool continueMigration(const std::string& user, const std::string& uuid);
  // Exports |user|'s plain database into a new encrypted file; whether it did.
  bool migrateDB(const std::string& user, const std::string& uuid);
  // Whether |user| has an encrypted database file and a key for it; a key database that cannot be
  // read for now counts as holding it (the encrypted open reads it again).
  bool isEncryptDB(const std::string& user, const std::string& uuid);
  // Whether |user|'s key database holds a key.
  bool hasKey(const std::string& user);
  // Whether neither main database file of |user| exists.
  bool isNewUser(const std::string& user, const std::string& unused);
  // Whether a plain database lies under |user|'s encrypted name (of the statistics database with
  // |subordinate|).
  bool isPlainDBButEncryptPath(const std::string& user, bool subordinate);
  // Renames the file under |user|'s encrypted name to the plain name; whether it did.
  bool recoverToPlainDBName(const std::string& user, bool subordinate);
  // Nothing to recover: returns at once.
  void CheckAndRecoverToPlainDBName(const std::string& user);

  // ---- Opening a user's database ------------------------------------------------------------------

  // What the last openEncrypt, openPlaintext or continueMigration met, for the host's diagnostics
  // (each failure is also in the SDK log).
  struct OpenReport {
    // The user's database could not be opened as it was.
    bool failed = false;
    // The failure was of the disk or of a lock (full, busy, I/O): the open failed and nothing
    // was changed, so a later login tries again.
    bool transient = false;
    // SQLite's result code of the failure; 0 when none.
    int sqliteCode = 0;
    // Where the unreadable database (and key database, when that was unreadable) were kept; for
    // a plain database, the time-stamped name it was moved to.
    std::vector<std::string> setAsidePaths;
    // Where a database of the user's history was, which the store had made and which was gone
    // at the open: nothing could be kept aside, and the user goes on with an empty history.
    std::vector<std::string> missingPaths;
    // Sends that a process ended while they were on their way (their rows still read new or
    // delivering): the open wrote them failed. Each is a message id and whether it is a chat-
    // thread message.
    std::vector<std::pair<std::string, bool>> interruptedSends;
  };
  OpenReport lastOpenReport();
  // The bytes the file system holding the open main database has free for this process; none
  // with no open database or when the system does not tell.
  std::optional<uintmax_t> availableBytes();
  // Makes the next open of the open database write failed the sends |sends| (message id, whether
  // a chat-thread message) whose rows still read new or delivering: for a logout whose writes of
  // its failed sends the store refused. Their senders were told; the open does not report them.
  // False when the mark could not be left.
  bool leaveSendsUnsettled(const std::vector<std::pair<std::string, bool>>& sends);
  // Whether this build's SQLite encrypts (SQLCipher); without it only plain databases open.
  static bool hasCodec();

  // Opens |user|'s plain or (|encrypt|) encrypted main database, creating or upgrading its
  // schema; whether it opened. |uuid| serves the encrypted database's key.
  bool open(const std::string& user, const std::string& uuid, bool encrypt);
  bool openEncryptDB(const std::string& user, const std::string& uuid, bool unused);
  // 0 when the main database can be read (and, with |checkMessageTable|, has a message table),
  // else a failure code; with |deleteOnFailure| a failure closes the main connection.
  int checkTestTable(bool deleteOnFailure, bool checkMessageTable);
  // 0 when the database on |connection| can be read, else a failure code.
  int checkTestTableforConnection(Connection* connection);
  // Sets |user|'s plain or (|encrypted|) encrypted main database aside under a time-stamped name
  // (damagedName).
  bool renameDBFile(const std::string& user, bool encrypted);
  // Removes |user|'s plain main database, or (not |plain|) the encrypted one and the key database.
  void deleteDB(const std::string& user, bool plain);
  // While statistics are on, opens |user|'s statistics database in the background: the plain
  // one, or (|encrypt|) the encrypted one under the main database's |key|; nothing when |user|'s
  // main database is no longer open by then.
  void openSubordinateDB(const std::string& user, const std::string& key, bool encrypt);
  // Returns once every task queued on the store's own queue so far has run (the background
  // opening of the statistics database among them), or after |limit|.
  void waitForQueuedTasks(std::chrono::milliseconds limit = std::chrono::seconds(10));

  // ---- Schema ---------------------------------------------------------------------------------------

  // Creates on |connection| every table and index of the current schema that is missing and
  // writes the schema version.
  void createTableIfNotExist(Connection& connection);
  // The schema version of the main database; 0 when it cannot be read.
  int getDBVersion();
  // Writes the schema version |version|; whether it was written.
  bool setDBVersion(int version);
  // The schema version |user|'s plain database had when it was exported; -1 when none waits.
  int getExportDBVersion(const std::string& user);
  void saveExportDBVersion(const std::string& user, int version);

  // ---- Upgrade ladder -------------------------------------------------------------------------------

  // Upgrades an older main database to the current schema one version at a time.
  void performMigrationIfNecessary();
  // Gives a main database of the current version the table of searchable message texts and the
  // triggers that keep it, filled from the stored rows (and the content of rows stored before
  // that column existed taken from their bodies), all in one transaction; records whether the
  // keyword search may use it. The caller holds the store lock.
  void prepareMessageText();
  // Writes every sent message whose row still reads new or delivering as failed: no send of this
  // process is under way when its user's database opens, so such a row is a send that a process
  // ended. The open calls it when the last process left the file open (its log is still there):
  // a logout or shut-down fails its own sends. Keeps their ids in the open report. The caller
  // holds the store lock.
  // Whether every such row was written failed.
  bool failInterruptedSends();
  // Writes failed the sends a logout left unsettled (leaveSendsUnsettled) in the database at
  // |path|, and forgets them once written. The caller holds the store lock.
  void failUnsettledSends(const std::string& path);
  // Step N takes a database from version N to N+1; whether every statement of it passed.
  bool performMigrationFromVersion1();
  bool performMigrationFromVersion2();
  bool performMigrationFromVersion3();
  bool performMigrationFromVersion4();
  bool performMigrationFromVersion5();
  bool performMigrationFromVersion6();
  bool performMigrationFromVersion7();
  bool performMigrationFromVersion8();
  bool performMigrationFromVersion9();
  bool performMigrationFromVersion10();
  bool performMigrationFromVersion11();
  bool performMigrationFromVersion12();
  bool performMigrationFromVersion13();
  bool performMigrationFromVersion14();
  // Whether the change of step N is already in the database.
  bool checkMigrationFromVersion5();
  bool checkMigrationFromVersion6();
  bool checkMigrationFromVersion7();
  bool checkMigrationFromVersion9();
  bool checkMigrationFromVersion10();
  bool checkMigrationFromVersion11();
  bool checkMigrationFromVersion12();
  bool checkMigrationFromVersion13();
  bool checkMigrationFromVersion14();
  // Whether |table| has a column named exactly |column|.
  bool checkIfTableAddedColumn(const std::string& table, const std::string& column);

  // ---- Upload records -------------------------------------------------------------------------------

  // Stores |info| unless its path has a record already (which stays); whether it ran.
  bool insertUploadInfo(std::shared_ptr<XQUploadInfo> info);
  // The record of |filePath|, or null.
  std::shared_ptr<XQUploadInfo> getUploadInfoByFilePath(const std::string& filePath);
  bool removeUploadInfoByFilePath(const std::string& filePath);
  // Removes the records of |filePaths|; false for an empty list.
  bool removeUploadInfos(const std::vector<std::string>& filePaths);
  // The paths of the records made 30 minutes ago or earlier.
  std::vector<std::string> getExpiredUploadInfos();
  bool removeExpiredUploadInfos();
  bool clearAllUploadInfo();

  // ---- Message rows ---------------------------------------------------------------------------------

  // Stores |message| unless its id has a row already (which stays; still true); with
  // |addToCache| it becomes the live object of its id.
  bool insertMessage(std::shared_ptr<XQMessage> message, bool addToCache);
  // Stores |messages| in one transaction, stopping at the first failure; true for an empty list.
  bool insertMessages(const MessageList& messages, bool addToCache);
  // Rewrites the row of |message|; false when it has no row.
  bool updateMessage(std::shared_ptr<XQMessage> message);
  // Rewrites the columns that the UpdateMessageOption bits of |option| choose; false when the
  // message has no row.
  bool updateMessage(std::shared_ptr<XQMessage> message, int option);
  // Rewrites the reactions of |message|.
  bool updateMessageReaction(std::shared_ptr<XQMessage> message);
  // Renames the message |oldId| to |newId| (also as its conversation's latest message); false
  // when the row could not be renamed. With |sent| the row is written succeeded in the same
  // transaction (the server took the message under |newId|).
  bool updateMessageId(const std::string& oldId, const std::string& newId, bool isThread, bool sent = false);
  // The message |msgId|: the live object when there is one, else built from its row; null.
  std::shared_ptr<XQMessage> loadMessage(const std::string& msgId, bool isThread);
  // The message of the row |statement| stands on (the live object of its id when there is one);
  // null when the row's text does not decode. The caller holds the store lock.
  std::shared_ptr<XQMessage> messageFromStmt(Statement& statement, bool isThread);
  bool isMessageAlreadyExist(const std::string& msgId, bool isThread);
  // The rowid of |msgId|'s row; -1 when none. The caller holds the store lock.
  long long rowIdFromMsgId(const std::string& msgId, bool isThread);
  // Deletes the row of |msgId| (its files stay).
  bool removeMessage(const std::string& msgId, bool isThread);
  // Deletes the rows of |conversationId| (every conversation when empty) whose server time lies
  // in [|startTime|, |endTime|], with their attachment files.
  bool removeMessages(const std::string& conversationId, long long startTime, long long endTime, bool isThread);
  // Deletes |message|'s attachment files that lie in its conversation's attachment folder.
  bool removeMessageAttachments(std::shared_ptr<XQMessage> message);

  // ---- Live-message cache (message id to the object the client holds) -----------------------------

  void insertMessageToCache(std::shared_ptr<XQMessage> message);
  // Drops the cache entries whose message is no longer held and sets the size of the next sweep.
  void sweepMessageCache();
  std::shared_ptr<XQMessage> cachedMessageWithID(const std::string& msgId);
  void updateMessageFromCache(std::shared_ptr<XQMessage> message);
  void updateCachedMessageId(const std::string& oldId, const std::string& newId);
  // Drops |msgId|; a live message gets the store's neutral completion callback, unless it is still
  // on its way to the server.
  void removeMessageFromCache(const std::string& msgId);
  // Drops the live messages of |conversationId| (any when empty) with server time in
  // [|startTime|, |endTime|] whose rows lie in the table of chat-thread messages (|isThread|) or
  // the other: a live message of the table not pruned keeps its row and stays the one object of
  // its id.
  void removeMessageFromCache(const std::string& conversationId, long long startTime, long long endTime,
                              bool isThread);
  // Drops the live messages of that table with server time before |timestamp|.
  void removeMessageFromCache(long long timestamp, bool isThread);

  // ---- Group read acknowledgements and pruning ----------------------------------------------------

  // Stores |count| read acknowledgements of |message| (|replace| false: added to the stored
  // count) and shows it on the live message.
  bool updateGroupReadAckCount(std::shared_ptr<XQMessage> message, int count, bool replace);
  void updateCachedGroupReadAckCount(const std::string& msgId, short count);
  // Sets the stored count on every message of |messages| that needs group acknowledgements.
  // The caller holds the store lock on an open store.
  MessageList loadGroupAckInfo(MessageList messages);
  int groupAcksReadCountFromStmt(Statement& statement);
  // Deletes the rows with server time before |timestamp|, with their attachment files.
  bool removeMessagesBeforeTimestamp(long long timestamp, bool isThread);
  bool clearAllMessages();
  bool clearAllThreadMessages();
  // The number of rows of the message table; -1 on failure.
  int getMessagesCount();
  // Deletes the oldest rows of the message table (by server time, then storage order) until
  // |keepCount| remain, with their attachment files.
  bool removeEarlierHistoryMessages(int keepCount);

  // ---- Message pages (oldest first whatever the direction) ------------------------------------------

  // Up to |count| messages of |conversationId| next to the message |startMsgId| (the newest or
  // oldest page when it is empty).
  MessageList loadMoreConversationMessages(const std::string& conversationId, const std::string& startMsgId,
                                           int count, XQConversation::XQMessageSearchDirection direction,
                                           bool isThread);
  // Up to |count| messages before or after |timestamp| (every conversation when the id is empty).
  MessageList loadMoreConversationMessages(const std::string& conversationId, long long timestamp, int count,
                                           XQConversation::XQMessageSearchDirection direction, bool isThread);
  // The newest |count| messages strictly between |startTime| and |endTime|.
  MessageList loadMoreMessages(const std::string& conversationId, long long startTime, long long endTime,
                               int count, bool isThread);
  // Up to |count| messages of body type |type| (and of |sender| when not empty).
  MessageList loadMoreConversationMessages(const std::string& conversationId, long long timestamp,
                                           XQMessageBody::XQMessageBodyType type, int count,
                                           const std::string& sender,
                                           XQConversation::XQMessageSearchDirection direction, bool isThread);
  // Up to |count| messages whose body type is in |types| (and of |sender| when not empty).
  MessageList loadMoreConversationMessages(const std::string& conversationId, long long timestamp,
                                           XQSet<XQMessageBody::XQMessageBodyType> types, int count,
                                           const std::string& sender,
                                           XQConversation::XQMessageSearchDirection direction, bool isThread);

  // ---- Conversation rows ----------------------------------------------------------------------------
  // Conversation ids are compared without regard to case where the comment says so, exactly
  // everywhere else. A chat-thread conversation has no row.

  using ConversationMap = XQMap<std::string, std::shared_ptr<XQConversation>>;
  using ConversationFilter = std::function<bool(std::shared_ptr<XQConversation>)>;

  // Writes a row for |conversation| unless its id has one (which stays; still true); a new row
  // makes the conversation's unread count known at 0. True without a write for a thread.
  bool insertConversation(std::shared_ptr<XQConversation> conversation);
  // Writes the row of the conversation state |conversation| unless its id has one (still true);
  // |added| tells whether a row was written, which makes the unread count known at 0. True
  // without a write for a thread.
  bool insertConversation(XQConversationPrivate& conversation, bool& added);
  // insertConversation for each, in one transaction, stopping at the first failure.
  bool insertConversations(const std::vector<std::shared_ptr<XQConversation>>& conversations);
  // Deletes the row of |conversationId| (any case) and, with |isRemoveMessages|, first its
  // messages; false when the store refuses either (refused messages keep the row). For a thread
  // only the messages go, and the result is false. The remind type stays.
  bool removeConversation(const std::string& conversationId, bool isRemoveMessages, bool isThread);
  bool clearAllConversations();
  // Rewrites the extension text of |conversationId| (any case); true also when there is no row.
  bool updateConversationExt(const std::string& conversationId, const std::string& ext);
  // Sets the pin state when |timestamp| is newer than the stored pin change; false when no row
  // changed. |refused|, when given, tells whether the store refused the write, a store not open
  // included (false when there is no row to change or the stored change is as new).
  bool updateConversationPinnedStatus(const std::string& conversationId, bool isPinned, long long timestamp,
                                      bool* refused = nullptr);
  // Rewrites the marks of |conversationId| (any case); false when no row changed. |refused|, when
  // given, tells whether the store refused the write, a store not open included (false when there
  // is no row to change).
  bool updateConversationMark(const std::string& conversationId, long long mark, bool* refused = nullptr);
  // Records |message| (null clears) as the latest message, and as the latest received one unless
  // it was sent.
  bool updateLatestMsg(const std::string& conversationId, std::shared_ptr<XQMessage> message);
  bool updateLatestReceivedMsg(const std::string& conversationId, std::shared_ptr<XQMessage> message);
  // Keeps the remind type (0 all, 1 mentions, 2 none) of |conversationId|, or forgets it; the
  // row is keyed by the lower-case id, as the conversation rows are.
  bool insertConversationNoDisturbInfo(const std::string& conversationId, unsigned int remindType);
  bool removeConversationNoDisturbInfo(const std::string& conversationId);
  // A new conversation over this store; nothing is written.
  std::shared_ptr<XQConversation> createConversation(const std::string& conversationId,
                                                     XQConversation::XQConversationType type, const std::string& ext);

  // Refill |conversation| from its row (none for a thread) and its latest messages; whether a
  // row was found.
  bool loadConversationInfo(std::shared_ptr<XQConversation> conversation, bool isThread);
  bool loadConversationInfo(XQConversationPrivate* conversation);
  bool loadConversationInfoWithoutMessageCount(std::shared_ptr<XQConversation> conversation, bool isThread);
  bool loadConversationInfoWithoutMessageCount(XQConversationPrivate* conversation);
  // Every conversation row (only those with a latest message unless the options load empty
  // conversations) as a conversation: the object cached in |conversations| when there is one,
  // else a new one given |queue|. With |filter|, each conversation gets its latest messages
  // first and stays only when the filter accepts it. |loaded| tells whether the whole table was
  // read. The filter runs under the store lock.
  std::vector<std::shared_ptr<XQConversation>> loadAllConversationsFromDB(ConversationMap& conversations, bool& loaded,
                                                                          const ConversationFilter& filter,
                                                                          std::shared_ptr<XQTaskQueue> queue);
  std::vector<std::shared_ptr<XQConversation>> loadAllConversationsFromDBWithoutMsgCount(
      ConversationMap& conversations, bool& loaded, const ConversationFilter& filter,
      std::shared_ptr<XQTaskQueue> queue);
  // The conversation of the row |statement| stands on, filled from the row; null for an empty id.
  std::shared_ptr<XQConversation> conversationFromStmt(Statement& statement, ConversationMap& conversations,
                                                       std::shared_ptr<XQTaskQueue> queue);

  // Deletes the messages of |conversationId| with its attachment folder and its pins, and drops
  // its live messages.
  bool clearAllConversationMessages(const std::string& conversationId, bool isThread);
  // Drops the live messages of |conversationId|; their pending completions reach nobody, except
  // that of a message still on its way to the server.
  void clearMessageForConversation(const std::string& conversationId);
  bool removePinnedMessagesByConversation(const std::string& conversationId);

  // ---- Read marks and message counts ----------------------------------------------------------------

  // Marks the message |msgId| read or unread; the live message is left to the caller.
  bool markMessageAsRead(const std::string& msgId, bool isRead, bool isThread);
  // Marks every message of |conversationId| read or unread, live messages included.
  bool markConversationAllMessagesAsRead(const std::string& conversationId, bool isRead, bool isThread);
  // Marks every message of the table read or unread, live messages included.
  bool markAllMessagesAsRead(bool isRead, bool isThread);
  // Marks the sent messages of |conversationId| read and read-acknowledged (or neither); with
  // |filterBodyTypes| only text, image, location and custom messages.
  bool markConversationAllSendMessagesAsReadAck(const std::string& conversationId, bool isRead,
                                                bool filterBodyTypes, bool isThread);
  // The live-message side of the three marks above.
  void markCachedMessagesAsReadForConversation(const std::string& conversationId, bool isRead);
  void markCachedMessagesAsRead(bool isRead, bool isThread);
  void markCachedSendMessagesAsReadAckForConversation(const std::string& conversationId, bool isRead,
                                                      bool filterBodyTypes);
  // Stores |count| as the unread count of |conversationId| (any case); true for a thread.
  bool updateConversationUnreadCount(const std::string& conversationId, int count, bool isThread);
  // Stores 0 as every conversation's unread count; |error| 0 on success, 3 on failure (a store not
  // open included).
  void markAllConversationsAsRead(XQError& error);
  // Counts of the messages of |conversationId|: the unread ones (both directions) and all.
  int conversationUnreadMessagesCount(const std::string& conversationId, bool isThread);
  int conversationMessagesCount(const std::string& conversationId, bool isThread);
  // The number of messages of |conversationId|, within [|start|, |end|] by the ordering time in
  // the second form; false with |count| unchanged when it cannot be read.
  bool loadConversationMessagesCount(const std::string& conversationId, bool isThread, int& count);
  bool loadConversationMessagesCount(const std::string& conversationId, bool isThread, int& count, long long start,
                                     long long end);
  // The newest message of |conversationId| by the ordering time (the later stored of equals);
  // the newest received one; null when there is none.
  std::shared_ptr<XQMessage> conversationLatestMessage(const std::string& conversationId, bool isThread);
  std::shared_ptr<XQMessage> conversationLatestMessageFromOthers(const std::string& conversationId, bool isThread);

  // ---- Statistics database (one row per sent or received message) ----------------------------------
  // Guarded by the statistics lock; no operation takes the store lock while holding it.

  // Opens |user|'s encrypted statistics database keyed with |key|; a plain one that exists, or
  // any failure, leads to the plain database instead. Whether a database is open afterwards.
  bool openEncryptSubordinateDB(const std::string& user, const std::string& key, bool unused);
  bool openPlaintextSubordinateDB(const std::string& user);
  // The statistics database's user_version; 0 when closed or unreadable.
  int getSubordinateDBVersion();
  bool setSubordinateDBVersion(int version);
  // Sets any other version than 1, the only one, to 1.
  void performMigrationSubordinateIfNecessary();
  // Makes the statistics table on |connection| and sets version 1.
  void createSubordinateTableIfNotExist(Connection& connection);
  bool isSubordinateDBOpened();
  // Writes the row of |statistics| unless its message has one (which stays; still true).
  bool insertMessageStatistics(std::shared_ptr<XQMessageStatistics> statistics);
  // insertMessageStatistics for each in one transaction, stopping at the first failure.
  bool insertMessageStatisticsList(const std::vector<std::shared_ptr<XQMessageStatistics>>& list);
  // Rewrites every column of the row of |statistics|' message.
  bool updateMessageStatistics(std::shared_ptr<XQMessageStatistics> statistics);
  bool updateStatisticsMessageId(const std::string& oldId, const std::string& newId);
  // The record of |msgId|, or null.
  std::shared_ptr<XQMessageStatistics> loadMessageStatistics(const std::string& msgId);
  // Deletes the rows whose server time is before |timestamp| (ms).
  bool removeMessageStatisticsBeforeTimestamp(long long timestamp);
  // The number of rows, and the sum of their three sizes, with server time strictly between
  // |start| (below 0: 0) and |end| (below 1: now); |msgType| and |direction| filter unless they
  // are 100 or more.
  int searchMessageStatisticsNumber(long long start, long long end, int msgType, int direction);
  long long searchMessageStatisticsSize(long long start, long long end, int msgType, int direction);

  // ---- Translations and pinned messages ------------------------------------------------------------

  // Stores |result| as the translation of its message, replacing an earlier one; true for null.
  bool updateTranslation(std::shared_ptr<XQTranslateResult> result);
  // The stored translation of |msgId|, or null.
  std::shared_ptr<XQTranslateResult> getTranslateResultByMsgId(const std::string& msgId);
  // The |count| most recently written translations, newest first (every one when 0).
  std::vector<std::shared_ptr<XQTranslateResult>> loadTranslateResults(unsigned int count);
  // Deletes the translations of |msgIds| in one statement; true for an empty list.
  bool removeTranslationsByMsgId(const std::vector<std::string>& msgIds);
  bool removeTranslationsByConversationId(const std::string& conversationId);
  bool removeAllTranslations();
  // Records that |operatorId| pinned the message |msgId| of |conversationId| at |time|, replacing
  // an earlier pin of that message.
  bool pinMessage(const std::string& msgId, const std::string& conversationId, const std::string& operatorId,
                  int64_t time);
  bool unpinMessage(const std::string& msgId);
  // Fills |messages| with the stored pinned messages of |conversationId| (each with its pin
  // record); a pin whose message is not stored is left out. False when the pins cannot be read,
  // with |messages| untouched.
  bool getConversationPinnedMessages(const std::string& conversationId, XQVector<std::shared_ptr<XQMessage>>& messages);
  // Replaces the pins of |conversationId| with one per message of |messages|, taken from each
  // message's own pin record; the result of the last pin written (false when none was).
  bool replacePinnedMessages(MessageList messages, const std::string& conversationId);

  // ---- Message text searches (pages oldest first, as above) --------------------------------------
  // Keywords and senders match ASCII letters regardless of case, and every character stands for
  // itself: a "%", "_" or backslash in them is no wildcard. An empty conversation id searches every
  // conversation, an empty keyword or sender leaves that condition out. A negative count means 1;
  // a negative time stamp searched towards older messages means now.

  // Up to |count| text messages whose text holds |keyword| and custom messages whose event holds
  // it (of |sender| when given).
  MessageList loadMoreConversationMessages(const std::string& conversationId, long long timestamp,
                                           const std::string& keyword, int count, const std::string& sender,
                                           XQConversation::XQMessageSearchDirection direction, bool isThread);
  // Up to |count| messages of any kind whose content, extension attributes or either (|scope|)
  // hold |keyword| as a substring; a sender is matched exactly against the sender column.
  MessageList loadMoreConversationMessages(const std::string& conversationId, long long timestamp,
                                           const std::string& keyword, int count, const std::string& sender,
                                           XQConversation::XQMessageSearchDirection direction,
                                           XQConversation::XQMessageSearchScope scope, bool isThread);
  // Up to |count| custom messages whose event or one of whose extension values holds |keyword|.
  MessageList loadMoreConversationCustomMessages(const std::string& conversationId, long long timestamp,
                                                 const std::string& keyword, int count, const std::string& sender,
                                                 XQConversation::XQMessageSearchDirection direction, bool isThread);

  // ---- Groups and chat rooms -------------------------------------------------------------------------
  // A user list is kept in one column as the names joined by ",", without quoting.

  using GroupMap = XQMap<std::string, std::weak_ptr<XQGroup>>;
  using ChatroomMap = XQMap<std::string, std::weak_ptr<XQChatroom>>;

  // Writes the row of |group|, replacing an earlier one.
  bool insertGroup(std::shared_ptr<XQGroup> group);
  // insertGroup for each in one transaction, stopping at the first failure; true without a store.
  bool insertGroups(const XQVector<std::shared_ptr<XQGroup>>& groups);
  // Replaces every group row with |groups| in one transaction; on a failure (a null group, a
  // refused row) nothing changes and the answer is false. True without a store.
  bool replaceAllGroups(const XQVector<std::shared_ptr<XQGroup>>& groups);
  // Rewrites everything but the id of |group|'s row; true also when it has no row.
  bool updateGroup(std::shared_ptr<XQGroup> group);
  bool updateGroupAllMuted(const std::string& groupId, bool muted);
  // Deletes the row of |groupId| and, with |removeConversation|, the conversation row of that id
  // (any case); the messages stay.
  bool removeGroup(const std::string& groupId, bool removeConversation);
  bool clearAllGroups();
  // Every group row as a group: the live object of |groups| when there is one (refreshed from
  // the row), else a new one registered there. |ok| tells whether the table could be read.
  std::vector<std::shared_ptr<XQGroup>> loadAllGroupsFromDB(GroupMap& groups, bool& ok);
  std::shared_ptr<XQGroup> groupFromStmt(Statement& statement, GroupMap& groups);
  // Writes the row of |chatroom| unless its id has one (which stays; still true).
  bool insertChatroom(std::shared_ptr<XQChatroom> chatroom);
  bool insertChatrooms(const XQVector<std::shared_ptr<XQChatroom>>& chatrooms);
  // Rewrites subject and description of |chatroom|'s row.
  bool updateChatroom(std::shared_ptr<XQChatroom> chatroom);
  bool removeChatroom(const std::string& chatroomId);
  bool clearAllChatrooms();
  // Every chat-room row as a chat room, live objects refreshed as for groups.
  std::vector<std::shared_ptr<XQChatroom>> loadAllChatroomsFromDB(ChatroomMap& chatrooms);
  std::shared_ptr<XQChatroom> chatroomFromStmt(Statement& statement, ChatroomMap& chatrooms);

  // The column text of a user list, and the names of a column text (null or empty: none).
  static std::string groupMemberSetToSaveString(const XQSet<std::string>& members);
  static std::string groupMemberListToSaveString(const XQVector<std::string>& members);
  static std::vector<std::string> saveStringToGroupMemberList(const char* text);

  // Groups and chat rooms made from plain values; nothing is stored.
  std::shared_ptr<XQGroup> createGroup(const std::string& groupId, const std::string& subject,
                                       const std::string& description, XQMucSetting::XQMucStyle style,
                                       int maxUsers, bool inviteNeedConfirm, const std::string& ext,
                                       const std::string& owner, std::vector<std::string>&& admins, int memberType,
                                       std::vector<std::string>&& members, std::vector<std::string>&& bans,
                                       bool messageBlocked);
  std::shared_ptr<XQChatroom> createChatroom(const std::string& chatroomId, const std::string& subject,
                                             const std::string& description, const std::string& owner,
                                             std::vector<std::string>&& admins, int memberType);
  // Stores a group or chat room imported by the application; its member names are not kept
  // (a group keeps their number). False for an empty id.
  bool importGroup(const std::string& groupId, int style, const std::string& owner, const std::string& subject,
                   const std::string& description, const XQVector<std::string>& members, bool messageBlocked,
                   int maxUsers);
  bool importChatroom(const std::string& chatroomId, const std::string& owner, const std::string& subject,
                      const std::string& description, const XQVector<std::string>& members, int memberCount);

  // Moves the message, conversation, contact and block-list rows of user name |from| to |to|;
  // true only when all four moves succeeded.
  bool updateParticipant(const std::string& from, const std::string& to);

  // ---- Profile row ----------------------------------------------------------------------------------

  // Writes the current user's profile row with |token| saved at |savedTimeMs|, keeping its other
  // values; |user| only names the call in the log.
  bool saveToken(const std::string& user, const std::string& token, long long savedTimeMs) override;
  bool isOpenFor(const std::string& user) override;
  bool getToken(const std::string& user, std::string& token, long long& savedTimeMs) override;
  bool saveEncryptionInfo(const std::string& publicKey, int encryptType) override;
  bool getEncryptionInfo(std::string& publicKey, int& encryptType) override;
  // The contact-list version of the profile row; empty when none.
  std::string getRosterVersion();
  bool saveRosterVersion(const std::string& version);
  // The time stamp of the last silent-mode sync of the profile row; empty when none.
  std::string getSyncSilentModelLastTimeStamp();
  bool saveSyncSilentModelLastTimeStamp(const std::string& timeStamp);

  // ---- Contacts and block list ------------------------------------------------------------------------

  std::vector<std::string> getBlackList();
  // Makes the block list exactly the non-empty |names|, in one transaction: false, with the
  // list unchanged, when the store refused a write (and without a store).
  bool saveBlackList(const XQVector<std::string>& names);
  // Adds or removes one blocked user; nothing for an empty name or one already there (or one
  // absent, for the removal). False when the store refused the write; without an open store
  // there is nothing to keep and it is true.
  bool addToBlackList(const std::string& name);
  // addToBlackList for every name of |names|, in one transaction: false, with the list unchanged,
  // when the store refused a write; true without an open store.
  bool addToBlackList(const std::vector<std::string>& names);
  bool removeFromBlackList(const std::string& name);
  bool clearBlackList();
  // Empties the stored block list and stores |names| in one transaction; false when the store
  // refuses it (the stored list stays as it was), and without an open store.
  bool replaceBlackList(const std::vector<std::string>& names);
  // Adds the contact |name| with an empty remark; an existing contact keeps its remark. False
  // when the store refused the write (or without a store or a name).
  bool saveContact(const std::string& name);
  // saveContact for every non-empty name, in one transaction.
  void saveContactList(const XQVector<std::string>& names);
  // Removes the contact |name|; false when the store refused it (or without a store or a name).
  bool deleteContact(const std::string& name);
  // The user names of every contact.
  std::vector<std::string> loadContacts();
  bool clearAllContacts();
  // Makes the contact table exactly |contacts| (with their remarks) in one transaction: all or,
  // when the store refuses a row, nothing changes. False then.
  bool replaceAllContacts(std::vector<std::shared_ptr<XQContact>>& contacts);
  // The contact |name| (exactly that case) with its remark, or null.
  std::shared_ptr<XQContact> getContact(std::string& name);
  std::vector<std::shared_ptr<XQContact>> getAllContacts();
  // Writes |contact| with its remark, replacing an existing one.
  bool saveContact(std::shared_ptr<XQContact> contact);
  // Adds |contacts| in one transaction, stopping at the first that cannot be added (a user name
  // already there); true for an empty list and without a store.
  bool saveContacts(std::vector<std::shared_ptr<XQContact>>& contacts);

  // Drops the message, conversation, contact, block-list, group and chat-room tables (and three
  // tables of older versions) and creates the schema again; the other tables keep their rows.
  void resetDB();

 private:
  friend class test::XQDatabasePeer;

  // The result column that orders messages: "servertime" unless the options sort by local time.
  std::string timeColumn();
  // The store's current user, read under the store lock.
  std::string currentUser();
  // The app key of the configuration manager; empty without one.
  std::string appKey();
  // Paths of |user|'s files.
  std::string plainDBPath(const std::string& user);
  std::string encryptDBPath(const std::string& user);
  std::string passwordDBPath(const std::string& user);
  // True when |user|'s plain file is gone while an encrypted file is there and the key database
  // does not answer that it holds no key: a migration finished (and removed the plain copy)
  // although the configuration still says to migrate, as when the save of the new strategy never
  // reached the disk. The encrypted file is then the only copy of the history; a key database that
  // cannot be read now leaves it to the encrypted open, which reads the key itself and reports.
  bool migrationFinished(const std::string& user);
  // Removes |user|'s plain main database when the encrypted one open now holds every row of it:
  // a migration that ended before its own removal (the process killed, or its encrypted open
  // failing for now) left the plain copy behind.
  void removeMigratedPlainDB(const std::string& user, const std::string& uuid);
  // Gives the attempt of a migration that failed for a cause that goes away (a full disk, an I/O
  // error, a busy file) back: the next check's count leaves the retries where they were.
  void giveBackMigrationAttempt(const std::string& user);
  // Read access of the list queries (pages and searches) and single-row reads: the main
  // connection under the store lock, held for the whole read, so a page never mixes two states
  // of the rows and no row a writer changes meanwhile becomes a live message in its old state.
  // Resets this thread's lastQueryError; |prepare| records a failure there.
  class ReadScope {
   public:
    explicit ReadScope(XQDatabase& store);
    ~ReadScope();
    ReadScope(const ReadScope&) = delete;
    ReadScope& operator=(const ReadScope&) = delete;
    Connection* connection() const { return mConnection; }
    std::shared_ptr<Statement> prepare(const std::string& text, const Connection::Values& values = {});

   private:
    std::lock_guard<std::recursive_mutex> mLock;
    Connection* mConnection = nullptr;
  };
  // The messages of the rows |statement| selects (columns msgbody, msgid and conversation) whose
  // attachment files go with them; rows whose text does not decode are left out. A removal of rows
  // collects them before its delete and removes their files only once the delete is done, so rows
  // a refused delete keeps still have their files.
  MessageList messagesWithFiles(const std::shared_ptr<Statement>& statement);
  void removeAttachmentsOf(const MessageList& messages);
  // Gives |message| the neutral callback in place of its own, unless it is still being sent: the
  // outcome of a send reaches its sender only through that callback.
  void silenceCompletion(const std::shared_ptr<XQMessage>& message);
  // Replaces the main connection with |next| (null closes it). The caller holds the store lock.
  void replaceConnection(std::unique_ptr<Connection> next);
  // Applies the store's settings (WAL journal, synchronous NORMAL, page cache, temporary
  // tables in memory) to the main connection once the file is keyed and readable. The caller
  // holds the store lock.
  void tuneConnection();
  // Folds the whole write-ahead log back into the database and empties it, outside any
  // transaction; clears mLogNeedsShrinking when it could. The caller holds the store lock.
  void shrinkLog();
  // Called by SQLite after each commit to the main database's write-ahead log (|frames| in it
  // now), with |context| the store: folds the log back once it holds mLogFoldFrames, and folds and
  // empties it at once when the disk's free room falls below twice what it holds.
  static int foldLogAfterCommit(void* context, sqlite3* handle, const char* name, int frames);
  // Why getEncryptKey gave no key: a failure of the disk or a lock, or a key database whose key
  // cannot be had back (not a database, or its key does not unwrap).
  enum class KeyTrouble { NONE, TRANSIENT, UNUSABLE };
  std::string getEncryptKey(const std::string& user, const std::string& uuid, KeyTrouble& trouble, int& code);
  // getSavedUuid and getKey that also give the code of their read (SQLITE_ROW or SQLITE_DONE when
  // the table was read), so that a read the disk failed is not taken for nothing stored.
  std::string getSavedUuid(Connection* connection, int& read);
  std::string getKey(Connection* connection, const std::string& uuid, const unsigned char* wrappingKey, int& read);
  // What a key database says of its key: one is held, none is, it could not be opened or read for
  // now (a full disk, a lock, a read the disk failed, no file descriptor free), or it is damaged or
  // no database at all. Only NONE is a user without a key: a history is never removed on an
  // answer the store could not read.
  enum class KeyAnswer { HELD, NONE, UNKNOWN, UNUSABLE };
  KeyAnswer keyAnswer(Connection* connection);
  KeyAnswer keyAnswer(const std::string& user);
  // Records a failure of the open in progress.
  void reportOpenFailure(int code, bool transient);
  // Whether |user|'s key database says that the store made and opened |user|'s main database of
  // that kind (|encrypted| or plain); the key database is read, never made.
  bool hadHistory(const std::string& user, bool encrypted);
  // Records in |user|'s key database that the store made and opened that main database.
  void recordHistory(const std::string& user, bool encrypted);
  // Whether |user|'s main database file at |path| still holds the history the store recorded
  // (true also when there never was one). A file that is gone, or empty with no log to rebuild
  // it from, lost that history without SQLite seeing damage: the open is reported failed, as
  // for an unreadable file; a missing file is named in the report's missingPaths and what was
  // left beside it (its log) is kept aside.
  bool historyKept(const std::string& user, const std::string& path, bool encrypted);
  // Whether a write found the file now at |path| damaged (this store object, by its mark in
  // memory, or any store object or process, by the mark beside the file); then the open is
  // reported failed, as for an unreadable file. The mark in memory is taken at every open of its
  // name; the one beside the file goes with the set-aside, or at once when it names another file.
  bool foundDamaged(const std::string& path);
  // Marks the file of the open main database damaged, in memory and beside the file (only logged
  // when that cannot be written), as long as it still stands at its name. The caller holds the
  // store lock.
  void markDamaged();
  // Whether the open main database passes SQLite's quick check; true when it cannot be run for
  // a cause other than damage (no connection, a transaction in progress, a full disk, a busy
  // file). The caller holds the store lock.
  bool checksWhole();
  // Moves the unreadable database at |path| (with its companion files) aside as
  // "<name>_<ms>.db.damaged" in its folder and records where; whether it moved.
  bool setAsideDamaged(const std::string& path);
  // The name "<name>_<ms>.db.damaged" beside the database at |path|.
  static std::string damagedName(const std::string& path);
  // Runs |work| under the store lock as one batch that is committed whatever |work| answers, so
  // the rows written before a failure stay. Whether |work| succeeded and the commit went through:
  // a commit the store refuses (a full disk) takes back every row of the batch and gives false.
  // A nested call joins the transaction in progress.
  bool runInBatch(const std::function<bool()>& work);
  // The two ends of a transaction of runInTransaction; the caller holds the store lock.
  bool beginWrite();
  bool endWrite(bool succeeded);
  // Makes |message| live now, or after the commit of the transaction in progress.
  void registerAfterCommit(const std::shared_ptr<XQMessage>& message);
  // The message object that stands for the row |msgId|: the live one, or the one this thread's
  // transaction stored; null when there is none.
  std::shared_ptr<XQMessage> knownMessageWithID(const std::string& msgId);
  // Records |code| as this thread's lastQueryError, logging a failure of |what|.
  static void setQueryError(int code, const char* what);
  // One try of insertMessage's statement; |error| gets SQLite's message.
  bool insertMessageOnce(const std::shared_ptr<XQMessage>& message, bool addToCache, std::string& error);
  // Adds the columns and tables that an older release's message table lacks; inside a write in
  // progress its steps join that write's transaction, otherwise each commits its own.
  void repairMessageTable();
  // Runs |statement|, which adds |column| to |table|, unless the column is there already;
  // whether the column is there afterwards.
  bool addColumnIfMissing(const char* table, const char* column, const std::string& statement);

  // Calls |visit| with every live message in id order, dropping the entries whose message has
  // gone; under the store lock, the cache's own lock inside it.
  void walkLiveMessages(const std::function<void(XQMessage&)>& visit);
  // The plain open of |user|'s statistics database at |path|, with the store's |current| user
  // read by the caller before the statistics lock.
  bool openPlainSubordinate(const std::string& user, const std::string& current, const std::string& path);
  // Fills |conversation| from its row and loads its latest messages; whether a row was found.
  // The caller holds the store lock on an open store.
  bool fillConversation(XQConversationPrivate& conversation, bool isThread);

  // Turns every row of |statement| into a message and adds it to |messages| so that the list
  // stays ascending: rows searched towards older messages go in front, the others at the end.
  // The caller holds the store lock.
  void collectRows(Statement& statement, bool isThread, XQConversation::XQMessageSearchDirection direction,
                   MessageList& messages);
  // The statement of a keyword search over the table of searchable texts (messages of table
  // message, ordered by server time), its values appended to |values| in the order of its "?".
  std::string keywordSearchByMessageText(const std::string& conversationId, long long timestamp,
                                         const std::string& keyword, int count, const std::string& sender,
                                         XQConversation::XQMessageSearchDirection direction,
                                         Connection::Values& values);

  std::shared_ptr<XQPathUtil> mPathUtil;
  std::unique_ptr<XQEncryptUtils> mEncryptUtils;
  std::string mCurrentUser;
  // The file of the open main database; none when closed.
  std::string mOpenPath;
  // A main database file a write found damaged (in pages the open does not read): the next open
  // of its name sets it aside as an unreadable one while that very file stands there. Guarded by
  // the store lock.
  struct DamagedFile {
    std::string path;
    std::string identity;  // as its mark beside the file names it
  };
  std::optional<DamagedFile> mDamagedFile;
  // Whether a write found the file of the current connection damaged, and whether the mark
  // beside it was written; the next connection starts clear.
  bool mFoundDamagedHere = false;
  bool mDamageMarkKept = false;
  std::recursive_mutex mMutex;
  std::recursive_mutex mConfigMutex;
  std::recursive_mutex mSubordinateMutex;
  std::unique_ptr<Connection> mConnection;
  std::atomic<int> mPageCacheKiB{kDefaultPageCacheKiB};
  std::unique_ptr<Connection> mSubordinateConnection;
  // The user whose statistics file mSubordinateConnection has open (guarded by the statistics lock).
  std::string mSubordinateUser;
  std::shared_ptr<XQConfigManager> mConfigManager;
  XQMap<std::string, std::weak_ptr<XQMessage>> mMessageCache;
  // The live-message cache's size at which its expired entries are swept out next (guarded by the
  // cache's lock).
  size_t mMessageCacheSweepAt = kMessageCacheSweepMinimum;
  XQCallbackObserverHandle mObserverHandle;
  std::shared_ptr<XQCallback> mNeutralCallback;
  std::shared_ptr<XQTaskQueue> mTaskQueue;
  OpenReport mOpenReport;
  // The last encrypted open failed because the key database cannot give its key back.
  bool mKeyUnusable = false;
  // The cipher page size the open encrypted main database was keyed with; 0 for a plain one.
  int mCipherPageSize = 0;
  // The open main database has its table of searchable message texts.
  std::atomic<bool> mMessageTextReady{false};
  // The last export into an encrypted file was verified (equal row counts in every table).
  bool mExportVerified = false;
  // The last migration failed for a cause that goes away (no room, an I/O error, a busy file).
  bool mMigrationFailedForNow = false;
  // The transaction of runInTransaction (guarded by the store lock): its nesting depth, whether
  // a part of it failed, and the messages that become live when it commits.
  int mWriteDepth = 0;
  bool mWriteJoined = false;
  bool mWriteFailed = false;
  // StatementCache::failuresNoted when the transaction began.
  unsigned long long mFailuresAtBegin = 0;
  std::vector<std::shared_ptr<XQMessage>> mAfterCommit;
  // A write was refused for want of space (or the database was just opened): the log is folded
  // back and emptied at the next chance (guarded by the store lock).
  bool mLogNeedsShrinking = false;
  // The open main database's page size and the frames its log holds before it is folded back
  // (set by tuneConnection).
  long long mLogPageSize = kCipherPageSize;
  long long mLogFoldFrames = kLogCheckpointBytes / kCipherPageSize;
  // Tests only: runs after a successful commit, before its messages become live (store lock held).
  std::function<void()> mAfterCommitHook;
};

}  // namespace tenvik

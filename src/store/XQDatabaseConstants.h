#pragma once
// The names of the local store's files, tables and columns, and the statements that create the
// schema of version 15. Every statement of the store takes its table and column names from
// here; stored files and older versions of the library rely on every one of them, so none may
// change.
namespace tenvik {

// The schema version of a new main database.
inline constexpr int DB_VERSION = 15;
// The extra word of the statistics database's names.
inline constexpr char SUBORDINATE_DB_FLAG[] = "subordinate";
// The separator of the user lists kept in one column.
inline constexpr char GROUP_MEMBER_SEPARATOR[] = ",";

// Key database.
inline constexpr char KEY_TABLE_NAME[] = "key";
inline constexpr char COLUMN_KEY_KEY[] = "key";
inline constexpr char UUID_TABLE_NAME[] = "uuid";
inline constexpr char COLUMN_KEY_UUID[] = "uuid";
// The main databases of the user that the store made and opened, so that one found gone or
// emptied later is known to have held a history: one row per kind (HISTORY_ENCRYPTED or
// HISTORY_PLAIN). A key database of an earlier release has no such table; its key alone says
// that the encrypted database was made.
inline constexpr char HISTORY_TABLE_NAME[] = "history";
inline constexpr char COLUMN_HISTORY_FILE[] = "file";
inline constexpr char HISTORY_ENCRYPTED[] = "encrypted";
inline constexpr char HISTORY_PLAIN[] = "plain";
inline constexpr char TEST_TABLE_NAME[] = "testdb";
inline constexpr char COLUMN_TEST_KEY[] = "testdata";

inline constexpr char PROFILE_TABLE_NAME[] = "profile";
inline constexpr char COLUMN_PROFILE_USERNAME[] = "username";
inline constexpr char COLUMN_PROFILE_TOKEN[] = "token";
inline constexpr char COLUMN_PROFILE_TOKEN_SAVEDTIME[] = "token_savedtime";
inline constexpr char COLUMN_PROFILE_ROSTER_VERSION[] = "rosterversion";
inline constexpr char COLUMN_PROFILE_ENCRYPT_PUBLIC_KEY[] = "publickey";
inline constexpr char COLUMN_PROFILE_ENCRYPT_TYPE[] = "encrypt_type";
inline constexpr char COLUMN_PROFILE_LAST_SYNC_SILENT_MODE_TIME[] = "syncSilentModelLastTime";

inline constexpr char MSG_TABLE_NAME[] = "message";
inline constexpr char THREAD_MSG_TABLE_NAME[] = "threadmessage";
inline constexpr char COLUMN_MSG_ID[] = "msgid";
inline constexpr char COLUMN_MSG_TIME[] = "msgtime";
inline constexpr char COLUMN_MSG_DIRECTION[] = "msgdirection";
inline constexpr char COLUMN_MSG_CONVERSATION[] = "conversation";
inline constexpr char COLUMN_MSG_ISREAD[] = "isread";
inline constexpr char COLUMN_MSG_ISACKED[] = "isacked";
inline constexpr char COLUMN_MSG_ISNEEDGROUPACK[] = "isneedgroupack";
inline constexpr char COLUMN_MSG_ISDELIVERED[] = "isdelivered";
inline constexpr char COLUMN_MSG_ISLISTENED[] = "islistened";
inline constexpr char COLUMN_MSG_STATUS[] = "status";
inline constexpr char COLUMN_MSG_BODY[] = "msgbody";
inline constexpr char COLUMN_MSG_TYPE[] = "msgtype";
inline constexpr char COLUMN_MSG_BODY_TYPE[] = "bodytype";
inline constexpr char COLUMN_MSG_SERVERTIME[] = "servertime";
inline constexpr char COLUMN_MSG_REACTION[] = "reaction";
inline constexpr char COLUMN_MSG_THREAD[] = "thread";
inline constexpr char COLUMN_MSG_FROM[] = "msgfrom";
inline constexpr char COLUMN_MSG_CONTENT[] = "content";
inline constexpr char COLUMN_MSG_EXT[] = "ext";
inline constexpr char COLUMN_MSG_MUCID[] = "mucid";
inline constexpr char COLUMN_MSG_PARENTID[] = "parentid";

inline constexpr char GROUPACKS_TABLE_NAME[] = "group_acks";
inline constexpr char COLUMN_MSG_GROUPACK_COUNT[] = "groupackcount";

inline constexpr char CONVERSATION_TABLE_NAME[] = "conversation";
inline constexpr char COLUMN_CONVERSATION_ID[] = "id";
inline constexpr char COLUMN_CONVERSATION_TYPE[] = "type";
inline constexpr char COLUMN_CONVERSATION_EXT[] = "ext";
inline constexpr char COLUMN_CONVERSATION_UNREADCOUNT[] = "unreadcount";
inline constexpr char COLUMN_CONVERSATION_ISTOP[] = "istop";
inline constexpr char COLUMN_CONVERSATION_TOP_UPDATE_TIME[] = "topupdatetime";
inline constexpr char COLUMN_CONVERSATION_LATESTMSGID[] = "latestmsgid";
inline constexpr char COLUMN_CONVERSATION_LATESTRECEIVEDMSGID[] = "latestreceivedmsgid";
inline constexpr char COLUMN_CONVERSATION_MARK[] = "mark";

inline constexpr char CONVERSATION_NO_DISTURB_INFO[] = "ConversationNoDisturbInfo";
inline constexpr char COLUMN_CONVERSATION_NO_DISTURB_INFO_ID[] = "conversationId";
inline constexpr char COLUMN_CONVERSATION_NO_DISTURB_INFO_MUTE[] = "remindType";

inline constexpr char CONTACT_TABLE_NAME[] = "contact";
inline constexpr char COLUMN_CONTACT_USERNAME[] = "username";
inline constexpr char COLUMN_CONTACT_REMARK[] = "remark";

inline constexpr char BLACKLIST_TABLE_NAME[] = "blacklist";
inline constexpr char COLUMN_BLACKLIST_USERNAME[] = "username";

inline constexpr char GROUP_TABLE_NAME[] = "group";
inline constexpr char COLUMN_GROUP_ID[] = "groupid";
inline constexpr char COLUMN_GROUP_SUBJECT[] = "groupsubject";
inline constexpr char COLUMN_GROUP_DESCRIPTION[] = "groupdescription";
inline constexpr char COLUMN_GROUP_STYLE[] = "groupstyle";
inline constexpr char COLUMN_GROUP_MAXUSERSCOUNT[] = "maxuserscount";
inline constexpr char COLUMN_GROUP_INVITENEEDCONFIRM[] = "groupinviteneedconfirm";
inline constexpr char COLUMN_GROUP_CUSTOM[] = "groupcustom";
inline constexpr char COLUMN_GROUP_OWNER[] = "groupowner";
inline constexpr char COLUMN_GROUP_ADMINLIST[] = "groupadmins";
inline constexpr char COLUMN_GROUP_MEMBERTYPE[] = "groupmembertype";
inline constexpr char COLUMN_GROUP_MEMBERLIST[] = "members";
inline constexpr char COLUMN_GROUP_BANNEDLIST[] = "bannedlist";
inline constexpr char COLUMN_GROUP_ISBLOCKED[] = "isblocked";
inline constexpr char COLUMN_GROUP_MEMBERSCOUNT[] = "memberscount";
inline constexpr char COLUMN_GROUP_ALLMUTED[] = "allmuted";

inline constexpr char CHATROOM_TABLE_NAME[] = "chatroom";
inline constexpr char COLUMN_CHATROOM_ID[] = "chatroomid";
inline constexpr char COLUMN_CHATROOM_OWNER[] = "chatroomowner";
inline constexpr char COLUMN_CHATROOM_ADMINLIST[] = "chatroomadmins";
inline constexpr char COLUMN_CHATROOM_MEMBERTYPE[] = "chatroommembertype";
inline constexpr char COLUMN_CHATROOM_SUBJECT[] = "chatroomsubject";
inline constexpr char COLUMN_CHATROOM_DESCRIPTION[] = "chatroomdescription";

inline constexpr char TRANSLATIONS_TABLE_NAME[] = "translations";
inline constexpr char COLUMN_TRANSLATIONS_MSGID[] = "msgId";
inline constexpr char COLUMN_TRANSLATIONS_TEXT[] = "translationText";
inline constexpr char COLUMN_TRANSLATIONS_TIMES[] = "times";
inline constexpr char COLUMN_TRANSLATIONS_SHOW[] = "show";
inline constexpr char COLUMN_TRANSLATIONS_CONVERSATIONID[] = "conversationId";
inline constexpr char COLUMN_TRANSLATIONS_TIMESTAMP[] = "timestamp";

inline constexpr char PINMESSAGES_TABLE_NAME[] = "pinmessages";
inline constexpr char COLUMN_PINMESSAGES_ID[] = "msgid";
inline constexpr char COLUMN_PINMESSAGES_CONVERSATION[] = "conversation";
inline constexpr char COLUMN_PINMESSAGES_TIME[] = "time";
inline constexpr char COLUMN_PINMESSAGES_OPERATOR[] = "operator";

inline constexpr char UPLOADINPARTS_TABLE_NAME[] = "uploadinparts";
inline constexpr char COLUMN_UPLOADINPARTS_FILE_PATH[] = "filepath";
inline constexpr char COLUMN_UPLOADINPARTS_UUID[] = "uuid";
inline constexpr char COLUMN_UPLOADINPARTS_PART_LOWER_LIMIT[] = "partlowerlimit";
inline constexpr char COLUMN_UPLOADINPARTS_FILE_UPPER_LIMIT[] = "fileupperlimit";
inline constexpr char COLUMN_UPLOADINPARTS_CREATE_TIME[] = "createtime";

// Statistics database.
inline constexpr char MSG_STATISTICS_TABLE_NAME[] = "messagestistics";
inline constexpr char COLUMN_STATISTICS_MSG_ID[] = "msgid";
inline constexpr char COLUMN_STATISTICS_MSG_TIME[] = "msgtime";
inline constexpr char COLUMN_STATISTICS_MSG_DIRECTION[] = "msgdirection";
inline constexpr char COLUMN_STATISTICS_MSG_TYPE[] = "msgtype";
inline constexpr char COLUMN_STATISTICS_MSG_CHAT_TYPE[] = "chattype";
inline constexpr char COLUMN_STATISTICS_MSG_SERVERTIME[] = "servertime";
inline constexpr char COLUMN_STATISTICS_MSG_FROM[] = "fromid";
inline constexpr char COLUMN_STATISTICS_MSG_TO[] = "toid";
inline constexpr char COLUMN_STATISTICS_MSG_CONVERSATION[] = "conversation";
inline constexpr char COLUMN_STATISTICS_MSG_BODY_SIZE[] = "bodysize";
inline constexpr char COLUMN_STATISTICS_MSG_ATTACHMENT_SIZE[] = "attachmentsize";
inline constexpr char COLUMN_STATISTICS_MSG_THUMB_SIZE[] = "thumbsize";

// The creation statements of schema version 15, in the order they run.
inline constexpr const char* SCHEMA_CREATE_STATEMENTS[] = {
    "CREATE TABLE IF NOT EXISTS 'profile' (username TEXT PRIMARY KEY, token TEXT, token_savedtime INT8, "
    "rosterversion TEXT, publickey TEXT, encrypt_type INT1, syncSilentModelLastTime TEXT DEFAULT '');",
    "CREATE TABLE IF NOT EXISTS message (msgid TEXT NOT NULL UNIQUE, msgtime INT8, msgdirection INT1, "
    "conversation TEXT NOT NULL, isread INT1, isacked INT1, isneedgroupack INT1, isdelivered INT1, "
    "islistened INT1, status INT1, msgbody TEXT NOT NULL, msgtype INT1, bodytype INT1, servertime INT8, "
    "reaction TEXT, thread TEXT, msgfrom TEXT DEFAULT '', content TEXT DEFAULT '', ext TEXT DEFAULT '');",
    "CREATE TABLE IF NOT EXISTS group_acks (msgid TEXT NOT NULL UNIQUE, groupackcount INT2);",
    "CREATE INDEX IF NOT EXISTS message_index ON message (conversation, servertime, msgtime, bodytype, msgfrom);",
    "CREATE INDEX IF NOT EXISTS message_time_index ON message ( servertime,bodytype);",
    "CREATE TABLE IF NOT EXISTS conversation (id TEXT NOT NULL UNIQUE, type INT1, ext TEXT, unreadcount INTEGER, "
    "istop INT1 DEFAULT 0, topupdatetime INT8 DEFAULT 0,latestmsgid TEXT DEFAULT '', "
    "latestreceivedmsgid TEXT DEFAULT '', mark INT8 DEFAULT 0);",
    "CREATE TABLE IF NOT EXISTS contact (username TEXT PRIMARY KEY,remark TEXT DEFAULT '');",
    "CREATE TABLE IF NOT EXISTS blacklist (username TEXT PRIMARY KEY);",
    "CREATE TABLE IF NOT EXISTS 'group' (groupid TEXT NOT NULL UNIQUE, groupsubject TEXT, groupdescription TEXT, "
    "groupstyle INTEGER, maxuserscount INTEGER, groupinviteneedconfirm INT1, groupcustom TEXT, groupowner TEXT, "
    "groupadmins TEXT, groupmembertype INT1, members TEXT, bannedlist TEXT, isblocked INTEGER, "
    "memberscount INTEGER, allmuted INT1 DEFAULT 0);",
    "CREATE TABLE IF NOT EXISTS 'chatroom' (chatroomid TEXT NOT NULL UNIQUE, chatroomowner TEXT, "
    "chatroomadmins TEXT, chatroommembertype INT1, chatroomsubject TEXT, chatroomdescription TEXT);",
    "CREATE TABLE IF NOT EXISTS 'translations' (msgId TEXT NOT NULL UNIQUE, translationText TEXT, "
    "times INT4 NOT NULL, show INT1 NOT NULL, conversationId TEXT,timestamp INT8);",
    "CREATE TABLE IF NOT EXISTS threadmessage (msgid TEXT NOT NULL UNIQUE, msgtime INT8, msgdirection INT1, "
    "conversation TEXT NOT NULL, isread INT1, isacked INT1, isneedgroupack INT1, isdelivered INT1, "
    "islistened INT1, status INT1, msgbody TEXT NOT NULL, msgtype INT1, bodytype INT1, servertime INT8, "
    "mucid TEXT, parentid TEXT, reaction TEXT, msgfrom TEXT DEFAULT '', content TEXT DEFAULT '', "
    "ext TEXT DEFAULT '');",
    "CREATE TABLE IF NOT EXISTS uploadinparts (filepath TEXT NOT NULL UNIQUE, uuid TEXT, partlowerlimit INT8, "
    "fileupperlimit INT8, createtime INT8);",
    "CREATE INDEX IF NOT EXISTS uploadinparts_index ON uploadinparts (createtime);",
    "CREATE TABLE IF NOT EXISTS pinmessages (msgid TEXT PRIMARY KEY, conversation TEXT NOT NULL, time INT8, "
    "operator TEXT);",
    "CREATE INDEX IF NOT EXISTS pinmessages_index ON pinmessages (conversation,time);",
    "CREATE TABLE IF NOT EXISTS ConversationNoDisturbInfo (conversationId TEXT PRIMARY KEY,  "
    "remindType UINT4 DEFAULT 0);",
};

// The searchable part of every text and custom message of table message, kept beside it so a
// keyword search reads this narrow table in conversation and time order instead of every whole
// message row. The keyword search looks at what follows, in the stored message text, the first key
// "msg" and its opening value quote (a text message) or the first key "customEvent" and its quote
// (a custom message), ASCII case ignored as LIKE ignores it: column text holds exactly that, from
// just after the key to the end of the message text (empty when the key is absent), and column
// bodytype the body type, whose pattern applies to it. Triggers on table message keep it current
// whoever writes the rows; a message text longer than MESSAGE_TEXT_MAX_LENGTH (or one that is not
// text) is kept as NULL here and matched on the message row. Files whose table is missing or of an
// older form (without column bodytype, the triggers keeping another text) get it made again from
// their rows when they are opened.
inline constexpr char MESSAGE_TEXT_TABLE_NAME[] = "messagetext";
inline constexpr char COLUMN_MESSAGE_TEXT_TEXT[] = "text";
inline constexpr char COLUMN_MESSAGE_TEXT_BODY_TYPE[] = "bodytype";
inline constexpr int MESSAGE_TEXT_MAX_LENGTH = 2048;
// The searchable part of the message row |row| (a trigger's new row or, empty, the row read): the
// key is looked for in lower case in the lower-cased message text. A text written into its row's
// content in place is long: its message text is not read (measuring it would copy it).
#define XQ_MESSAGE_TEXT_PART(row)                                                                  \
  "CASE WHEN typeof(" row "content)='blob' THEN NULL "                                              \
  "WHEN typeof(" row "msgbody)<>'text' OR length(" row "msgbody)>2048 THEN NULL ELSE "               \
  "ifnull(substr(" row "msgbody, nullif(instr(lower(" row "msgbody), CASE " row "bodytype WHEN 0 "  \
  "THEN '\"msg\":\"' ELSE '\"customevent\":\"' END),0) + CASE " row "bodytype WHEN 0 THEN 7 ELSE " \
  "15 END),'') END"
inline constexpr const char* MESSAGE_TEXT_CREATE_STATEMENTS[] = {
    "CREATE TABLE IF NOT EXISTS messagetext (conversation TEXT NOT NULL, servertime INT8 NOT NULL, "
    "msgid TEXT NOT NULL, bodytype INTEGER NOT NULL, text TEXT, PRIMARY KEY (conversation, servertime, msgid)) "
    "WITHOUT ROWID;",
    "CREATE TRIGGER IF NOT EXISTS messagetext_insert AFTER INSERT ON message WHEN new.bodytype IN (0,7) BEGIN "
    "INSERT OR REPLACE INTO messagetext VALUES (new.conversation, ifnull(new.servertime,0), new.msgid, "
    "new.bodytype, " XQ_MESSAGE_TEXT_PART("new.") "); END;",
    "CREATE TRIGGER IF NOT EXISTS messagetext_update AFTER UPDATE OF msgid, conversation, servertime, bodytype, "
    "msgbody ON message BEGIN "
    "DELETE FROM messagetext WHERE conversation=old.conversation AND servertime=ifnull(old.servertime,0) AND "
    "msgid=old.msgid; "
    "INSERT OR REPLACE INTO messagetext SELECT new.conversation, ifnull(new.servertime,0), new.msgid, "
    "new.bodytype, " XQ_MESSAGE_TEXT_PART("new.") " WHERE new.bodytype IN (0,7); END;",
    "CREATE TRIGGER IF NOT EXISTS messagetext_delete AFTER DELETE ON message BEGIN "
    "DELETE FROM messagetext WHERE conversation=old.conversation AND servertime=ifnull(old.servertime,0) AND "
    "msgid=old.msgid; END;",
};
// Fills a new messagetext table from the rows of table message.
inline constexpr char MESSAGE_TEXT_FILL_STATEMENT[] =
    "INSERT OR REPLACE INTO messagetext SELECT conversation, ifnull(servertime,0), msgid, bodytype, "
    XQ_MESSAGE_TEXT_PART("") " FROM message WHERE bodytype IN (0,7);";
#undef XQ_MESSAGE_TEXT_PART

}  // namespace tenvik

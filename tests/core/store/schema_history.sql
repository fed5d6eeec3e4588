-- Main-database schemas of older releases, derived from the upgrade steps: a file of version N holds the version 15 tables less every column, table and index that steps N to 14 add; indexes that no step rebuilds are not known and left out.
-- "-- version N" opens what version N adds to version N-1; a file of version N runs every section up to its own.

-- version 1
CREATE TABLE IF NOT EXISTS 'profile' (username TEXT PRIMARY KEY, token TEXT, token_savedtime INT8, rosterversion TEXT);
CREATE TABLE IF NOT EXISTS message (msgid TEXT NOT NULL UNIQUE, msgtime INT8, msgdirection INT1, conversation TEXT NOT NULL, isread INT1, isacked INT1, isdelivered INT1, islistened INT1, status INT1, msgbody TEXT NOT NULL, msgtype INT1, bodytype INT1);
CREATE INDEX IF NOT EXISTS message_index ON message (conversation, msgtime);
CREATE TABLE IF NOT EXISTS conversation (id TEXT NOT NULL UNIQUE, type INT1, ext TEXT, unreadcount INTEGER);
CREATE TABLE IF NOT EXISTS contact (username TEXT PRIMARY KEY);
CREATE TABLE IF NOT EXISTS blacklist (username TEXT PRIMARY KEY);
CREATE TABLE IF NOT EXISTS 'group' (groupid TEXT NOT NULL UNIQUE, groupsubject TEXT, groupdescription TEXT, groupstyle INTEGER, maxuserscount INTEGER, groupowner TEXT, members TEXT, bannedlist TEXT, isblocked INTEGER, memberscount INTEGER);
CREATE TABLE IF NOT EXISTS 'chatroom' (chatroomid TEXT NOT NULL UNIQUE, chatroomowner TEXT, chatroomsubject TEXT, chatroomdescription TEXT);
CREATE TABLE IF NOT EXISTS 'translations' (msgId TEXT NOT NULL UNIQUE, translationText TEXT, times INT4 NOT NULL, show INT1 NOT NULL, conversationId TEXT,timestamp INT8);

-- version 2
ALTER TABLE message ADD servertime INT8;

-- version 3
DROP INDEX IF EXISTS message_index;
CREATE INDEX IF NOT EXISTS message_index ON message (conversation, servertime, msgtime);

-- version 4
ALTER TABLE 'group' ADD groupadmins TEXT;
ALTER TABLE 'group' ADD groupmembertype INT1;
ALTER TABLE 'group' ADD groupinviteneedconfirm INT1;
ALTER TABLE 'group' ADD groupcustom TEXT;
ALTER TABLE 'chatroom' ADD chatroomadmins TEXT;
ALTER TABLE 'chatroom' ADD chatroommembertype INT1;

-- version 5
ALTER TABLE 'profile' ADD publickey TEXT;
ALTER TABLE 'profile' ADD encrypt_type INT1;

-- version 6
ALTER TABLE message ADD isneedgroupack INT1;
CREATE TABLE IF NOT EXISTS group_acks (msgid TEXT NOT NULL UNIQUE, groupackcount INT2);

-- version 7
ALTER TABLE message ADD COLUMN reaction Text;
ALTER TABLE message ADD COLUMN thread Text;

-- version 8
CREATE TABLE IF NOT EXISTS threadmessage (msgid TEXT NOT NULL UNIQUE, msgtime INT8, msgdirection INT1, conversation TEXT NOT NULL, isread INT1, isacked INT1, isneedgroupack INT1, isdelivered INT1, islistened INT1, status INT1, msgbody TEXT NOT NULL, msgtype INT1, bodytype INT1, servertime INT8, mucid TEXT, parentid TEXT, reaction TEXT);

-- version 9
CREATE INDEX IF NOT EXISTS message_time_index ON message ( servertime, bodytype);

-- version 10
ALTER TABLE conversation ADD istop INT1 DEFAULT 0;
ALTER TABLE conversation ADD topupdatetime INT8 DEFAULT 0;
ALTER TABLE conversation ADD COLUMN latestmsgid Text DEFAULT '';
ALTER TABLE conversation ADD COLUMN latestreceivedmsgid Text DEFAULT '';
ALTER TABLE message ADD COLUMN msgfrom Text DEFAULT '';
ALTER TABLE threadmessage ADD COLUMN msgfrom Text DEFAULT '';
DROP INDEX IF EXISTS message_index;
CREATE INDEX IF NOT EXISTS message_index ON message (conversation, servertime, msgtime, bodytype,msgfrom);

-- version 11
ALTER TABLE contact ADD COLUMN remark TEXT DEFAULT '';

-- version 12
ALTER TABLE conversation ADD COLUMN mark INT8 DEFAULT 0;
CREATE TABLE IF NOT EXISTS uploadinparts (filepath TEXT NOT NULL UNIQUE, uuid TEXT, partlowerlimit INT8, fileupperlimit INT8, createtime INT8);
CREATE INDEX IF NOT EXISTS uploadinparts_index ON uploadinparts (createtime);

-- version 13
ALTER TABLE 'group' ADD COLUMN allmuted INT1 DEFAULT 0;
ALTER TABLE message ADD COLUMN content TEXT DEFAULT '';
ALTER TABLE message ADD COLUMN ext TEXT DEFAULT '';
ALTER TABLE threadmessage ADD COLUMN content TEXT DEFAULT '';
ALTER TABLE threadmessage ADD COLUMN ext TEXT DEFAULT '';

-- version 14
CREATE TABLE IF NOT EXISTS pinmessages (msgid TEXT PRIMARY KEY, conversation TEXT NOT NULL, time INT8, operator TEXT);
CREATE INDEX IF NOT EXISTS pinmessages_index ON pinmessages (conversation,time);

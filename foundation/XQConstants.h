/*
 * Defines named character arrays and nothing else: no function, no type and no state that changes.
 * Each is inline constexpr, so the program holds one array per name and the text is ready at
 * compile time, before any start-up code runs. JSON member names are case-sensitive, so both a
 * lookup and a comparison need the exact spelling. The spelling styles are mixed, and a text can't
 * be derived from its constant's name. Some texts stand under two names for different places, and
 * a change to one leaves the other as it was.
 */
#pragma once
// The texts the whole core shares: configuration file names and defaults, the protocol version,
// and the JSON keys and key values of message texts, bodies, REST requests and replies and event
// payloads. Every component that writes or parses such a text takes its keys from here, so one
// key is spelled once; a key only one component needs stands with that component.

namespace tenvik {

// Configuration files and defaults.
inline constexpr char CONFIG_FILE[] = "xq_config.json";
// Bare file names without a folder: whoever opens one has to put the folder in front, since a
// relative name depends on the current directory of the process.
inline constexpr char AP_CONFIG_FILE[] = "xq_ap_config.json";
inline constexpr char OLD_CONFIG_FILE[] = "config.json";
inline constexpr char APPID_APPKEY_FILE[] = "xq_appid_appkey.json";
// Key of "xq_config.json": end of validity of the cached server configuration (ms, as text).
inline constexpr char KEY_DNS_TIME[] = "dns_time";
inline constexpr char OS_VERSION[] = "unkown";
inline constexpr char PLEXO_VERSION[] = "1.0.0.1";
inline constexpr char DEFAULT_RESOURCE[] = "mobile";
// The service's default domains, used when the private options name none.
inline constexpr char DEFAULT_CHATDOMAIN[] = "tenvik.chat";
// The text is DEFAULT_CHATDOMAIN with "conference." in front, but written out on its own. A change
// to the chat domain does not carry over, so the two have to be edited together.
inline constexpr char DEFAULT_GROUPDOMAIN[] = "conference.tenvik.chat";

// Message envelope and message extras.
inline constexpr char ATTR_FROM[] = "from";
inline constexpr char ATTR_TO[] = "to";
inline constexpr char ATTR_BODIES[] = "bodies";
inline constexpr char ATTR_TYPE[] = "type";
// Camel case, while many neighbours use underscores: "subType" and "sub_type" are two different
// members to a JSON reader.
inline constexpr char ATTR_SUB_TYPE[] = "subType";
inline constexpr char ATTR_SUBTYPE_SUB_COMBINE[] = "sub_combine";
inline constexpr char ATTR_EXT[] = "ext";
inline constexpr char IS_JSONSTRING[] = "IsJsonString";
inline constexpr char ATTR_REACTION[] = "reaction";
inline constexpr char ATTR_META[] = "meta";
// The key reads quite unlike its constant, so a search through message texts has to look for
// "callback_replace".
inline constexpr char ATTR_MESSAGE_REPLACED[] = "callback_replace";
inline constexpr char ATTR_THREAD[] = "thread";
inline constexpr char ATTR_THREAD_OVERVIEW[] = "thread_overview";
// Easily mixed up with the next key: "muc_parent_id" and "msg_parent_id" differ only in their
// first part.
inline constexpr char ATTR_PARENT_ID[] = "muc_parent_id";
inline constexpr char ATTR_MSG_PARENT_ID[] = "msg_parent_id";
inline constexpr char ATTR_PAYLOAD[] = "payload";
inline constexpr char ATTR_ID[] = "id";
inline constexpr char ATTR_MESSAGE_PRIORITY[] = "chatroom_msg_tag";
inline constexpr char ATTR_MESSAGE_BROADCAST[] = "is_broadcast";
// ATTR_ERRORCODE has the same text "error_code" for REST replies. The two names keep the places
// apart, so one can change without the other.
inline constexpr char THIRD_PARTY_SERVICES_CODE[] = "error_code";
inline constexpr char THIRD_PARTY_SERVICES_TYPE[] = "error_type";
inline constexpr char ATTR_CHANNEL_INFOS[] = "channel_infos";
inline constexpr char ATTR_REQUEST_STATUS_CODE[] = "requestStatusCode";
inline constexpr char ATTR_COMBINE_FILE_HEADER[] = "cm";

// Body kinds: the "type" value of a body object.
inline constexpr char ATTR_TYPE_TXT[] = "txt";
inline constexpr char ATTR_TYPE_IMG[] = "img";
inline constexpr char ATTR_TYPE_VIDEO[] = "video";
// Some kinds are shortened or renamed in the text: a location is "loc", a voice body "audio" and a
// command "cmd". Compare with these constants and not with the word in their names.
inline constexpr char ATTR_TYPE_LOCATION[] = "loc";
inline constexpr char ATTR_TYPE_VOICE[] = "audio";
inline constexpr char ATTR_TYPE_FILE[] = "file";
inline constexpr char ATTR_TYPE_COMMAND[] = "cmd";
// Equal to ATTR_CUSTOM of the group section, but in another role: here the text is a value of
// "type".
inline constexpr char ATTR_TYPE_CUSTOM[] = "custom";
inline constexpr char ATTR_TYPE_COMBINE[] = "combine";

// Body members.
inline constexpr char ATTR_MSG[] = "msg";
inline constexpr char ATTR_TARGETLANGUAGES[] = "targetLanguages";
inline constexpr char ATTR_TRANSLATIONS[] = "translations";
inline constexpr char ATTR_URL[] = "url";
inline constexpr char ATTR_SECRET[] = "secret";
inline constexpr char ATTR_FILENAME[] = "filename";
inline constexpr char ATTR_FILELEN[] = "file_length";
inline constexpr char ATTR_LOCALPATH[] = "localPath";
inline constexpr char ATTR_ATTACHMENTDOWNLOADSTATUS[] = "attachmentDownloadStatus";
inline constexpr char ATTR_LAT[] = "lat";
inline constexpr char ATTR_LNG[] = "lng";
inline constexpr char ATTR_ADDR[] = "addr";
inline constexpr char ATTR_BUILDING_NAME[] = "building_name";
inline constexpr char ATTR_SIZE[] = "size";
inline constexpr char ATTR_SIZE_WIDTH[] = "width";
inline constexpr char ATTR_SIZE_HEIGHT[] = "height";
inline constexpr char ATTR_THUMB_REMOTE[] = "thumb";
inline constexpr char ATTR_THUMB_SECRET[] = "thumb_secret";
// The thumbnail keys change style from here on. "thumb" and "thumb_secret" use lower case and
// underscores, these use camel case, and only the next one begins with the full word "thumbnail".
inline constexpr char ATTR_THUMB_LOCALPATH[] = "thumbLocalPath";
inline constexpr char ATTR_THUMB_DOWNLOADSTATUS[] = "thumbnailDownloadStatus";
inline constexpr char ATTR_THUMB_SIZE[] = "thumbSize";
inline constexpr char ATTR_THUMB_SIZE_WIDTH[] = "thumbWidth";
inline constexpr char ATTR_THUMB_SIZE_HEIGHT[] = "thumbHeight";
inline constexpr char ATTR_THUMB_FILELEN[] = "thumbFileLength";
inline constexpr char ATTR_THUMB_FILENAME[] = "thumbFilename";
// The duration's key is plain "length"; the size of the file stands under "file_length" in
// ATTR_FILELEN.
inline constexpr char ATTR_DURATION[] = "length";
inline constexpr char ATTR_ACTION[] = "action";
// Singular in the text although the constant's name is plural.
inline constexpr char ATTR_PARAMS[] = "param";
inline constexpr char ATTR_CUSTOM_EVENT[] = "customEvent";
inline constexpr char ATTR_CUSTOM_EXTS[] = "customExts";
inline constexpr char ATTR_COMBINE_TITLE[] = "title";
inline constexpr char ATTR_COMBINE_SUMMARY[] = "summary";
// Written in lower case with no separator between the words, and so is "combinelevel" below.
inline constexpr char ATTR_COMBINE_COMPATIBLE_TEXT[] = "compatibletext";
inline constexpr char ATTR_COMBINE_LEVEL[] = "combinelevel";

// Uploads of attachments and logs, uploads in parts.
inline constexpr char ATTR_ENTITIES[] = "entities";
inline constexpr char ATTR_URI[] = "uri";
inline constexpr char ATTR_UUID[] = "uuid";
// The hyphen belongs to the key. ATTR_SECRET of the message bodies is a different text, so code
// that carries a secret from one place to the other has to switch keys.
inline constexpr char ATTR_SHARESECRET[] = "share-secret";
inline constexpr char ATTR_UPLOADINPARTS_PARTLOWERLIMIT[] = "part_lower_limit";
inline constexpr char ATTR_UPLOADINPARTS_FILEUPPERLIMIT[] = "file_upper_limit";
inline constexpr char ATTR_UPLOADINPARTS_PARTNUM[] = "part_number";
inline constexpr char ATTR_UPLOADINPARTS_PARTSIZE[] = "part_size";

// Groups and chat rooms: REST requests and replies, group events.
inline constexpr char ATTR_DATA[] = "data";
inline constexpr char ATTR_NAME[] = "name";
inline constexpr char ATTR_DESCRIPTION[] = "description";
inline constexpr char ATTR_CUSTOM[] = "custom";
inline constexpr char ATTR_OWNER[] = "owner";
inline constexpr char ATTR_ADMIN[] = "admin";
// "member" and "members" are separate keys one letter apart, and the same goes for "role" and
// "roles" below.
inline constexpr char ATTR_MEMBER[] = "member";
inline constexpr char ATTR_MEMBERS[] = "members";
inline constexpr char ATTR_MEMBERONLY[] = "membersonly";
inline constexpr char ATTR_ALLOWINVITES[] = "allowinvites";
inline constexpr char ATTR_PUBLIC[] = "public";
inline constexpr char ATTR_MAXUSERS[] = "maxusers";
inline constexpr char ATTR_INVITENEEDCONFIRM[] = "invite_need_confirm";
// Camel case here but lower case in "groupname" below, so the pair can't be built from one
// pattern.
inline constexpr char ATTR_GROUPID[] = "groupId";
inline constexpr char ATTR_GROUPNAME[] = "groupname";
inline constexpr char ATTR_DISABLED[] = "disabled";
inline constexpr char ATTR_SHIELDGROUP[] = "shieldgroup";
inline constexpr char ATTR_PERMISSION[] = "permission";
inline constexpr char ATTR_ROLES[] = "roles";
inline constexpr char ATTR_ROLE[] = "role";
inline constexpr char ATTR_ONLINE[] = "online";
inline constexpr char ATTR_AFFILIATIONSCOUNT[] = "affiliations_count";
inline constexpr char ATTR_AFFILIATIONS[] = "affiliations";
inline constexpr char ATTR_PROPERTIES[] = "properties";
inline constexpr char ATTR_CURSOR[] = "cursor";
inline constexpr char ATTR_COUNT[] = "count";
inline constexpr char ATTR_NEWOWNER[] = "newowner";
inline constexpr char ATTR_NEWADMIN[] = "newadmin";
inline constexpr char ATTR_OLDADMIN[] = "oldadmin";
inline constexpr char ATTR_RESULT[] = "result";
inline constexpr char ATTR_USER[] = "user";
inline constexpr char ATTR_EXPIRE[] = "expire";
inline constexpr char ATTR_MUTE[] = "mute";
inline constexpr char ATTR_WHITE[] = "white";
inline constexpr char ATTR_INVITEE[] = "invitee";
inline constexpr char ATTR_APPLICANT[] = "applicant";
inline constexpr char ATTR_VERIFYRESULT[] = "verifyResult";
inline constexpr char ATTR_REASON[] = "reason";
inline constexpr char ATTR_WELCOME[] = "welcome";
inline constexpr char ATTR_ANNOUNCEMENT[] = "announcement";
inline constexpr char ATTR_SHARE_FILE_ID[] = "file_id";
inline constexpr char ATTR_SHARE_FILE_NAME[] = "file_name";
inline constexpr char ATTR_SHARE_FILE_OWNER[] = "file_owner";
// The same text as ATTR_CREATED_TIMESTAMP of the chat threads; which of the two is meant depends
// on the object being read.
inline constexpr char ATTR_SHARE_FILE_CREATE[] = "created";
inline constexpr char ATTR_SHARE_FILE_SIZE[] = "file_size";
inline constexpr char ATTR_SUCCESSKEYS[] = "successKeys";
inline constexpr char ATTR_ERRORKEYS[] = "errorKeys";

// Contacts.
inline constexpr char ATTR_VERSION[] = "version";
inline constexpr char ATTR_USERNAME[] = "username";
inline constexpr char ATTR_USERNAMES[] = "usernames";
inline constexpr char ATTR_REMARK[] = "remark";
inline constexpr char ATTR_STATUS[] = "status";
inline constexpr char ATTR_CONTACTS[] = "contacts";
inline constexpr char ATTR_APPLY_CONTACTS[] = "applyContacts";

// Group read receipts.
inline constexpr char ATTR_GROUPACKS_KEY[] = "group_ack";
inline constexpr char ATTR_GROUPACKS_USERLIST[] = "userlist";
// Repeats the text of ATTR_USERNAME, as ATTR_GROUPACKS_RESULT repeats that of ATTR_RESULT. The
// receipts' keys can thus change without touching contacts or groups.
inline constexpr char ATTR_GROUPACKS_USERLIST_USERNAME[] = "username";
inline constexpr char ATTR_GROUPACKS_USERLIST_METAID[] = "meta_id";
inline constexpr char ATTR_GROUPACKS_USERLIST_TIMESTAMP[] = "timestamp";
inline constexpr char ATTR_GROUPACKS_USERLIST_ACKCONTENT[] = "ack_content";
inline constexpr char ATTR_GROUPACKS_NEXTKEY[] = "next_key";
inline constexpr char ATTR_GROUPACKS_TOTAL[] = "total";
inline constexpr char ATTR_GROUPACKS_RESULT[] = "result";

// Chat threads.
inline constexpr char ATTR_OP[] = "operation";
inline constexpr char ATTR_LAST_MSG[] = "last_message";
inline constexpr char ATTR_MSG_COUNT[] = "message_count";
// Threads have two creation keys, "create_timestamp" here and "created" in ATTR_CREATED_TIMESTAMP.
// A reader that tries the wrong one finds no member.
inline constexpr char ATTR_CREATE_TIMESTAMP[] = "create_timestamp";
inline constexpr char ATTR_UPDATE_TIMESTAMP[] = "update_timestamp";
inline constexpr char ATTR_CREATED_TIMESTAMP[] = "created";
inline constexpr char ATTR_DETAIL[] = "detail";
inline constexpr char ATTR_THREADID[] = "thread_id";
inline constexpr char ATTR_MSGID[] = "msg_id";
// This name differs from ATTR_MSGID by one underscore, but the texts are "msgId" and "msg_id". A
// slip between them still compiles and shows up only as a member that is not found.
inline constexpr char ATTRMSGID[] = "msgId";
inline constexpr char ATTR_THREADIDS[] = "threadIds";
inline constexpr char ATTR_THREAD_OPERATION_CREATE[] = "create";
inline constexpr char ATTR_THREAD_OPERATION_UPDATE[] = "update";
inline constexpr char ATTR_THREAD_OPERATION_DELETE[] = "delete";
// "update" is also the beginning of this text, so operations have to be compared whole; a prefix
// test for "update" would accept both.
inline constexpr char ATTR_THREAD_OPERATION_UPDATE_MSG[] = "update_msg";

// Conversation events from the user's other devices.
inline constexpr char ATTR_OP_SIMPLE[] = "op";
inline constexpr char ATTR_TS[] = "ts";
inline constexpr char ATTR_CONV_OPERATION_SET_TOP[] = "top";
inline constexpr char ATTR_CONV_OPERATION_NOT_TOP[] = "not_top";
// Deletion is "del" for conversations but "delete" for threads, so the two kinds of event can't
// share one comparison.
inline constexpr char ATTR_CONV_OPERATION_DELETE[] = "del";
inline constexpr char ATTR_CONV_OPERATION_MARK[] = "mark";
// Begins with the whole of "mark", so a prefix test would take the removal of a mark for the
// setting of one.
inline constexpr char ATTR_CONV_OPERATION_MARK_DELETE[] = "mark_delete";
inline constexpr char ATTR_CONV_OPERATION_EXT[] = "ext";
inline constexpr char ATTR_CONV_OPERATION_DELETE_MESSAGE[] = "isDeleteRoam";

// Errors in REST replies.
inline constexpr char ATTR_ERROR[] = "error";
inline constexpr char ATTR_ERRORCODE[] = "error_code";
inline constexpr char ATTR_ERROR_DESC[] = "error_description";
// A full sentence serves as the text to recognise here, as in two of the entries below. Wording,
// spaces and case all count in an exact comparison.
inline constexpr char ATTR_ERROR_PERMISSION_DENIED[] = "you have no permission to do this";
inline constexpr char ATTR_ERROR_GROUP_PERMISSION_DENIED[] = "group_authorization";
inline constexpr char ATTR_ERROR_GROUP_OWNER_LEAVEGROUP_DENIED[] = "owner can not quit group";
inline constexpr char ATTR_ERROR_QUERY_PARAM_REACHES_LIMIT[] = "query param reaches limit";

// Prefixes of the actions of system command messages.
inline constexpr char COMMAND_TENVIK_PREFIX[] = "tenvik::";
// Each diagnostic command word below starts with this prefix, so a test for the prefix alone
// matches them too. Telling them apart takes a comparison of the whole action.
inline constexpr char COMMAND_XQ_PREFIX[] = "xq_";

// Diagnostic command words: each is the whole action of a command message from the service.
inline constexpr char COMMAND_RETRIEVE_DNS[] = "xq_retrieve_dns";
inline constexpr char COMMAND_UPLOAD_DNS[] = "xq_upload_dns";
inline constexpr char COMMAND_CHANGE_APPKEY[] = "xq_change_appkey";
inline constexpr char COMMAND_CHANGE_SERVERS[] = "xq_change_servers";
inline constexpr char COMMAND_START_DEBUG[] = "xq_start_debug";
inline constexpr char COMMAND_STOP_DEBUG[] = "xq_stop_debug";
inline constexpr char COMMAND_UPLOAD_LOG[] = "xq_upload_log";
inline constexpr char COMMAND_PRINT_USER[] = "xq_print_user";
inline constexpr char COMMAND_DELAY_CONNECT[] = "xq_delay_connect";
inline constexpr char COMMAND_STOP_REPORTDATA[] = "xq_stop_reportdata";
inline constexpr char COMMAND_START_REPORTDATA[] = "xq_start_reportdata";

// Message attributes that "xq_delay_connect" reads.
inline constexpr char KEY_DELAY_SECONDS[] = "delay_seconds";
// Unlike the command words, these attribute names carry no "xq_" prefix.
inline constexpr char KEY_IDLE_SECONDS[] = "idle_seconds";
inline constexpr char KEY_SERVING_TYPE[] = "serving_type";

}  // namespace tenvik

/*
 * Turns time measurements into log lines: each method takes a time tag, writes a bracketed label
 * from the constants below, then any count, size or name, and last the text from tag.timeStr().
 * The two login methods write to the error stream, the rest to the debug stream. No method starts
 * or stops the tag, so the caller must have it ready. They keep no state here and need no order
 * among themselves.
 */
#include "foundation/XQCollector.h"

#include "foundation/XQLog.h"

namespace tenvik {

// These texts appear verbatim between the brackets of the log lines, so changing one also changes
// what a log search must look for.
const char* const CHAT_LOGIN_TIME = "chat login time";
const char* const IM_LOGIN_TIME = "im login time";
const char* const RETRIEVE_TOKEN_TIME = "retrieve token time";
const char* const RETRIEVE_GROUPS = "retrieve groups from server time";
const char* const RETRIEVE_CONTACTS = "retrieve contacts from server time";
const char* const LOADING_ALL_CONVERSATIONS = "load all conversations time";
const char* const LOAD_ALL_LOCAL_GROUPS = "load all local groups";
const char* const LOAD_ALL_LOCAL_CHAT_ROOMS = "load all local chat rooms";
const char* const RETRIEVE_ROSTER = "retrieve roster";
const char* const DOWNLOAD_FILE = "download file time";
const char* const UPLOAD_FILE = "upload file time";
const char* const SYNC_GROUPS = "sync groups time";

// Written to the error stream, with no space between the closing bracket and the time text.
void XQCollector::collectLoginTime(XQTimeTag tag) { XQLog::getInstance(0)->getErrorLogStream() << "[" << CHAT_LOGIN_TIME << "]" << tag.timeStr(); }

void XQCollector::collectIMLoginTime(XQTimeTag tag) { XQLog::getInstance(0)->getErrorLogStream() << "[" << IM_LOGIN_TIME << "]" << tag.timeStr(); }

void XQCollector::collectRetrieveTokenTime(XQTimeTag tag) { XQLog::getInstance(0)->getDebugLogStream() << "[" << RETRIEVE_TOKEN_TIME << "]" << tag.timeStr(); }

void XQCollector::collectRetrieveContactsFromServerTime(XQTimeTag tag, int count) {
  // A count of 12 gives "[retrieve contacts from server time] time spent on loading contacts size
  // :12 with time spent : " followed by the tag's text.
  XQLog::getInstance(0)->getDebugLogStream() << "[" << RETRIEVE_CONTACTS << "]" << " time spent on loading contacts size :" << count
                               << " with time spent : " << tag.timeStr();
}

void XQCollector::collectRetrieveGroupsFromServerTime(XQTimeTag tag, int count) {
  XQLog::getInstance(0)->getDebugLogStream() << "[" << RETRIEVE_GROUPS << "]" << " time spent on loading groups size :" << count << " with time spent : " << tag.timeStr();
}

// The third argument is ignored, so only the conversation count reaches the log.
void XQCollector::collectLoadingAllConversations(XQTimeTag tag, int conversationCount, int /*otherCount*/) {
  XQLog::getInstance(0)->getDebugLogStream() << "[" << LOADING_ALL_CONVERSATIONS << "]" << " time spent on loading all conversations : conversation size "
                                       << conversationCount << " with time spent : " << tag.timeStr();
}

void XQCollector::collectLoadAllLocalGroups(XQTimeTag tag, int count) {
  XQLog::getInstance(0)->getDebugLogStream() << "[" << LOAD_ALL_LOCAL_GROUPS << "]" << " load all local group with size : " << count
                                   << " with time spent : " << tag.timeStr();
}

void XQCollector::collectLoadAllLocalChatRooms(XQTimeTag tag, int count) {
  XQLog::getInstance(0)->getDebugLogStream() << "[" << LOAD_ALL_LOCAL_CHAT_ROOMS << "]" << " load all local chat rooms with size : " << count
                                       << " timeSpent : " << tag.timeStr();
}

void XQCollector::collectRetrieveRoster(XQTimeTag tag, int count) {
  XQLog::getInstance(0)->getDebugLogStream() << "[" << RETRIEVE_ROSTER << "]" << " retrieve roster with size : " << count << " timeSpent : " << tag.timeStr();
}

void XQCollector::collectDownloadFileTime(XQTimeTag tag, long size, std::string file) {
  // The size is printed as passed, without unit or conversion: 2048 gives "size : 2048".
  XQLog::getInstance(0)->getDebugLogStream() << "[" << DOWNLOAD_FILE << "]" << " download file : " << file << " size : " << size << " time spent : " << tag.timeStr();
}

void XQCollector::collectUploadFileTime(XQTimeTag tag, long size, std::string file) {
  XQLog::getInstance(0)->getDebugLogStream() << "[" << UPLOAD_FILE << "]" << " upload file : " << file << " size : " << size << " time spent : " << tag.timeStr();
}

// Reports a single group, so the line carries its id instead of a count, under the sync label
// rather than the group list's.
void XQCollector::collectRetrieveGroupFromServer(XQTimeTag tag, std::string groupId) {
  XQLog::getInstance(0)->getDebugLogStream() << "[" << SYNC_GROUPS << "]" << " retrieve group details from server with group id : " << groupId
                         << " timeSpent : " << tag.timeStr();
}

}  // namespace tenvik

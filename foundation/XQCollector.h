#pragma once
// Timing collectors: each writes one SDK log line with the duration of a timed step of the
// core (logins, token fetch, loading contacts, groups and conversations, file transfers of the
// REST requests) and the count, file or group id of that step. Diagnosis only; stateless.
#include <string>

#include "foundation/XQTimeTag.h"

namespace tenvik {

extern const char* const CHAT_LOGIN_TIME;
extern const char* const IM_LOGIN_TIME;
extern const char* const RETRIEVE_TOKEN_TIME;
extern const char* const RETRIEVE_GROUPS;
extern const char* const RETRIEVE_CONTACTS;
extern const char* const LOADING_ALL_CONVERSATIONS;
extern const char* const LOAD_ALL_LOCAL_GROUPS;
extern const char* const LOAD_ALL_LOCAL_CHAT_ROOMS;
extern const char* const RETRIEVE_ROSTER;
extern const char* const DOWNLOAD_FILE;
extern const char* const UPLOAD_FILE;
extern const char* const SYNC_GROUPS;

class XQCollector {
 public:
  XQCollector() = delete;

  // Logs the whole login's |tag| on the unfiltered error stream.
  static void collectLoginTime(XQTimeTag tag);
  // Logs the chat login's |tag| on the unfiltered error stream.
  static void collectIMLoginTime(XQTimeTag tag);
  // Logs a token fetch's |tag| at debug level.
  static void collectRetrieveTokenTime(XQTimeTag tag);
  // Logs the contact download's |tag| and contact |count| at debug level.
  static void collectRetrieveContactsFromServerTime(XQTimeTag tag, int count);
  // Logs the group download's |tag| and group |count| at debug level.
  static void collectRetrieveGroupsFromServerTime(XQTimeTag tag, int count);
  // Logs the loading of all conversations: |tag| and |conversationCount| (|otherCount| is not
  // written) at debug level.
  static void collectLoadingAllConversations(XQTimeTag tag, int conversationCount, int otherCount);
  // Logs the loading of the local groups: |tag| and |count| at debug level.
  static void collectLoadAllLocalGroups(XQTimeTag tag, int count);
  // Logs the loading of the local chat rooms: |tag| and |count| at debug level.
  static void collectLoadAllLocalChatRooms(XQTimeTag tag, int count);
  // Logs a roster download: |tag| and |count| at debug level.
  static void collectRetrieveRoster(XQTimeTag tag, int count);
  // Logs a download of |file| of |size| bytes that took |tag|, at debug level.
  static void collectDownloadFileTime(XQTimeTag tag, long size, std::string file);
  // Logs an upload of |file| of |size| bytes that took |tag|, at debug level.
  static void collectUploadFileTime(XQTimeTag tag, long size, std::string file);
  // Logs the download of the details of group |groupId| that took |tag|, at debug level.
  static void collectRetrieveGroupFromServer(XQTimeTag tag, std::string groupId);
};

}  // namespace tenvik

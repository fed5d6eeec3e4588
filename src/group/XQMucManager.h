#pragma once
// The REST client behind every server call about a group or a chat room that does not go over
// the chat protocol: reads of one group or room, the lists, the changes of attributes, members,
// roles and lists, creation and destruction, membership requests, shared files and announcements.
// The group manager owns one made for groups, the chat-room manager one made for chat rooms.
//
// Every operation blocks the calling thread: it sends at most two requests (a 401 renews the
// token and repeats the URL; a failure no rule maps moves to the backup REST host), writes what
// the server confirmed into the record it was given and reports the outcome through its XQError.
// The object keeps no state between calls, so calls may run on several threads at once; record
// changes go through the record's own recursive lock.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <rapidjson/document.h>

#include "foundation/XQAttributeValue.h"
#include "foundation/XQBaseObject.h"
#include "foundation/XQError.h"
#include "foundation/XQMap.h"
#include "foundation/XQTaskQueue.h"
#include "foundation/XQVector.h"
#include "src/group/XQMucCreator.h"
#include "src/message/XQCallback.h"
#include "src/message/XQMucPrivate.h"
#include "src/message/XQMucSetting.h"
#include "src/message/XQMucSharedFile.h"

namespace tenvik {

namespace test {
class XQMucManagerPeer;
}

class XQConfigManager;
class XQHttpRequest;
class XQRequestReport;

class XQMucManager {
 public:
  // The attribute changeMucAttribute changes.
  enum MucAttributeType : int { NAME = 0, DESCRIPTION = 1, EXTENSION = 2 };
  // A change of one member list; also tells the occupant reply handler what to apply.
  enum MucListOperationType : int {
    ADD_MEMBERS = 0,
    REMOVE_MEMBERS = 1,
    MUTE_MEMBERS = 2,
    UNMUTE_MEMBERS = 3,
    BLOCK_MEMBERS = 4,
    UNBLOCK_MEMBERS = 5,
    ADD_WHITELIST = 6,
    REMOVE_WHITELIST = 7,
  };
  // A change of role.
  enum MucRoleOperationType : int { ASSIGN_OWNER = 0, ADD_ADMIN = 1, REMOVE_ADMIN = 2 };
  // How a list was asked for: by page (the reply's "count" is read) or by cursor ("cursor").
  enum MucFetchMucType : int { FETCH_BY_PAGE = 0, FETCH_BY_CURSOR = 1 };

  // The time-out intervals handed to the requests, in seconds; tests shorten them.
  struct Timeouts {
    long shortRequest = 10;
    long longRequest = 15;
    long transfer = 300;
  };

  // A client over |configManager| serving chat rooms when |isChatroom|, else groups, that makes
  // listed objects through |creator| (not owned; may be null, then lists yield nothing).
  XQMucManager(std::shared_ptr<XQConfigManager> configManager, bool isChatroom, XQMucCreator* creator);
  virtual ~XQMucManager();
  XQMucManager(const XQMucManager&) = delete;
  XQMucManager& operator=(const XQMucManager&) = delete;

  void setTimeouts(const Timeouts& timeouts) { mTimeouts = timeouts; }

  // ---- Frame -------------------------------------------------------------------------------------

  // |path| (already carrying "?version=v3") followed by "&resource=" and the encoded device
  // resource when there is one.
  std::string getUrlAppendMultiResource(const std::string& path);
  // Maps the failed reply |status| / |response| of an operation on one group or room to an error
  // code; sets or clears |retry|, may fill |backupUrl| and |errorDesc|; a 401 renews the token.
  int processGeneralRESTResponseError(long status, const std::string& response, bool& retry, std::string& backupUrl,
                                      std::string& errorDesc, std::shared_ptr<XQRequestReport> report);
  // The same mapping for the list operations.
  int processMucsListRESTResponseError(long status, const std::string& response, bool& retry,
                                       std::string& backupUrl, std::string& errorDesc,
                                       std::shared_ptr<XQRequestReport> report);
  // Counts attempt |attempt| of the finished |request| (answered with |status| and mapped to
  // |code|), records it in |report| under |reportName|, and when another attempt follows moves
  // |url| to |backupUrl| + |path| for a 300 and clears |errorDesc|.
  void checkRetry(bool retry, XQError::XQErrorCode code, std::string& url, const std::string& backupUrl,
                  const std::string& path, std::string& errorDesc, int& attempt, short status,
                  XQHttpRequest& request, const std::string& reportName, std::shared_ptr<XQRequestReport> report);
  // Posts |progress| / success / |error| of |callback| to |thread|; nothing when either is null.
  static void callbackProgress(std::shared_ptr<XQCallback> callback,
                               std::shared_ptr<XQTaskQueue::XQTaskQueueThread> thread, int progress);
  static void callbackSuccess(std::shared_ptr<XQCallback> callback,
                              std::shared_ptr<XQTaskQueue::XQTaskQueueThread> thread);
  static void callbackFail(std::shared_ptr<XQCallback> callback, std::shared_ptr<XQTaskQueue::XQTaskQueueThread> thread,
                           std::shared_ptr<XQError> error);

  // ---- JSON records ------------------------------------------------------------------------------

  // The settings of the group object |object|: a copy of |existing| updated (its style always)
  // when given, else a new record; |existing| itself is left as it is.
  std::shared_ptr<XQMucSetting> mucSettingFromJsonObject(const rapidjson::Value& object,
                                                         std::shared_ptr<XQMucSetting> existing);
  // Applies |object| to |muc| when its "id" is the record's id; false (nothing changed) otherwise.
  bool updateFromJsonObject(XQMucPrivate* muc, const rapidjson::Value& object);
  // The creator's group of a joined-group |object| filled from it; null without a usable "id".
  std::shared_ptr<XQGroup> groupFromJsonObject(const rapidjson::Value& object);
  // The creator's group of a public-group |object| (name and disabled flag only).
  std::shared_ptr<XQGroup> publicGroupFromJsonObject(const rapidjson::Value& object);
  // The creator's chat room of |object| (name and owner only).
  std::shared_ptr<XQChatroom> chatroomFromJsonObject(const rapidjson::Value& object);

  // ---- Reads of one group or room ----------------------------------------------------------------

  // Reads the group details, settings and admins of |muc|.
  void fetchMucSpecification(XQMucPrivate* muc, XQError& error, std::shared_ptr<XQRequestReport> report);
  // Reads a page of |pageSize| members after |cursor| into |members| and the record; |cursor|
  // becomes the next page's cursor (empty after the last).
  void fetchMucMembersWithCursor(XQMucPrivate* muc, std::string& cursor, int pageSize,
                                 std::vector<std::string>& members, XQError& error,
                                 std::shared_ptr<XQRequestReport> report);
  // Reads page |pageNum| of |pageSize| blocked users into |bans| and the record.
  void fetchMucBans(XQMucPrivate* muc, int pageNum, int pageSize, std::vector<std::string>& bans, XQError& error,
                    std::shared_ptr<XQRequestReport> report);
  // Reads page |pageNum| of |pageSize| (user, mute expiry in ms) pairs into |mutes| and the record.
  void fetchMucMutes(XQMucPrivate* muc, int pageNum, int pageSize, std::vector<std::pair<std::string, int64_t>>& mutes,
                     XQError& error, std::shared_ptr<XQRequestReport> report);
  // Reads the allow list into |whiteList| and adds it to the record's.
  void fetchMucWhiteList(XQMucPrivate* muc, std::vector<std::string>& whiteList, XQError& error,
                         std::shared_ptr<XQRequestReport> report);
  // Sets |result| to whether the current user is on the allow list (left alone when not told).
  void fetchMucIsMemberInWhiteList(XQMucPrivate* muc, bool& result, XQError& error,
                                   std::shared_ptr<XQRequestReport> report);
  // Sets |result| to whether the current user is muted.
  void fetchMucIsMemberInMuteList(XQMucPrivate* muc, bool& result, XQError& error,
                                  std::shared_ptr<XQRequestReport> report);

  // ---- Lists -------------------------------------------------------------------------------------

  // Appends page |pageNum| of |pageSize| joined (or, with |isPublic|, public) groups, or rooms, to
  // |list|; |count| takes the reply's count when it gives one.
  void fetchMucsByPage(int pageNum, int pageSize, bool isPublic, std::vector<std::shared_ptr<XQBaseObject>>& list,
                       int& count, XQError& error, std::shared_ptr<XQRequestReport> report);
  // Appends page |pageNum| of |pageSize| joined groups (or rooms) to |list|, asking for the
  // member counts and the user's role when the flags say so.
  void fetchMucsByPage(int pageNum, int pageSize, std::vector<std::shared_ptr<XQBaseObject>>& list, XQError& error,
                       std::shared_ptr<XQRequestReport> report, bool needAffiliations, bool needRole);
  // Appends |pageSize| groups or rooms after |cursor| to |list|; |nextCursor| gets the next one.
  void fetchMucsByCursor(const std::string& cursor, int pageSize, bool isPublic,
                         std::vector<std::shared_ptr<XQBaseObject>>& list, std::string& nextCursor, XQError& error,
                         std::shared_ptr<XQRequestReport> report);
  // The number of groups (or rooms) the user has joined; -1 when it was not read.
  int fetchMucsCount(XQError& error, std::shared_ptr<XQRequestReport> report);

  // ---- Changes of attributes and lists -----------------------------------------------------------

  // Sets the name, description or extension of |muc| to |value|.
  void changeMucAttribute(XQMucPrivate* muc, MucAttributeType type, const std::string& value, XQError& error,
                          std::shared_ptr<XQRequestReport> report);
  // Adds, removes, unmutes, blocks or unblocks |members|, or takes them off the allow list;
  // |reason| is the invitation text of ADD_MEMBERS.
  void mucProcessOccupants(XQMucPrivate* muc, const std::vector<std::string>& members,
                           MucListOperationType operation, XQError& error, std::shared_ptr<XQRequestReport> report,
                           const std::string& reason);
  // Appends |members| to the path |url|, encoded and joined by ",".
  static void addUrlMemeberList(std::string& url, const std::vector<std::string>& members);
  // Mutes |members| for |muteDuration| ms.
  void muteOccupants(XQMucPrivate* muc, const std::vector<std::string>& members, int64_t muteDuration, XQError& error,
                     std::shared_ptr<XQRequestReport> report);
  // Puts |members| on the allow list.
  void addWhiteList(XQMucPrivate* muc, const std::vector<std::string>& members, XQError& error,
                    std::shared_ptr<XQRequestReport> report);
  // Switches the mute of all members on / off.
  void muteAllMembers(XQMucPrivate* muc, XQError& error, std::shared_ptr<XQRequestReport> report);
  void unmuteAllMembers(XQMucPrivate* muc, XQError& error, std::shared_ptr<XQRequestReport> report);

  // ---- Roles, creation, destruction, membership requests -----------------------------------------

  // Hands the ownership to |user| or gives or takes the admin role of |user|.
  void mucRoleOperation(XQMucPrivate* muc, MucRoleOperationType type, const std::string& user, XQError& error,
                        std::shared_ptr<XQRequestReport> report);
  // Creates a group (or room) owned by the logged-in user; |mucId| gets the new id.
  void mucCreate(const std::string& subject, const std::string& description, const XQMucSetting& setting,
                 const std::vector<std::string>& members, const std::string& welcome, std::string& mucId,
                 XQError& error, std::shared_ptr<XQRequestReport> report);
  // Destroys |muc| on the server; the record is left as it was.
  void mucDestroy(XQMucPrivate* muc, XQError& error, std::shared_ptr<XQRequestReport> report);
  // Fills the online-admin set of |muc|.
  void mucFetchRoleStatus(XQMucPrivate* muc, XQError& error, std::shared_ptr<XQRequestReport> report);
  // Blocks (|block|) or unblocks the messages of |muc| for the current user.
  void mucBlockMessageOperation(XQMucPrivate* muc, bool block, XQError& error,
                                std::shared_ptr<XQRequestReport> report);
  // The current user accepts or declines an invitation to |muc|, declining with |reason|.
  void mucInviteDisposeOperation(XQMucPrivate* muc, bool accept, XQError& error,
                                 std::shared_ptr<XQRequestReport> report, std::string reason);
  // An owner or admin accepts or declines the application of |applicant|.
  void mucJoinApplicationOperation(XQMucPrivate* muc, const std::string& applicant, bool accept, XQError& error,
                                   std::shared_ptr<XQRequestReport> report, std::string reason);
  // The current user leaves |muc|.
  void mucQuit(XQMucPrivate* muc, XQError& error, std::shared_ptr<XQRequestReport> report);
  // The current user applies to join (or joins an open) |muc| with |nickname| and |message|.
  void mucApply(XQMucPrivate* muc, std::string nickname, std::string message, XQError& error,
                std::shared_ptr<XQRequestReport> report);

  // ---- Shared files and announcements ------------------------------------------------------------

  // Uploads the file at |filePath| to |muc|'s shared files; |sharedFile| gets its record.
  void mucUploadSharedFile(XQMucPrivate* muc, const std::string& filePath, std::shared_ptr<XQCallback> callback,
                           std::shared_ptr<XQTaskQueue::XQTaskQueueThread> thread,
                           std::shared_ptr<XQMucSharedFile>& sharedFile, XQError& error,
                           std::shared_ptr<XQRequestReport> report);
  // Reads page |pageNum| of |pageSize| shared files into |files| and the record.
  void fetchMucSharedFiles(XQMucPrivate* muc, int pageNum, int pageSize,
                           std::vector<std::shared_ptr<XQMucSharedFile>>& files, XQError& error,
                           std::shared_ptr<XQRequestReport> report);
  // Downloads the shared file |fileId| to |savePath|.
  void mucDownloadSharedFiles(XQMucPrivate* muc, const std::string& fileId, const std::string& savePath,
                              std::shared_ptr<XQCallback> callback,
                              std::shared_ptr<XQTaskQueue::XQTaskQueueThread> thread, XQError& error,
                              std::shared_ptr<XQRequestReport> report);
  // Deletes the shared file |fileId|.
  void mucDeleteSharedFile(XQMucPrivate* muc, const std::string& fileId, XQError& error,
                           std::shared_ptr<XQRequestReport> report);
  // Reads the announcement into |announcement| and the record.
  void fetchMucAnnouncement(XQMucPrivate* muc, std::string& announcement, XQError& error,
                            std::shared_ptr<XQRequestReport> report);
  // Replaces the announcement with |announcement|.
  void updateMucAnnouncement(XQMucPrivate* muc, const std::string& announcement, XQError& error,
                             std::shared_ptr<XQRequestReport> report);
  // 0 for an empty path or a file with content; 401 for a missing or empty file.
  static int checkFileValid(const std::string& filePath);
  // Where a download to |savePath| is written before it is renamed to |savePath|: "tmp_" and the
  // file name, in the save path's folder (a slash or a backslash ends a folder).
  static std::string temporaryDownloadPath(const std::string& savePath);
  // The progress function of one transfer attempt: turns (total, done) into whole percentages
  // and posts each new one to |callback| on |thread|.
  static std::function<void(double total, double done)> transferProgress(
      std::shared_ptr<XQCallback> callback, std::shared_ptr<XQTaskQueue::XQTaskQueueThread> thread);
  // Whether |first| was created later than |second|.
  static bool sharedFileSort(const std::shared_ptr<XQMucSharedFile>& first,
                             const std::shared_ptr<XQMucSharedFile>& second);

 private:
  friend class test::XQMucManagerPeer;

  // One REST operation: what its attempts send and how their answers are read.
  struct RestCall {
    std::string path;  // after the REST base URL, query included
    std::string method;
    long timeout = 10;
    std::string reportName;
    XQMap<std::string, XQAttributeValue> body;
    std::vector<std::string> extraHeaders;
    // The SDK log line after an attempt answered with the status.
    std::function<std::string(long status)> logLine;
    // The code of a 2xx reply.
    std::function<int(const std::string& response)> reader;
    // Makes and sends the request of an attempt in place of a JSON request with |method|.
    std::function<long(const std::string& url, const XQVector<std::string>& headers, std::string& response,
                       std::unique_ptr<XQHttpRequest>& request)>
        send;
    // Checked after each answer; true ends the operation with 205 and nothing else.
    std::function<bool()> abort;
    bool listMapping = false;
  };

  // Runs the attempts of |call| and stores the outcome in |error|; returns the code.
  int run(RestCall& call, XQError& error, std::shared_ptr<XQRequestReport> report);
  // The path of one group or room: prefix, encoded id, |suffix| (which carries the query start).
  std::string mucPath(XQMucPrivate* muc, const std::string& suffix) const;
  // Refuses a null record or one without an id: sets |error| and returns false.
  bool checkMuc(XQMucPrivate* muc, XQError& error) const;
  // The code that picks the chat-room form on a chat-room instance.
  int pick(int groupCode, int chatroomCode) const { return mIsChatroom ? chatroomCode : groupCode; }
  // The logged-in user.
  std::string currentUser() const;

  int processFetchMucsResponse(const std::string& response, std::vector<std::shared_ptr<XQBaseObject>>& list,
                               MucFetchMucType type, bool isPublic, std::string& cursor, int& count,
                               bool entities);
  void fetchMucList(const std::string& path, const std::string& logPrefix, const std::string& reportName,
                    const std::string& changedLog, std::vector<std::shared_ptr<XQBaseObject>>& list,
                    MucFetchMucType type, bool isPublic, std::string& cursor, int& count, bool entities,
                    XQError& error, std::shared_ptr<XQRequestReport> report);

  int processChangeAttributeResponse(XQMucPrivate* muc, const std::string& response, MucAttributeType type,
                                     const std::string& value);
  int processMucOccupantsResponse(XQMucPrivate* muc, const std::string& response, MucListOperationType operation);
  int processMuteAllMembersResponse(XQMucPrivate* muc, const std::string& response);
  int processRoleOperationResponse(XQMucPrivate* muc, const std::string& response, MucRoleOperationType type,
                                   const std::string& user);
  int processMucCreateOrDestroyResponse(const std::string& response, std::string& mucId);
  int processFetchRolesStatusResponse(XQMucPrivate* muc, const std::string& response);
  int processMucBlockMessageResponse(XQMucPrivate* muc, const std::string& response, bool block);
  int processMucResultResponse(const std::string& response);

  std::shared_ptr<XQConfigManager> mConfigManager;
  bool mIsChatroom;
  XQMucCreator* mCreator;
  Timeouts mTimeouts;
};

}  // namespace tenvik

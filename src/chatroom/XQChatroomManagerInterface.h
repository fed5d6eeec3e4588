#pragma once
// The chat-room manager as the API layer sees it: listeners, the one live room object per id,
// room lists, creation and administration over REST, joining and leaving over the chat protocol
// and room attributes. Every operation blocks and runs on the caller's thread; each XQError& is
// set by the operation (code 0 on success).
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/XQBaseObject.h"
#include "foundation/XQError.h"
#include "foundation/XQRequestReport.h"
#include "src/chatroom/XQChatroomManagerListener.h"
#include "src/message/XQChatroom.h"
#include "src/message/XQCursorResultRaw.h"
#include "src/message/XQMucSetting.h"
#include "src/message/XQPageResultRaw.h"

namespace tenvik {

class XQChatroomManagerInterface {
 public:
  virtual ~XQChatroomManagerInterface() = default;

  // Registers |listener| once (not owned).
  virtual void addListener(XQChatroomManagerListener* listener) = 0;
  virtual void removeListener(XQChatroomManagerListener* listener) = 0;
  virtual void clearListeners() = 0;
  // The one live room object of |roomId|, found or made; never null.
  virtual std::shared_ptr<XQChatroom> chatroomWithId(const std::string& roomId) = 0;
  // Every room of the service.
  virtual std::vector<std::shared_ptr<XQChatroom>> fetchAllChatrooms(XQError& error) = 0;
  // Creates a room named |subject| with |description|, |setting| and |members|, inviting with
  // |message|; the new room (also when reading its details then failed), or null when it was
  // not created.
  virtual std::shared_ptr<XQChatroom> createChatroom(const std::string& subject, const std::string& description,
                                                     const std::string& message, const XQMucSetting& setting,
                                                     const std::vector<std::string>& members, XQError& error) = 0;
  virtual void destroyChatroom(const std::string& roomId, XQError& error) = 0;
  virtual std::shared_ptr<XQChatroom> changeChatroomSubject(const std::string& roomId, const std::string& subject,
                                                            XQError& error) = 0;
  virtual std::shared_ptr<XQChatroom> changeChatroomDescription(const std::string& roomId,
                                                                const std::string& description, XQError& error) = 0;
  virtual std::shared_ptr<XQChatroom> changeChatroomExtension(const std::string& roomId, const std::string& extension,
                                                              XQError& error) = 0;
  // Reads the details of |roomId| (with the members when |fetchMembers|) into its object.
  virtual std::shared_ptr<XQChatroom> fetchChatroomSpecification(const std::string& roomId, XQError& error,
                                                                 bool fetchMembers,
                                                                 std::shared_ptr<XQRequestReport> report) = 0;
  // One page of |pageSize| members of |roomId| after |cursor|.
  virtual XQCursorResultRaw<std::string> fetchChatroomMembers(const std::string& roomId, const std::string& cursor,
                                                              int pageSize, XQError& error,
                                                              std::shared_ptr<XQRequestReport> report) = 0;
  // Joins |roomId| with the extension text |ext|, asking the server to leave the user's other
  // rooms when |leaveOtherRooms|; the joined room, or null.
  virtual std::shared_ptr<XQChatroom> joinChatroom(const std::string& roomId, XQError& error, const std::string& ext,
                                                   bool leaveOtherRooms) = 0;
  virtual void leaveChatroom(const std::string& roomId, XQError& error) = 0;
  virtual XQCursorResultRaw<std::shared_ptr<XQBaseObject>> fetchChatroomsWithCursor(const std::string& cursor,
                                                                                    int pageSize,
                                                                                    XQError& error) = 0;
  virtual XQPageResultRaw<std::shared_ptr<XQBaseObject>> fetchChatroomsWithPage(int pageNumber, int pageSize,
                                                                                XQError& error) = 0;
  // The joined room |roomId|, or null.
  virtual std::shared_ptr<XQChatroom> joinedChatroomById(const std::string& roomId) = 0;
  virtual std::shared_ptr<XQChatroom> transferChatroomOwner(const std::string& roomId, const std::string& newOwner,
                                                            XQError& error) = 0;
  virtual std::shared_ptr<XQChatroom> addChatroomAdmin(const std::string& roomId, const std::string& member,
                                                       XQError& error) = 0;
  virtual std::shared_ptr<XQChatroom> removeChatroomAdmin(const std::string& roomId, const std::string& member,
                                                          XQError& error) = 0;
  // Mutes |members| of |roomId| for |muteDuration| ms.
  virtual std::shared_ptr<XQChatroom> muteChatroomMembers(const std::string& roomId,
                                                          const std::vector<std::string>& members,
                                                          long long muteDuration, XQError& error) = 0;
  virtual std::shared_ptr<XQChatroom> unmuteChatroomMembers(const std::string& roomId,
                                                            const std::vector<std::string>& members,
                                                            XQError& error) = 0;
  virtual std::shared_ptr<XQChatroom> addWhiteListMembers(const std::string& roomId,
                                                          const std::vector<std::string>& members,
                                                          XQError& error) = 0;
  virtual std::shared_ptr<XQChatroom> removeWhiteListMembers(const std::string& roomId,
                                                             const std::vector<std::string>& members,
                                                             XQError& error) = 0;
  virtual std::shared_ptr<XQChatroom> muteAllChatroomMembers(const std::string& roomId, XQError& error) = 0;
  virtual std::shared_ptr<XQChatroom> unmuteAllChatroomMembers(const std::string& roomId, XQError& error) = 0;
  // Page |pageNumber| of |pageSize| (member, mute expiry in ms) pairs.
  virtual std::vector<std::pair<std::string, long long>> fetchChatroomMutes(const std::string& roomId, int pageNumber,
                                                                            int pageSize, XQError& error) = 0;
  virtual std::vector<std::string> fetchChatroomWhiteList(const std::string& roomId, XQError& error) = 0;
  virtual bool fetchIsMemberInWhiteList(const std::string& roomId, XQError& error) = 0;
  virtual bool fetchIsMemberInMuteList(const std::string& roomId, XQError& error) = 0;
  virtual std::shared_ptr<XQChatroom> removeChatroomMembers(const std::string& roomId,
                                                            const std::vector<std::string>& members,
                                                            XQError& error) = 0;
  virtual std::shared_ptr<XQChatroom> blockChatroomMembers(const std::string& roomId,
                                                           const std::vector<std::string>& members,
                                                           XQError& error) = 0;
  virtual std::shared_ptr<XQChatroom> unblockChatroomMembers(const std::string& roomId,
                                                             const std::vector<std::string>& members,
                                                             XQError& error) = 0;
  virtual std::vector<std::string> fetchChatroomBans(const std::string& roomId, int pageNumber, int pageSize,
                                                     XQError& error) = 0;
  virtual std::string fetchChatroomAnnouncement(const std::string& roomId, XQError& error) = 0;
  virtual std::shared_ptr<XQChatroom> updateChatroomAnnouncement(const std::string& roomId,
                                                                 const std::string& announcement,
                                                                 XQError& error) = 0;
  // Sets the attributes of the JSON text |body| on |roomId|, overwriting other users' when
  // |forced|; the failed keys with their codes as JSON text, "{}" or empty.
  virtual std::string addChatRoomMetaData(const std::string& roomId, std::string body, XQError& error,
                                          bool forced) = 0;
  // The attributes |keys| of |roomId| (all when empty) as a JSON object text.
  virtual std::string fetchChatRoomMetaFromSever(const std::string& roomId, std::vector<std::string> keys,
                                                 XQError& error) = 0;
  // Removes the attributes |keys| of |roomId|; the failed keys as for addChatRoomMetaData.
  virtual std::string removeChatRoomMetaFromSever(const std::string& roomId, std::vector<std::string> keys,
                                                  XQError& error, bool forced) = 0;
};

}  // namespace tenvik

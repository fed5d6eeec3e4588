#pragma once
// The message statistics manager as messaging and the public API see it: recording sent and
// received messages and downloaded sizes, and answering the host's look-ups and searches.
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tenvik {

class XQMessage;
class XQMessageStatistics;

class XQStatisticsManagerInterface {
 public:
  using MessageList = std::vector<std::shared_ptr<XQMessage>>;

  virtual ~XQStatisticsManagerInterface() = default;

  // Records the sent |message| once the server has answered it.
  virtual void saveSendMsgStatistics(std::shared_ptr<XQMessage> message) = 0;
  // Adds the size of the downloaded attachment, or with |thumbnail| of the thumbnail, of
  // |message| to its record.
  virtual void updateMsgAttachmentLength(std::shared_ptr<XQMessage> message, bool thumbnail) = 0;
  // Forgets what was collected for |message| when its send failed.
  virtual void removeSendFailedData(std::shared_ptr<XQMessage> message) = 0;
  // The record of |msgId|, or null.
  virtual std::shared_ptr<XQMessageStatistics> findMessageStatistics(const std::string& msgId) = 0;
  // Count and total bytes of the records with server time strictly between |start| and |end|
  // (ms), of body type |msgType| and |direction| (100 or more: any).
  virtual int searchMsgStatisticsNumber(long long start, long long end, int msgType, int direction) = 0;
  virtual long long searchMsgStatisticsSize(long long start, long long end, int msgType, int direction) = 0;
  // Removes the records older than |timestamp| (ms).
  virtual bool removeMessageStatisticsBeforeTimestamp(long long timestamp) = 0;
  // Records a stored batch of received (or fetched history) |messages|, and received command
  // messages grouped by conversation.
  virtual void saveReceiveMsgStatisticsList(const MessageList& messages) = 0;
  virtual void saveReceiveMsgStatisticsMap(const std::map<std::string, MessageList>& messages) = 0;
};

}  // namespace tenvik

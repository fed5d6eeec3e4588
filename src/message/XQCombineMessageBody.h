#pragma once
// A combined-messages body: several earlier messages packed into the attachment file, with a
// title, a summary, a plain compatible text, the ids of the messages, the nesting depth and
// the folder their attachments are unpacked into.
#include <string>
#include <vector>

#include "src/message/XQFileMessageBody.h"

namespace tenvik {

class XQCombineMessageBody : public XQFileMessageBody {
 public:
  // Makes an empty combined-messages body: download pending, nest level 1.
  XQCombineMessageBody();
  // Makes a combined-messages body for the packed file |localPath| on this device.
  explicit XQCombineMessageBody(const std::string& localPath);

  // A copy of the title.
  std::string title() const { return mTitle; }
  void setTitle(const std::string& title) { mTitle = title; }
  // The summary text.
  const std::string& summary() const { return mSummary; }
  void setSummary(const std::string& summary) { mSummary = summary; }
  // The plain text that goes with the combined messages.
  const std::string& compatibleText() const { return mCompatibleText; }
  void setCompatibleText(const std::string& text) { mCompatibleText = text; }
  // The local folder holding the attachments of the unpacked messages.
  const std::string& commonFolder() const { return mCommonFolder; }
  void setCommonFolder(const std::string& folder) { mCommonFolder = folder; }
  // The ids of the combined messages, in order, for the caller to change.
  std::vector<std::string>& messageList() { return mMessageList; }
  // Replaces the message ids with |ids|.
  void setMessageList(const std::vector<std::string>& ids) { mMessageList = ids; }
  // The nesting depth of combined messages.
  int nestedLevel() const { return mNestLevel; }
  // Replaces the nesting depth with |level|.
  void setNestLevel(int level) { mNestLevel = level; }

  // The title and the summary joined by "\r\n"; an empty one is left out with its separator.
  std::string getContent() override;

 private:
  std::string mTitle;
  std::string mSummary;
  std::string mCompatibleText;
  std::vector<std::string> mMessageList;
  int mNestLevel = 1;
  std::string mCommonFolder;
};

}  // namespace tenvik

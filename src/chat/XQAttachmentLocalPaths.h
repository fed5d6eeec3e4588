#pragma once
// Where the attachments of one user live on the device: the local paths of received files and
// thumbnails (download folder / user / conversation / name taken from the remote path), and the
// checks that keep every name from a sender or server one plain entry of its folder and every
// download inside the user's attachments folder. The chat manager owns one and hands it to the
// received-message conversion; the downloads ask it before they write.
#include <memory>
#include <string>

#include "src/chat/XQMessageLocalPathInterface.h"

namespace tenvik {

class XQConfigManager;

class XQAttachmentLocalPaths : public XQMessageLocalPathInterface {
 public:
  // Paths under the download folder and the logged-in user of |configManager|.
  explicit XQAttachmentLocalPaths(std::shared_ptr<XQConfigManager> configManager);
  XQAttachmentLocalPaths(const XQAttachmentLocalPaths&) = delete;
  XQAttachmentLocalPaths& operator=(const XQAttachmentLocalPaths&) = delete;

  // Gives the file bodies of the received |message| their local paths in the folder of its
  // conversation; a name that is not a plain name, a conversation id that is not a conversation
  // folder name, or a missing download folder gives no path.
  void updateMessageLocalPath(const std::shared_ptr<XQMessage>& message) override;
  // Whether |conversationId| names a folder inside the attachments folder of the user
  // |userName|: a plain name, or the user's own conversation with another of the user's
  // devices ("<userName>/<plain resource>").
  static bool isConversationFolderName(const std::string& conversationId, const std::string& userName);

  // Whether |name| is one entry inside a folder: not empty, not "." or "..", without a path
  // separator or a zero byte.
  static bool isPlainFileName(const std::string& name);
  // The display name's extension: from its last dot (included); empty without a dot.
  static std::string extensionOf(const std::string& displayName);

  // The logged-in user's attachments folder (download folder / user); empty without a download
  // folder or a user name that is a plain name.
  std::string userAttachmentsFolder() const;
  // Whether |path| names a plain file name in a folder that lies, with every link resolved,
  // inside the user's attachments folder; makes the missing folders under it when |create|.
  bool isInsideUserAttachments(const std::string& path, bool create) const;

 private:
  // Makes |folder|, under the download folder, with the mode of the folders made there.
  void makeAttachmentFolder(const std::string& folder) const;

  std::shared_ptr<XQConfigManager> mConfigManager;
};

}  // namespace tenvik

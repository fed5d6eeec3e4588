/*
 * Builds the local paths of received attachments and decides whether a path lies inside the
 * logged-in user's folder. Both start from the same root, the download folder plus the user name,
 * and an empty root means there is nowhere to write. Names are first checked as text; the download
 * check then also resolves links on disk, which needs existing folders.
 */
#include "src/chat/XQAttachmentLocalPaths.h"

#include <climits>
#include <cstdlib>

#include "foundation/XQLog.h"
#include "foundation/XQPathUtil.h"
#include "src/config/XQConfigManager.h"
#include "src/message/XQCombineMessageBody.h"
#include "src/message/XQFileMessageBody.h"
#include "src/message/XQImageMessageBody.h"
#include "src/message/XQVideoMessageBody.h"

namespace tenvik {

namespace {

constexpr char kLocalThumbnailPrefix[] = "thumb_";

// The folder |path| with every link resolved; empty when it does not exist.
std::string resolvedFolder(const std::string& path) {
  // realpath() writes up to PATH_MAX bytes into a buffer given by the caller and fails for a path
  // that does not exist, so a missing folder has to be made before it is resolved.
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return {};
  return resolved;
}

}  // namespace

XQAttachmentLocalPaths::XQAttachmentLocalPaths(std::shared_ptr<XQConfigManager> configManager)
    : mConfigManager(std::move(configManager)) {}

bool XQAttachmentLocalPaths::isPlainFileName(const std::string& name) {
  // The length 3 is given because the set contains a zero byte, at which a plain C string would
  // end.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

bool XQAttachmentLocalPaths::isConversationFolderName(const std::string& conversationId, const std::string& userName) {
  if (isPlainFileName(conversationId)) return true;
  // A message the user sent to himself from another device is filed under the user name, a
  // slash and that device's resource: one folder level more, never a way out.
  const size_t slash = conversationId.find('/');
  // For the user "alice", "alice/phone" passes, while "bob/phone" and "alice/a/b" fail: the part
  // before the first slash must equal the user name and the rest must be one plain name.
  return slash != std::string::npos && isPlainFileName(userName) && conversationId.compare(0, slash, userName) == 0 &&
         isPlainFileName(conversationId.substr(slash + 1));
}

std::string XQAttachmentLocalPaths::extensionOf(const std::string& displayName) {
  // "a.tar.gz" gives ".gz". The result may still hold a separator, as "x.b/c" gives ".b/c", so the
  // caller checks the joined name.
  const size_t dot = displayName.rfind('.');
  return dot == std::string::npos ? std::string() : displayName.substr(dot);
}

std::string XQAttachmentLocalPaths::userAttachmentsFolder() const {
  if (!mConfigManager) return {};
  const std::shared_ptr<XQPathUtil> paths = mConfigManager->getPathUtil();
  const std::string user = static_cast<const XQConfigManager&>(*mConfigManager).userName();
  // Callers must test for the empty result; appending to it would give a path starting at the file
  // system's root.
  if (!paths || paths->downloadPath().empty() || !isPlainFileName(user)) return {};
  return paths->downloadPath() + "/" + user;
}

void XQAttachmentLocalPaths::makeAttachmentFolder(const std::string& folder) const {
  const std::shared_ptr<XQPathUtil> paths = mConfigManager ? mConfigManager->getPathUtil() : nullptr;
  if (paths) XQPathUtil::makeDirectory(folder, paths->downloadFolderMode());
}

bool XQAttachmentLocalPaths::isInsideUserAttachments(const std::string& path, bool create) const {
  const std::string root = userAttachmentsFolder();
  if (root.empty() || !isPlainFileName(XQPathUtil::lastPathComponent(path))) return false;
  const std::string folder = XQPathUtil::filePath(path);
  if (folder != root) {
    // The slash is part of the comparison, so with the root "/d/alice" the folder "/d/alice2/x" is
    // refused.
    if (folder.compare(0, root.size() + 1, root + "/") != 0) return false;
    // Every folder below the root is a plain name: no ".." climbs out before links are resolved.
    size_t start = root.size() + 1;
    // "<=" lets a trailing slash produce one last empty name, which is refused, as is the empty
    // name between two slashes.
    while (start <= folder.size()) {
      const size_t slash = folder.find('/', start);
      const size_t end = slash == std::string::npos ? folder.size() : slash;
      if (!isPlainFileName(folder.substr(start, end - start))) return false;
      start = end + 1;
    }
  }
  // Runs after the text checks, so no folder is made for a refused name, and before the links are
  // resolved, since a missing folder resolves to nothing.
  if (create && !XQPathUtil::isDirectory(folder)) makeAttachmentFolder(folder);
  // The root is resolved as well; otherwise a download folder that is itself reached through a
  // link would never match.
  const std::string realRoot = resolvedFolder(root);
  const std::string realFolder = resolvedFolder(folder);
  if (realRoot.empty() || realFolder.empty()) return false;
  return realFolder == realRoot || realFolder.compare(0, realRoot.size() + 1, realRoot + "/") == 0;
}

void XQAttachmentLocalPaths::updateMessageLocalPath(const std::shared_ptr<XQMessage>& message) {
  if (!message || !mConfigManager) return;
  const std::string root = userAttachmentsFolder();
  const std::string conversationId = message->conversationId();
  const std::string user = static_cast<const XQConfigManager&>(*mConfigManager).userName();
  if (root.empty() || !isConversationFolderName(conversationId, user)) {
    XQLog::error() << "updateMessageLocalPath: no attachment folder for msgId: " << message->msgId();
    return;
  }
  // The conversation's folder exists once a message of it was received, whatever its bodies.
  const std::string folder = root + "/" + conversationId;
  if (!XQPathUtil::isDirectory(folder)) makeAttachmentFolder(folder);
  for (const std::shared_ptr<XQMessageBody>& body : message->bodies()) {
    if (!body) continue;
    const XQMessageBody::XQMessageBodyType type = body->type();
    if (type != XQMessageBody::IMAGE && type != XQMessageBody::VIDEO && type != XQMessageBody::VOICE &&
        type != XQMessageBody::FILE && type != XQMessageBody::COMBINE) {
      continue;
    }
    // The cast relies on the type test above, which lets through only the kinds treated as file
    // bodies.
    auto& file = static_cast<XQFileMessageBody&>(*body);
    const std::string name = XQPathUtil::lastPathComponent(file.remotePath());
    const std::string fileName = name + extensionOf(file.displayName());
    // Both tests are needed: ".." with ".jpg" would pass as "...jpg", and a plain name can gain a
    // separator from the extension. The remote name "abc" shown as "cat.jpg" is stored as
    // "abc.jpg".
    if (isPlainFileName(name) && isPlainFileName(fileName)) file.setLocalPath(folder + "/" + fileName);
    if (type != XQMessageBody::IMAGE && type != XQMessageBody::VIDEO) continue;
    const std::string thumbnailUrl = type == XQMessageBody::IMAGE
                                         ? static_cast<XQImageMessageBody&>(file).thumbnailRemotePath()
                                         : static_cast<XQVideoMessageBody&>(file).thumbnailRemotePath();
    std::string thumbnailName = XQPathUtil::lastPathComponent(thumbnailUrl);
    // Without the prefix, a picture and its thumbnail with the same remote name and no extension
    // would share one local file.
    if (thumbnailName == name) thumbnailName = kLocalThumbnailPrefix + thumbnailName;
    if (!isPlainFileName(thumbnailName)) continue;
    if (type == XQMessageBody::IMAGE) {
      static_cast<XQImageMessageBody&>(file).setThumbnailLocalPath(folder + "/" + thumbnailName);
    } else {
      static_cast<XQVideoMessageBody&>(file).setThumbnailLocalPath(folder + "/" + thumbnailName);
    }
  }
}

}  // namespace tenvik

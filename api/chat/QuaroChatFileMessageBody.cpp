/*
 * Presents a core file message body through public types and is the base that image, video, voice
 * and combined bodies build on. Raw data is first written to a file in the buffer folder, and from
 * then on the body knows it only by path. Most properties pass straight to the core body, but
 * local paths go through cachedPath and storePath, which keep a cached copy, adapt stored paths
 * and share one lock. A subclass keeps a second, typed handle to the same core object, so both
 * handles have to be set together.
 */
#include "quarochat/QuaroChatFileMessageBody.h"

#include "api/client/QuaroChatCoreAccess.h"
#include "api/utils/QuaroChatStringUtil.h"
#include "foundation/XQAtomicFile.h"
#include "src/message/XQCombineMessageBody.h"
#include "src/message/XQFileMessageBody.h"
#include "src/message/XQImageMessageBody.h"
#include "src/message/XQVideoMessageBody.h"
#include "src/message/XQVoiceMessageBody.h"

namespace quarochat {

// The library helpers this file uses.
using quaro::QuaroChatStringUtil;

namespace {

// The core body this class stores, back from its type-erased form.
tenvik::XQFileMessageBody* fileCoreOf(const std::shared_ptr<void>& core) {
  // A cast from void does not adjust the address, so a derived core body must be converted to
  // XQFileMessageBody before it is stored here.
  return static_cast<tenvik::XQFileMessageBody*>(core.get());
}
std::shared_ptr<tenvik::XQFileMessageBody> fileCoreShared(const std::shared_ptr<void>& core) {
  return std::static_pointer_cast<tenvik::XQFileMessageBody>(core);
}

}  // namespace

std::shared_ptr<QuaroChatFileMessageBody> QuaroChatFileMessageBody::initWithLocalPath(
    const std::string& localPath, const std::string& displayName) {
  auto body = std::make_shared<QuaroChatFileMessageBody>();
  body->mCoreBody = std::make_shared<tenvik::XQFileMessageBody>(
      QuaroChatStringUtil::toStdString(localPath), tenvik::XQMessageBody::FILE);
  // Needs the core body set above; without one the name would be dropped silently.
  body->setDisplayName(displayName);
  return body;
}

std::shared_ptr<QuaroChatFileMessageBody> QuaroChatFileMessageBody::initWithData(
    const std::string& data, const std::string& displayName) {
  // Empty data, or no buffer path yet, gives an empty path, and the body is still created with its
  // display name.
  return initWithLocalPath(writeToDataBuffer(data, displayName), displayName);
}

std::shared_ptr<QuaroChatFileMessageBody> QuaroChatCoreAccess::initWithCoreBodyPtr(
    const std::shared_ptr<tenvik::XQFileMessageBody>& coreBody) {
  auto body = std::make_shared<QuaroChatFileMessageBody>();
  body->wrapCoreBody(coreBody);
  return body;
}

void QuaroChatFileMessageBody::wrapCoreBody(std::shared_ptr<void> fileCore) {
  // A null core leaves the body as it was, with whatever core body and cached path it already had.
  if (!fileCore) return;
  mCoreBody = std::move(fileCore);
  // Called for its effect: it fills the cache and, when the stored path had to be adapted, writes
  // the new one back to the core body.
  localPath();
}

std::string QuaroChatFileMessageBody::writeToDataBuffer(const std::string& data,
                                                        const std::string& displayName) {
  if (data.empty()) return "";
  std::string path = QuaroChatStringUtil::cacheFilePath(false);
  if (path.empty()) return "";  // no work folder yet: the body carries no file
  // The extension of the display name's last path component only, so a name can never move the
  // file out of the buffer folder.
  const size_t slash = displayName.find_last_of('/');
  const std::string lastComponent =
      slash == std::string::npos ? displayName : displayName.substr(slash + 1);
  const size_t dot = lastComponent.rfind('.');
  // Takes only a real extension: "a/b.tar.gz" has the last component "b.tar.gz" with its last dot
  // at 5 and gives "gz". A leading dot (".profile", dot at 0) and a trailing dot ("name.") give
  // none.
  if (dot != std::string::npos && dot + 1 < lastComponent.size() && dot > 0) {
    const std::string extension = lastComponent.substr(dot + 1);
    // A NUL inside the extension would cut the path short wherever it is passed on as a C string,
    // so such an extension is dropped.
    if (extension.find('\0') == std::string::npos) path += "." + extension;
  }
  writeFileAtomically(path, data);
  return path;
}

void QuaroChatFileMessageBody::writeFileAtomically(const std::string& path, const std::string& data) {
  // The empty check matters for callers that pass cacheFilePath's result straight in. As a POSIX
  // mode, 0600 lets only the owner read and write.
  if (!path.empty()) tenvik::XQAtomicFile::write(path, data, 0600);
}

std::string QuaroChatFileMessageBody::cachedPath(std::optional<std::string>& cache,
                                                 const std::function<std::string()>& readStored,
                                                 const std::function<void(const std::string&)>& writeBack) {
  // Held through the read and the write-back, so two threads cannot adapt the same path at once.
  // The mutex is not recursive: the callbacks must not call a path getter or setter of this body.
  std::lock_guard<std::mutex> lock(mPathLock);
  // No reader means there is no core body, so the cache is the only place the path lives.
  if (!readStored) return cache.value_or("");
  // An empty cached path does not count as an answer: the core is asked again, so a path it gained
  // later is found. A non-empty one is returned without looking at the core.
  if (cache && !cache->empty()) return *cache;
  const std::string stored = readStored();
  std::string path = QuaroChatStringUtil::resetLocalPath(QuaroChatStringUtil::stdToNSString(stored));
  // A stored path that does not read as text (a file name that is not UTF-8) reads "": writing
  // that back would lose the file, and caching it would make a later set to "" look like no change.
  if (path.empty() && !stored.empty()) {
    cache.reset();
    return path;
  }
  cache = path;
  // Writes only when adapting changed something, so an ordinary read leaves the core body
  // untouched.
  if (path != stored) writeBack(path);
  return path;
}

void QuaroChatFileMessageBody::storePath(std::optional<std::string>& cache, const std::string& path,
                                         const std::function<void(const std::string&)>& write) {
  std::lock_guard<std::mutex> lock(mPathLock);
  // Compares with the cache, not the core. With nothing cached yet, even setting "" goes through
  // to the core.
  if (cache && *cache == path) return;
  // Without a core body there is no writer, and the path is kept in the cache alone.
  if (write) write(QuaroChatStringUtil::toStdString(path));
  cache = path;
}

std::shared_ptr<void> QuaroChatFileMessageBody::coreBodyHandle() const {
  return std::static_pointer_cast<tenvik::XQMessageBody>(fileCoreShared(mCoreBody));
}

std::string QuaroChatFileMessageBody::displayName() const {
  return mCoreBody ? QuaroChatStringUtil::stdToNSString(fileCoreOf(mCoreBody)->displayName()) : std::string();
}

void QuaroChatFileMessageBody::setDisplayName(const std::string& displayName) {
  if (mCoreBody) fileCoreOf(mCoreBody)->setDisplayName(QuaroChatStringUtil::toStdString(displayName));
}

std::string QuaroChatFileMessageBody::localPath() {
  tenvik::XQFileMessageBody* core = fileCoreOf(mCoreBody);
  if (!core) return cachedPath(mLocalPathCache, nullptr, nullptr);
  // The lambdas hold a bare pointer. That works because cachedPath calls them before it returns
  // and mCoreBody keeps the object alive meanwhile.
  return cachedPath(mLocalPathCache, [core] { return core->localPath(); },
                    [core](const std::string& path) { core->setLocalPath(path); });
}

void QuaroChatFileMessageBody::setLocalPath(const std::string& localPath) {
  tenvik::XQFileMessageBody* core = fileCoreOf(mCoreBody);
  if (!core) return storePath(mLocalPathCache, localPath, nullptr);
  storePath(mLocalPathCache, localPath, [core](const std::string& path) { core->setLocalPath(path); });
}

std::string QuaroChatFileMessageBody::remotePath() const {
  return mCoreBody ? QuaroChatStringUtil::stdToNSString(fileCoreOf(mCoreBody)->remotePath()) : std::string();
}

void QuaroChatFileMessageBody::setRemotePath(const std::string& remotePath) {
  if (mCoreBody) fileCoreOf(mCoreBody)->setRemotePath(QuaroChatStringUtil::toStdString(remotePath));
}

std::string QuaroChatFileMessageBody::secretKey() const {
  return mCoreBody ? QuaroChatStringUtil::stdToNSString(fileCoreOf(mCoreBody)->secretKey()) : std::string();
}

void QuaroChatFileMessageBody::setSecretKey(const std::string& secretKey) {
  if (mCoreBody) fileCoreOf(mCoreBody)->setSecretKey(QuaroChatStringUtil::toStdString(secretKey));
}

int64_t QuaroChatFileMessageBody::fileLength() const { return mCoreBody ? fileCoreOf(mCoreBody)->fileLength() : 0; }

void QuaroChatFileMessageBody::setFileLength(int64_t fileLength) {
  if (mCoreBody) fileCoreOf(mCoreBody)->setFileLength(fileLength);
}

QuaroChatDownloadStatus QuaroChatFileMessageBody::downloadStatus() const {
  // The cast carries the bare number across, so it is right only while both enums number their
  // states alike. Without a core body the answer is Downloading.
  return mCoreBody ? static_cast<QuaroChatDownloadStatus>(fileCoreOf(mCoreBody)->downloadStatus())
                   : QuaroChatDownloadStatus::Downloading;
}

void QuaroChatFileMessageBody::setDownloadStatus(QuaroChatDownloadStatus status) {
  if (mCoreBody) {
    // The reverse of the cast in downloadStatus, resting on the same matching numbers.
    fileCoreOf(mCoreBody)->setDownloadStatus(static_cast<tenvik::XQFileMessageBody::XQDownloadStatus>(status));
  }
}

}  // namespace quarochat

namespace quarochat {

std::shared_ptr<tenvik::XQFileMessageBody> QuaroChatCoreAccess::fileCoreBody(const QuaroChatFileMessageBody& body) {
  return fileCoreShared(body.mCoreBody);
}


void QuaroChatCoreAccess::setCoreBody(QuaroChatFileMessageBody& body, const std::shared_ptr<tenvik::XQFileMessageBody>& coreBody) {
  // A subclass keeps its own typed core body beside the file body's: both must name one object.
  if (auto* image = dynamic_cast<QuaroChatImageMessageBody*>(&body)) {
    // The typed overload sets both handles. A core body of another type casts to null, and that
    // null is what the overload receives.
    return setCoreBody(*image, std::dynamic_pointer_cast<tenvik::XQImageMessageBody>(coreBody));
  }
  if (auto* video = dynamic_cast<QuaroChatVideoMessageBody*>(&body)) {
    return setCoreBody(*video, std::dynamic_pointer_cast<tenvik::XQVideoMessageBody>(coreBody));
  }
  if (auto* voice = dynamic_cast<QuaroChatVoiceMessageBody*>(&body)) {
    return setCoreBody(*voice, std::dynamic_pointer_cast<tenvik::XQVoiceMessageBody>(coreBody));
  }
  if (auto* combine = dynamic_cast<QuaroChatCombineMessageBody*>(&body)) {
    return setCoreBody(*combine, std::dynamic_pointer_cast<tenvik::XQCombineMessageBody>(coreBody));
  }
  // Reached only by bodies that are none of the four subclasses above, for which this handle is
  // the whole state to replace.
  body.mCoreBody = coreBody;
}

}  // namespace quarochat

/*
 * Backs a video message with a core body held in type-erased form: getters and setters forward to
 * it, and without a core the setters other than the one for the thumbnail path do nothing. A body
 * for sending starts from a local path, or from bytes first written to a file, and tries a
 * replaceable frame grabber for its thumbnail before it is returned. An existing core is wrapped
 * through QuaroChatCoreAccess instead. The core is held twice, in the base class and in mCoreBody,
 * and both must name one object. The grabber is shared by the whole process behind a mutex.
 */
#include "quarochat/QuaroChatVideoMessageBody.h"

#include "api/client/QuaroChatCoreAccess.h"
#include <sys/stat.h>

#include <mutex>

#include "api/platform/QuaroChatVideoFrameGrabber.h"
#include "api/utils/QuaroChatStringUtil.h"
#include "src/message/XQVideoMessageBody.h"

namespace quarochat {

// The library helpers this file uses.
using quaro::QuaroChatStringUtil;

namespace {

// The core body this class stores, back from its type-erased form.
tenvik::XQVideoMessageBody* videoCoreOf(const std::shared_ptr<void>& core) {
  // The cast is unchecked: it holds because mCoreBody is filled only from pointers to this exact
  // type, never from a pointer to the base type.
  return static_cast<tenvik::XQVideoMessageBody*>(core.get());
}
std::shared_ptr<tenvik::XQVideoMessageBody> videoCoreShared(const std::shared_ptr<void>& core) {
  return std::static_pointer_cast<tenvik::XQVideoMessageBody>(core);
}

}  // namespace

namespace {

std::mutex& grabberMutex() {
  static std::mutex mutex;
  return mutex;
}

// Never destroyed: a worker thread may still make a thumbnail while the process exits.
QuaroChatVideoMessageBody::FrameGrabber& grabberSlot() {
  // Starts as the default grabber, so thumbnails work before setFrameGrabber is called. Hold
  // grabberMutex() while using the reference.
  static QuaroChatVideoMessageBody::FrameGrabber& grabber =
      *new QuaroChatVideoMessageBody::FrameGrabber(QuaroChatVideoMessageBody::defaultFrameGrabber());
  return grabber;
}

}  // namespace

QuaroChatVideoMessageBody::FrameGrabber QuaroChatVideoMessageBody::defaultFrameGrabber() {
  return &quaro::QuaroChatVideoFrameGrabber::grabFrame;
}

// An empty |grabber| turns thumbnail making off, since initWithLocalPath tests it before calling.
void QuaroChatVideoMessageBody::setFrameGrabber(FrameGrabber grabber) {
  std::lock_guard<std::mutex> lock(grabberMutex());
  grabberSlot() = std::move(grabber);
}

std::shared_ptr<QuaroChatVideoMessageBody> QuaroChatVideoMessageBody::initWithLocalPath(
    const std::string& localPath, const std::string& displayName) {
  auto body = std::make_shared<QuaroChatVideoMessageBody>();
  auto core = std::make_shared<tenvik::XQVideoMessageBody>();
  core->setLocalPath(QuaroChatStringUtil::toStdString(localPath));
  // Runs before the move below, which leaves |core| null.
  body->setFileCoreHandle(std::static_pointer_cast<tenvik::XQFileMessageBody>(core));
  body->mCoreBody = std::move(core);
  body->setDisplayName(displayName);
  const std::string thumbnailPath = QuaroChatStringUtil::cacheFilePath(true);
  if (!localPath.empty() && !thumbnailPath.empty()) {
    FrameGrabber grabber;
    {
      // The grabber is copied under the lock and run outside it, so a slow grab blocks nobody and
      // a grabber may itself call setFrameGrabber.
      std::lock_guard<std::mutex> lock(grabberMutex());
      grabber = grabberSlot();
    }
    QuaroChatSize size;
    if (grabber && grabber(localPath, thumbnailPath, size)) {
      body->setThumbnailSize(size);
      const uint64_t length = fileSizeAtPath(thumbnailPath);
      // Zero stands for a missing or an empty file, so the length is then left unset.
      if (length > 0) body->setThumbnailFileSize(length);
    }
  }
  body->setThumbnailLocalPath(thumbnailPath);
  return body;
}

std::shared_ptr<QuaroChatVideoMessageBody> QuaroChatVideoMessageBody::initWithData(
    const std::string& data, const std::string& displayName) {
  return initWithLocalPath(writeToDataBuffer(data, displayName), displayName);
}

std::shared_ptr<QuaroChatVideoMessageBody> QuaroChatCoreAccess::initWithCoreBodyPtr(
    const std::shared_ptr<tenvik::XQVideoMessageBody>& coreBody) {
  auto body = std::make_shared<QuaroChatVideoMessageBody>();
  // A null core gives an empty body, not a null pointer.
  if (coreBody) {
    body->wrapCoreBody(std::static_pointer_cast<tenvik::XQFileMessageBody>(coreBody));
    body->mCoreBody = coreBody;
    // The returned path is dropped; the call is made for what cachedPath does with the cache.
    body->thumbnailLocalPath();
  }
  return body;
}

int32_t QuaroChatVideoMessageBody::duration() const { return mCoreBody ? videoCoreOf(mCoreBody)->duration() : 0; }

void QuaroChatVideoMessageBody::setDuration(int32_t duration) {
  if (mCoreBody) videoCoreOf(mCoreBody)->setDuration(duration);
}

// Not const, because cachedPath works on the member cache and gets a callback that can write a
// path back to the core. Without a core there are no callbacks.
std::string QuaroChatVideoMessageBody::thumbnailLocalPath() {
  auto* core = videoCoreOf(mCoreBody);
  if (!core) return cachedPath(mThumbnailLocalPathCache, nullptr, nullptr);
  return cachedPath(mThumbnailLocalPathCache, [core] { return core->thumbnailLocalPath(); },
                    [core](const std::string& stored) { core->setThumbnailLocalPath(stored); });
}

void QuaroChatVideoMessageBody::setThumbnailLocalPath(const std::string& path) {
  auto* core = videoCoreOf(mCoreBody);
  if (!core) return storePath(mThumbnailLocalPathCache, path, nullptr);
  storePath(mThumbnailLocalPathCache, path, [core](const std::string& stored) { core->setThumbnailLocalPath(stored); });
}

std::string QuaroChatVideoMessageBody::thumbnailRemotePath() const {
  return mCoreBody ? QuaroChatStringUtil::stdToNSString(videoCoreOf(mCoreBody)->thumbnailRemotePath()) : std::string();
}

void QuaroChatVideoMessageBody::setThumbnailRemotePath(const std::string& url) {
  if (mCoreBody) videoCoreOf(mCoreBody)->setThumbnailRemotePath(QuaroChatStringUtil::toStdString(url));
}

std::string QuaroChatVideoMessageBody::thumbnailSecretKey() const {
  return mCoreBody ? QuaroChatStringUtil::stdToNSString(videoCoreOf(mCoreBody)->thumbnailSecretKey()) : std::string();
}

void QuaroChatVideoMessageBody::setThumbnailSecretKey(const std::string& secret) {
  if (mCoreBody) videoCoreOf(mCoreBody)->setThumbnailSecretKey(QuaroChatStringUtil::toStdString(secret));
}

QuaroChatSize QuaroChatVideoMessageBody::thumbnailSize() const {
  if (!mCoreBody) return {};
  return {videoCoreOf(mCoreBody)->size().width, videoCoreOf(mCoreBody)->size().height};
}

void QuaroChatVideoMessageBody::setThumbnailSize(QuaroChatSize size) {
  if (mCoreBody) videoCoreOf(mCoreBody)->setSize({size.width, size.height});
}

// The number is taken over as it is, here and in the setter, so the core's enum and the public one
// must keep the same values. Without a core the status reads Downloading.
QuaroChatDownloadStatus QuaroChatVideoMessageBody::thumbnailDownloadStatus() const {
  return mCoreBody ? static_cast<QuaroChatDownloadStatus>(videoCoreOf(mCoreBody)->thumbnailDownloadStatus())
                   : QuaroChatDownloadStatus::Downloading;
}

void QuaroChatVideoMessageBody::setThumbnailDownloadStatus(QuaroChatDownloadStatus status) {
  if (mCoreBody) {
    videoCoreOf(mCoreBody)->setThumbnailDownloadStatus(static_cast<tenvik::XQFileMessageBody::XQDownloadStatus>(status));
  }
}

void QuaroChatVideoMessageBody::setThumbnailFileSize(uint64_t size) {
  if (mCoreBody) videoCoreOf(mCoreBody)->setThumbnailFileLength(static_cast<long long>(size));
}

uint64_t QuaroChatVideoMessageBody::fileSizeAtPath(const std::string& path) {
  struct stat info;
  if (path.empty() || ::stat(path.c_str(), &info) != 0) return 0;
  return static_cast<uint64_t>(info.st_size);
}

}  // namespace quarochat

namespace quarochat {

std::shared_ptr<tenvik::XQVideoMessageBody> QuaroChatCoreAccess::coreBody(const QuaroChatVideoMessageBody& body) {
  return videoCoreShared(body.mCoreBody);
}


// Both handles change together, or the base class and this class would read different cores.
void QuaroChatCoreAccess::setCoreBody(QuaroChatVideoMessageBody& body, const std::shared_ptr<tenvik::XQVideoMessageBody>& coreBody) {
  body.setFileCoreHandle(std::static_pointer_cast<tenvik::XQFileMessageBody>(coreBody));
  body.mCoreBody = coreBody;
}

}  // namespace quarochat

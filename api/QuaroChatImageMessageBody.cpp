/*
 * Builds image message bodies and exposes the fields of the core body behind them. The factories
 * put a local path, given or made from raw bytes, into a new tenvik::XQImageMessageBody and attach
 * it with setCoreBody, or wrap a core body that already exists. The accessors then forward to
 * mCoreBody; without one, getters give defaults and most setters drop the value. The thumbnail's
 * local path is the exception, as mThumbnailLocalPathCache holds it too.
 */
#include "api/QuaroChatImageMessageBody.h"

#include "api/QuaroChatStringUtil.h"
#include "src/message/XQImageMessageBody.h"

namespace quaro {

std::shared_ptr<QuaroChatImageMessageBody> QuaroChatImageMessageBody::initWithLocalPath(
    const std::string& localPath, const std::string& displayName) {
  auto body = std::make_shared<QuaroChatImageMessageBody>();
  auto core = std::make_shared<tenvik::XQImageMessageBody>();
  core->setLocalPath(QuaroChatStringUtil::toStdString(localPath));
  // An empty name is not passed on, so whatever name the new core body starts with stays.
  if (!displayName.empty()) core->setDisplayName(displayName);
  // Attached last, so that setFileCoreBody receives a core body whose path and name are already in
  // place.
  body->setCoreBody(std::move(core));
  return body;
}

std::shared_ptr<QuaroChatImageMessageBody> QuaroChatImageMessageBody::initWithData(
    const std::string& data, const std::string& displayName) {
  // The bytes are stored first; the path that comes back is then handled like one given by the
  // caller.
  return initWithLocalPath(writeToDataBuffer(data, displayName), displayName);
}

std::shared_ptr<QuaroChatImageMessageBody> QuaroChatImageMessageBody::initWithDataAndThumbnailData(
    const std::string& data, const std::string& thumbnailData) {
  std::string path;
  // Without image bytes the path stays empty and no image file is written.
  if (!data.empty()) {
    path = QuaroChatStringUtil::cacheFilePath(false);
    writeFileAtomically(path, data);
  }
  auto body = initWithLocalPath(path, "");
  // The thumbnail path is made and recorded even without thumbnail bytes, when only the write is
  // skipped. A set path therefore does not prove that a file exists there.
  const std::string thumbnailPath = QuaroChatStringUtil::cacheFilePath(true);
  if (!thumbnailData.empty()) writeFileAtomically(thumbnailPath, thumbnailData);
  body->setThumbnailLocalPath(thumbnailPath);
  return body;
}

std::shared_ptr<QuaroChatImageMessageBody> QuaroChatImageMessageBody::initWithData(const std::string& data) {
  return initWithDataAndThumbnailData(data, "");
}

std::shared_ptr<QuaroChatImageMessageBody> QuaroChatImageMessageBody::initWithCoreBodyPtr(
    const std::shared_ptr<tenvik::XQImageMessageBody>& coreBody) {
  auto body = std::make_shared<QuaroChatImageMessageBody>();
  if (coreBody) {
    // This route does not go through setCoreBody, so mCoreBody is assigned separately. That must
    // happen before thumbnailLocalPath(), which would otherwise look only at the cache; the call
    // is made for its effect and its result is dropped.
    body->wrapCoreBody(coreBody);
    body->mCoreBody = coreBody;
    body->thumbnailLocalPath();
  }
  return body;
}

void QuaroChatImageMessageBody::setCoreBody(std::shared_ptr<tenvik::XQImageMessageBody> coreBody) {
  // The base class and this class each keep a pointer to the same core body, and both must be
  // updated together. The base is served first because the move on the next line leaves the
  // parameter null.
  setFileCoreBody(coreBody);
  mCoreBody = std::move(coreBody);
}

QuaroChatSize QuaroChatImageMessageBody::size() const {
  if (!mCoreBody) return {};
  return {mCoreBody->size().width, mCoreBody->size().height};
}

void QuaroChatImageMessageBody::setSize(QuaroChatSize size) {
  if (mCoreBody) mCoreBody->setSize({size.width, size.height});
}

// Limits the ratio on reading, leaving the stored value alone: 1.5 gives 1.0, 0 and -1 give 0.6,
// and 0.8 is returned as it is.
double QuaroChatImageMessageBody::compressionRatio() const {
  if (mCompressionRatio > 1) return 1.0;
  if (mCompressionRatio <= 0) return 0.6;
  return mCompressionRatio;
}

std::string QuaroChatImageMessageBody::thumbnailDisplayName() const {
  return mCoreBody ? QuaroChatStringUtil::stdToNSString(mCoreBody->thumbnailDisplayName()) : std::string();
}

void QuaroChatImageMessageBody::setThumbnailDisplayName(const std::string& name) {
  if (mCoreBody) mCoreBody->setThumbnailDisplayName(QuaroChatStringUtil::toStdString(name));
}

// With a core body, cachedPath is given the cached path, the core's path and a callback that
// writes a path to the core. Without one, the answer is the cached path, or empty when none was
// set.
std::string QuaroChatImageMessageBody::thumbnailLocalPath() {
  if (!mCoreBody) return mThumbnailLocalPathCache.value_or("");
  return cachedPath(mThumbnailLocalPathCache, mCoreBody->thumbnailLocalPath(),
                    [this](const std::string& path) { mCoreBody->setThumbnailLocalPath(path); });
}

void QuaroChatImageMessageBody::setThumbnailLocalPath(const std::string& path) {
  // A path equal to the cached one ends the call before the core is touched. An unset cache never
  // matches, so a first empty path is still passed on and cached.
  if (mThumbnailLocalPathCache && *mThumbnailLocalPathCache == path) return;
  if (mCoreBody) mCoreBody->setThumbnailLocalPath(QuaroChatStringUtil::toStdString(path));
  mThumbnailLocalPathCache = path;
}

std::string QuaroChatImageMessageBody::thumbnailRemotePath() const {
  return mCoreBody ? QuaroChatStringUtil::stdToNSString(mCoreBody->thumbnailRemotePath()) : std::string();
}

void QuaroChatImageMessageBody::setThumbnailRemotePath(const std::string& url) {
  if (mCoreBody) mCoreBody->setThumbnailRemotePath(QuaroChatStringUtil::toStdString(url));
}

std::string QuaroChatImageMessageBody::thumbnailSecretKey() const {
  return mCoreBody ? QuaroChatStringUtil::stdToNSString(mCoreBody->thumbnailSecretKey()) : std::string();
}

void QuaroChatImageMessageBody::setThumbnailSecretKey(const std::string& secret) {
  if (mCoreBody) mCoreBody->setThumbnailSecretKey(QuaroChatStringUtil::toStdString(secret));
}

QuaroChatSize QuaroChatImageMessageBody::thumbnailSize() const {
  if (!mCoreBody) return {};
  return {mCoreBody->thumbnailSize().width, mCoreBody->thumbnailSize().height};
}

void QuaroChatImageMessageBody::setThumbnailSize(QuaroChatSize size) {
  if (mCoreBody) mCoreBody->setThumbnailSize({size.width, size.height});
}

int64_t QuaroChatImageMessageBody::thumbnailFileLength() const {
  return mCoreBody ? mCoreBody->thumbnailFileLength() : 0;
}

void QuaroChatImageMessageBody::setThumbnailFileLength(int64_t length) {
  if (mCoreBody) mCoreBody->setThumbnailFileLength(length);
}

// The cast carries the number over unchanged, so both enums must number their states alike, here
// and in the setter. A body without a core body reports the downloading state.
QuaroChatDownloadStatus QuaroChatImageMessageBody::thumbnailDownloadStatus() const {
  return mCoreBody ? static_cast<QuaroChatDownloadStatus>(mCoreBody->thumbnailDownloadStatus())
                   : QuaroChatDownloadStatusDownloading;
}

void QuaroChatImageMessageBody::setThumbnailDownloadStatus(QuaroChatDownloadStatus status) {
  if (mCoreBody) {
    mCoreBody->setThumbnailDownloadStatus(static_cast<tenvik::XQFileMessageBody::XQDownloadStatus>(status));
  }
}

}  // namespace quaro

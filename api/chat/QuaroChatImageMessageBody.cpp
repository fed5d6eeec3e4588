/*
 * Presents a core image message body through public types, adding picture size, compression ratio
 * and a thumbnail to what the file body offers. Two handles name the same core object: the file
 * part's, used for the main attachment, and this class's own typed one, used for image and
 * thumbnail values, so each way of creating or replacing the core sets both. Raw picture and
 * thumbnail data is written to buffer files first and then referred to by path. The thumbnail path
 * uses the file body's cachedPath and storePath, with a cache of its own.
 */
#include "quarochat/QuaroChatImageMessageBody.h"

#include "api/client/QuaroChatCoreAccess.h"
#include "api/utils/QuaroChatStringUtil.h"
#include "src/message/XQImageMessageBody.h"

namespace quarochat {

// The library helpers this file uses.
using quaro::QuaroChatStringUtil;

namespace {

// The core body this class stores, back from its type-erased form.
tenvik::XQImageMessageBody* imageCoreOf(const std::shared_ptr<void>& core) {
  // This class's mCoreBody holds the image type itself, while the file part's handle holds the
  // same object converted to the file type. The two erased pointers must not be swapped.
  return static_cast<tenvik::XQImageMessageBody*>(core.get());
}
std::shared_ptr<tenvik::XQImageMessageBody> imageCoreShared(const std::shared_ptr<void>& core) {
  return std::static_pointer_cast<tenvik::XQImageMessageBody>(core);
}

}  // namespace

std::shared_ptr<QuaroChatImageMessageBody> QuaroChatImageMessageBody::initWithLocalPath(
    const std::string& localPath, const std::string& displayName) {
  auto body = std::make_shared<QuaroChatImageMessageBody>();
  auto core = std::make_shared<tenvik::XQImageMessageBody>();
  // Sets the path on the core directly and leaves the cache empty, so the first localPath() call
  // reads it from the core and adapts it if needed.
  core->setLocalPath(QuaroChatStringUtil::toStdString(localPath));
  // An empty name is not passed on, so the core body keeps whatever name it has by itself.
  if (!displayName.empty()) core->setDisplayName(displayName);
  // Converted to the file type before it is erased, as the file part casts it back to exactly
  // that. It has to come before the next line, which moves core away.
  body->setFileCoreHandle(std::static_pointer_cast<tenvik::XQFileMessageBody>(core));
  body->mCoreBody = std::move(core);
  return body;
}

std::shared_ptr<QuaroChatImageMessageBody> QuaroChatImageMessageBody::initWithData(
    const std::string& data, const std::string& displayName) {
  return initWithLocalPath(writeToDataBuffer(data, displayName), displayName);
}

std::shared_ptr<QuaroChatImageMessageBody> QuaroChatImageMessageBody::initWithDataAndThumbnailData(
    const std::string& data, const std::string& thumbnailData) {
  std::string path;
  // Without data no file is written and the path stays empty, but the body is still created.
  if (!data.empty()) {
    path = QuaroChatStringUtil::cacheFilePath(false);
    writeFileAtomically(path, data);
  }
  auto body = initWithLocalPath(path, "");
  // The path is set on the body even when thumbnailData is empty, so having a thumbnail path does
  // not prove that a thumbnail file exists.
  const std::string thumbnailPath = QuaroChatStringUtil::cacheFilePath(true);
  if (!thumbnailData.empty()) writeFileAtomically(thumbnailPath, thumbnailData);
  body->setThumbnailLocalPath(thumbnailPath);
  return body;
}

std::shared_ptr<QuaroChatImageMessageBody> QuaroChatImageMessageBody::initWithData(const std::string& data) {
  return initWithDataAndThumbnailData(data, "");
}

std::shared_ptr<QuaroChatImageMessageBody> QuaroChatCoreAccess::initWithCoreBodyPtr(
    const std::shared_ptr<tenvik::XQImageMessageBody>& coreBody) {
  auto body = std::make_shared<QuaroChatImageMessageBody>();
  // A null core gives a body with neither handle set, whose getters return their defaults.
  if (coreBody) {
    body->wrapCoreBody(std::static_pointer_cast<tenvik::XQFileMessageBody>(coreBody));
    // Must stand between the two calls: wrapCoreBody sets only the file part, and
    // thumbnailLocalPath below reads this handle.
    body->mCoreBody = coreBody;
    // Called for its effect, as wrapCoreBody does for the main path: it caches the thumbnail path
    // and writes an adapted one back to the core.
    body->thumbnailLocalPath();
  }
  return body;
}

QuaroChatSize QuaroChatImageMessageBody::size() const {
  if (!mCoreBody) return {};
  return {imageCoreOf(mCoreBody)->size().width, imageCoreOf(mCoreBody)->size().height};
}

void QuaroChatImageMessageBody::setSize(QuaroChatSize size) {
  if (mCoreBody) imageCoreOf(mCoreBody)->setSize({size.width, size.height});
}

// Brings the stored ratio into the range above 0 up to 1 on reading and leaves the field as it is:
// 1.5 gives 1.0, 0 and -2 give the default 0.6, and 0.3 stays 0.3. The send step compresses with
// this result.
double QuaroChatImageMessageBody::compressionRatio() const {
  if (mCompressionRatio > 1) return 1.0;
  if (mCompressionRatio <= 0) return 0.6;
  return mCompressionRatio;
}

std::string QuaroChatImageMessageBody::thumbnailDisplayName() const {
  return mCoreBody ? QuaroChatStringUtil::stdToNSString(imageCoreOf(mCoreBody)->thumbnailDisplayName()) : std::string();
}

void QuaroChatImageMessageBody::setThumbnailDisplayName(const std::string& name) {
  if (mCoreBody) imageCoreOf(mCoreBody)->setThumbnailDisplayName(QuaroChatStringUtil::toStdString(name));
}

std::string QuaroChatImageMessageBody::thumbnailLocalPath() {
  auto* core = imageCoreOf(mCoreBody);
  // Without a core body a thumbnail path set earlier still comes back, from the cache.
  if (!core) return cachedPath(mThumbnailLocalPathCache, nullptr, nullptr);
  return cachedPath(mThumbnailLocalPathCache, [core] { return core->thumbnailLocalPath(); },
                    [core](const std::string& stored) { core->setThumbnailLocalPath(stored); });
}

void QuaroChatImageMessageBody::setThumbnailLocalPath(const std::string& path) {
  auto* core = imageCoreOf(mCoreBody);
  if (!core) return storePath(mThumbnailLocalPathCache, path, nullptr);
  // Uses the same lock as the main path, so the write callback must not touch either path of this
  // body.
  storePath(mThumbnailLocalPathCache, path, [core](const std::string& stored) { core->setThumbnailLocalPath(stored); });
}

std::string QuaroChatImageMessageBody::thumbnailRemotePath() const {
  return mCoreBody ? QuaroChatStringUtil::stdToNSString(imageCoreOf(mCoreBody)->thumbnailRemotePath()) : std::string();
}

void QuaroChatImageMessageBody::setThumbnailRemotePath(const std::string& url) {
  if (mCoreBody) imageCoreOf(mCoreBody)->setThumbnailRemotePath(QuaroChatStringUtil::toStdString(url));
}

std::string QuaroChatImageMessageBody::thumbnailSecretKey() const {
  return mCoreBody ? QuaroChatStringUtil::stdToNSString(imageCoreOf(mCoreBody)->thumbnailSecretKey()) : std::string();
}

void QuaroChatImageMessageBody::setThumbnailSecretKey(const std::string& secret) {
  if (mCoreBody) imageCoreOf(mCoreBody)->setThumbnailSecretKey(QuaroChatStringUtil::toStdString(secret));
}

QuaroChatSize QuaroChatImageMessageBody::thumbnailSize() const {
  if (!mCoreBody) return {};
  return {imageCoreOf(mCoreBody)->thumbnailSize().width, imageCoreOf(mCoreBody)->thumbnailSize().height};
}

void QuaroChatImageMessageBody::setThumbnailSize(QuaroChatSize size) {
  if (mCoreBody) imageCoreOf(mCoreBody)->setThumbnailSize({size.width, size.height});
}

int64_t QuaroChatImageMessageBody::thumbnailFileLength() const {
  return mCoreBody ? imageCoreOf(mCoreBody)->thumbnailFileLength() : 0;
}

void QuaroChatImageMessageBody::setThumbnailFileLength(int64_t length) {
  if (mCoreBody) imageCoreOf(mCoreBody)->setThumbnailFileLength(length);
}

QuaroChatDownloadStatus QuaroChatImageMessageBody::thumbnailDownloadStatus() const {
  // As with the attachment's status, the number is carried over as it is, so both enums must
  // agree. Without a core body the answer is Downloading.
  return mCoreBody ? static_cast<QuaroChatDownloadStatus>(imageCoreOf(mCoreBody)->thumbnailDownloadStatus())
                   : QuaroChatDownloadStatus::Downloading;
}

void QuaroChatImageMessageBody::setThumbnailDownloadStatus(QuaroChatDownloadStatus status) {
  if (mCoreBody) {
    // Thumbnails have no status type of their own in the core: the cast goes to the file body's
    // enum.
    imageCoreOf(mCoreBody)->setThumbnailDownloadStatus(static_cast<tenvik::XQFileMessageBody::XQDownloadStatus>(status));
  }
}

}  // namespace quarochat

namespace quarochat {

std::shared_ptr<tenvik::XQImageMessageBody> QuaroChatCoreAccess::coreBody(const QuaroChatImageMessageBody& body) {
  return imageCoreShared(body.mCoreBody);
}


void QuaroChatCoreAccess::setCoreBody(QuaroChatImageMessageBody& body, const std::shared_ptr<tenvik::XQImageMessageBody>& coreBody) {
  // Both handles change together, or attachment values and thumbnail values would come from
  // different objects. A null core clears both.
  body.setFileCoreHandle(std::static_pointer_cast<tenvik::XQFileMessageBody>(coreBody));
  body.mCoreBody = coreBody;
}

}  // namespace quarochat

/*
 * Turns a dictionary into a message body. bodyWithDictionary reads the messageBodyType number and
 * either builds the body itself (text, location, file, command) or hands the same dictionary to
 * the image, video or voice builder. Those builders create the body from its local path and file
 * name and then fill in the rest through setters, one key at a time. An empty dictionary or a type
 * outside the public range gives null.
 */
#include "quarochat/QuaroChatMessageUtil.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "api/utils/QuaroChatDictionaryUtil.h"
#include "quarochat/QuaroChatCmdMessageBody.h"
#include "quarochat/QuaroChatFileMessageBody.h"
#include "quarochat/QuaroChatLocationMessageBody.h"
#include "quarochat/QuaroChatTextMessageBody.h"

namespace quarochat {

namespace {

using Util = quaro::QuaroChatDictionaryUtil;

std::string text(const QuaroChatDictionary& dictionary, const char* key) {
  return Util::safeStringValueForKey(dictionary, key);
}

// The size dictionary under |key| with its |widthKey| and |heightKey|; 0 by 0 when absent or
// not a dictionary.
QuaroChatSize sizeOf(const QuaroChatDictionary& dictionary, const char* key, const char* widthKey,
                     const char* heightKey) {
  const QuaroChatValue* nested = Util::safeObjectForKey(dictionary, key);
  // A missing key and a value of another kind, such as the string 640x480, both end in the zero
  // size; only a nested dictionary with the two keys is read.
  if (nested == nullptr || !nested->isDictionary()) return {};
  return {Util::safeDoubleValueForKey(nested->dictionaryValue(), widthKey),
          Util::safeDoubleValueForKey(nested->dictionaryValue(), heightKey)};
}

// The download status under |key|, read as an integer (video attachments: as a 32-bit one). The
// status type is 32 bits wide: a value beyond them is held at its edge, never wrapped into a known
// status.
QuaroChatDownloadStatus status(const QuaroChatDictionary& dictionary, const char* key, bool as32Bits = false) {
  // Where long has 64 bits, 4294967297 is held at 2147483647; a plain cast to 32 bits would turn
  // it into 1. The clamp limits the width only, so the result need not be a named status.
  const long value = as32Bits ? Util::safeIntValueForKey(dictionary, key) : Util::safeIntegerValueForKey(dictionary, key);
  return static_cast<QuaroChatDownloadStatus>(
      static_cast<int32_t>(std::clamp<long>(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max())));
}

}  // namespace

std::shared_ptr<QuaroChatMessageBody> QuaroChatMessageUtil::bodyWithDictionary(
    const QuaroChatDictionary& dictionary) {
  if (dictionary.empty()) return nullptr;
  // The whole value selects the body: a number outside the public types (also one that would wrap into
  // them when narrowed to the enum's width) makes no body.
  const long selector = Util::safeIntegerValueForKey(dictionary, "messageBodyType");
  // The bounds rest on Text being the lowest and Cmd the highest body type; a type numbered
  // outside them would be turned away here even if the switch had a case for it.
  if (selector < static_cast<long>(QuaroChatMessageBodyType::Text) ||
      selector > static_cast<long>(QuaroChatMessageBodyType::Cmd))
    return nullptr;
  switch (static_cast<QuaroChatMessageBodyType>(selector)) {
    case QuaroChatMessageBodyType::Text:
      return QuaroChatTextMessageBody::initWithText(text(dictionary, "text"));
    case QuaroChatMessageBodyType::Image:
      return createImageBody(dictionary);
    case QuaroChatMessageBodyType::Video:
      return createVideoBody(dictionary);
    case QuaroChatMessageBodyType::Location:
      return QuaroChatLocationMessageBody::initWithLatitude(
          Util::safeDoubleValueForKey(dictionary, "latitude"), Util::safeDoubleValueForKey(dictionary, "longitude"),
          text(dictionary, "address"), text(dictionary, "buildingName"));
    case QuaroChatMessageBodyType::Voice:
      return createVoiceBody(dictionary);
    case QuaroChatMessageBodyType::File: {
      auto body = QuaroChatFileMessageBody::initWithLocalPath(text(dictionary, "localPath"),
                                                              text(dictionary, "filename"));
      body->setRemotePath(text(dictionary, "url"));
      body->setSecretKey(text(dictionary, "secret"));
      // For a file body the length is fetched as text and parsed from that, whereas the image,
      // video and voice builders read the same key straight as a number.
      body->setFileLength(Util::longLongFromText(text(dictionary, "length")));
      return body;
    }
    case QuaroChatMessageBodyType::Cmd:
      return QuaroChatCmdMessageBody::initWithAction(text(dictionary, "action"));
    default:
      return nullptr;
  }
}

std::shared_ptr<QuaroChatImageMessageBody> QuaroChatMessageUtil::createImageBody(
    const QuaroChatDictionary& dictionary) {
  // bodyWithDictionary has already turned away an empty dictionary; the check here gives a direct
  // call the same null answer.
  if (dictionary.empty()) return nullptr;
  auto body = QuaroChatImageMessageBody::initWithLocalPath(text(dictionary, "localPath"), text(dictionary, "filename"));
  body->setFileLength(Util::safeLongLongValueForKey(dictionary, "length"));
  body->setRemotePath(text(dictionary, "url"));
  body->setDownloadStatus(status(dictionary, "attachmentDownloadStatus"));
  body->setSize(sizeOf(dictionary, "size", "width", "height"));
  body->setSecretKey(text(dictionary, "secret"));
  body->setThumbnailDisplayName(text(dictionary, "thumbFilename"));
  body->setThumbnailLocalPath(text(dictionary, "thumbLocalPath"));
  body->setThumbnailRemotePath(text(dictionary, "thumbUrl"));
  body->setThumbnailFileLength(Util::safeLongLongValueForKey(dictionary, "thumbFileLength"));
  body->setThumbnailDownloadStatus(status(dictionary, "thumbnailDownloadStatus"));
  body->setThumbnailSecretKey(text(dictionary, "thumbSecret"));
  // The inner keys differ from those of size: thumbSize holds thumbWidth and thumbHeight, so a
  // width or height inside it is not read.
  body->setThumbnailSize(sizeOf(dictionary, "thumbSize", "thumbWidth", "thumbHeight"));
  return body;
}

std::shared_ptr<QuaroChatVideoMessageBody> QuaroChatMessageUtil::createVideoBody(
    const QuaroChatDictionary& dictionary) {
  if (dictionary.empty()) return nullptr;
  auto body = QuaroChatVideoMessageBody::initWithLocalPath(text(dictionary, "localPath"), text(dictionary, "filename"));
  body->setSecretKey(text(dictionary, "secret"));
  body->setRemotePath(text(dictionary, "url"));
  body->setFileLength(Util::safeLongLongValueForKey(dictionary, "length"));
  body->setDuration(Util::safeIntValueForKey(dictionary, "duration"));
  // The flag makes this a 32-bit read, unlike the image and voice builders and unlike the
  // thumbnail status below.
  body->setDownloadStatus(status(dictionary, "attachmentDownloadStatus", true));
  // The keys size, width and height, which give an image body its own size, give a video body the
  // size of its thumbnail; thumbSize is not read for video.
  body->setThumbnailSize(sizeOf(dictionary, "size", "width", "height"));
  body->setThumbnailLocalPath(text(dictionary, "thumbLocalPath"));
  body->setThumbnailRemotePath(text(dictionary, "thumbUrl"));
  body->setThumbnailSecretKey(text(dictionary, "thumbSecret"));
  body->setThumbnailDownloadStatus(status(dictionary, "thumbnailDownloadStatus"));
  return body;
}

std::shared_ptr<QuaroChatVoiceMessageBody> QuaroChatMessageUtil::createVoiceBody(
    const QuaroChatDictionary& dictionary) {
  if (dictionary.empty()) return nullptr;
  auto body = QuaroChatVoiceMessageBody::initWithLocalPath(text(dictionary, "localPath"), text(dictionary, "filename"));
  body->setRemotePath(text(dictionary, "url"));
  body->setDuration(Util::safeIntValueForKey(dictionary, "duration"));
  body->setFileLength(Util::safeLongLongValueForKey(dictionary, "length"));
  body->setDownloadStatus(status(dictionary, "attachmentDownloadStatus"));
  body->setSecretKey(text(dictionary, "secret"));
  return body;
}

}  // namespace quarochat

/*
 * Carries out chat operations by translating between public messages and the core chat, reaction
 * and database objects. Sends and downloads meet in handleMessage: it tracks the operation, queues
 * it, checks the login, attaches a callback to the core message and only then starts the core
 * call. A PendingMessage ties the operation to its completion, so a core callback, a refusal or
 * close() can each try to end it and only the first succeeds. The other operations run on the core
 * directly or in the background and turn core errors into public ones. Closing ends open
 * operations before it detaches the core listener.
 */
#include "api/chat/QuaroChatManager.h"

#include <atomic>
#include <filesystem>
#include <system_error>

#include "api/client/QuaroChatCoreAccess.h"
#include "api/platform/QuaroChatGlobalQueue.h"
#include "api/platform/QuaroChatImageUtil.h"
#include "api/utils/QuaroChatCoreError.h"
#include "api/utils/QuaroChatStringUtil.h"
#include "foundation/XQError.h"
#include "foundation/XQPathUtil.h"
#include "src/chat/XQChatManager.h"
#include "src/client/XQChatClient.h"
#include "src/message/XQCallback.h"
#include "src/message/XQMessage.h"
#include "src/options/XQChatConfigs.h"
#include "src/reaction/XQReactionManager.h"
#include "src/store/XQDatabase.h"

namespace quaro {

namespace qc = quarochat;
using qc::IQuaroChatManager;
using qc::QuaroChatCoreAccess;
using qc::QuaroChatError;
using qc::QuaroChatErrorCode;

namespace {

QuaroChatError chatSendInvalidMessage() { return QuaroChatError(QuaroChatErrorCode::MessageInvalid, "Invalid message"); }
QuaroChatError chatSendNotLogin() { return QuaroChatError(QuaroChatErrorCode::UserNotLogin, "Not login"); }

// A name that stays one folder level when joined into a path: not empty, not "." or "..", no
// slash and no NUL. User names and conversation ids reach the file system only as such names.
bool chatIsPlainPathName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// |path| with every link and "." or ".." resolved as far as it exists; empty when it cannot be.
std::filesystem::path chatCanonicalPath(const std::string& path) {
  std::error_code error;
  // The error_code overload reports a failure as a value instead of throwing. "Weakly" matters
  // because the last parts of the path need not exist yet.
  auto canonical = std::filesystem::weakly_canonical(std::filesystem::path(path), error);
  return error ? std::filesystem::path() : canonical;
}

// Whether |path| lies inside |folder| once both are canonical: a prefix test on whole path
// components, so "/work/chatbuffer2/x" is not inside "/work/chatbuffer".
bool chatLiesInside(const std::string& path, const std::string& folder) {
  const auto canonicalPath = chatCanonicalPath(path);
  const auto canonicalFolder = chatCanonicalPath(folder);
  // A path that cannot be resolved counts as outside, so its file stays where it is.
  if (canonicalPath.empty() || canonicalFolder.empty()) return false;
  auto inner = canonicalPath.begin();
  for (const auto& part : canonicalFolder) {
    if (part.empty()) continue;  // the trailing slash of a folder
    if (inner == canonicalPath.end() || *inner != part) return false;
    ++inner;
  }
  // Something must be left after the folder's own parts: "/work/buf/x" in "/work/buf" stops at "x"
  // and is inside, while "/work/buf" itself has nothing left and is not.
  return inner != canonicalPath.end();
}

bool chatFileExists(const std::string& path) {
  std::error_code error;
  // Only regular files count, so a folder of that name gives false. Errors while looking also give
  // false.
  return !path.empty() && std::filesystem::is_regular_file(path, error);
}

int64_t chatFileSize(const std::string& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  // An unreadable or missing file counts as 0 bytes, so callers check for existence first where a
  // wrong 0 would matter.
  return error ? 0 : static_cast<int64_t>(size);
}

// Moves |from| to |to| (copying across file systems); false when nothing was moved.
bool chatMoveFile(const std::string& from, const std::string& to) {
  std::error_code error;
  // Tried first because it needs no copy, but it fails when the two paths lie on different file
  // systems.
  std::filesystem::rename(from, to, error);
  if (!error) return true;
  if (!tenvik::XQPathUtil::copyFile(from, to)) return false;
  // The copy is already complete here, so a source that cannot be deleted does not turn the move
  // into a failure.
  std::filesystem::remove(from, error);
  return true;
}

// Whether an outcome reported on a message is that of the download of a part now in |status|:
// a success once the part is there, a failure unless the part is still on its way or there.
bool chatOutcomeBelongs(qc::QuaroChatDownloadStatus status, bool success) {
  if (success) return status == qc::QuaroChatDownloadStatus::Succeeded;
  // A failure seen while the part is Downloading or Succeeded is taken to be about something else,
  // such as the thumbnail when the attachment is what was asked for.
  return status != qc::QuaroChatDownloadStatus::Downloading && status != qc::QuaroChatDownloadStatus::Succeeded;
}

// The target of a buffer file |path| in |folder|: the folder joined with its last component.
std::string chatTargetIn(const std::string& folder, const std::string& path) {
  // Keeps the file's name: "/work/buf/17.png" with the folder "/work/appdata/amy/g1" gives
  // "/work/appdata/amy/g1/17.png".
  return folder + "/" + std::filesystem::path(path).filename().string();
}

}  // namespace

// One open send or download. The manager's pending set, the queued work and the core callbacks
// share it, and the done flag decides which of them gets to end it.
struct QuaroChatManager::PendingMessage {
  using Result = qc::QuaroChatResult<MessagePtr>;

  // The message while its operation is open; null once it ended.
  MessagePtr current() {
    std::lock_guard<std::mutex> guard(lock);
    return done ? nullptr : message;
  }
  // Ends the operation once: |make| turns the message into the result that the completion gets
  // on the main queue. Afterwards nothing here holds the message or the completion, so the core
  // message's callback no longer keeps the message alive.
  void finish(const std::function<Result(const MessagePtr&)>& make) {
    MessagePtr ended;
    MessageCompletion call;
    {
      std::lock_guard<std::mutex> guard(lock);
      // A second finish ends here, which lets close(), a refusal and a late core callback race
      // without calling the completion twice.
      if (done) return;
      done = true;
      // Message and completion are moved out under the lock but used after it, so |make| and the
      // completion may call current() without a deadlock.
      ended = std::move(message);
      call = std::move(completion);
    }
    // |make| runs at once on the calling thread, and only its result travels to the main queue.
    completeOnMain(std::move(call), make(ended));
  }
  void finish(const QuaroChatError& error) {
    finish([&](const MessagePtr&) -> Result { return error; });
  }

  // Guards the three fields below. track fills them before the object is shared.
  std::mutex lock;
  MessagePtr message;
  MessageCompletion completion;
  bool done = false;
};

QuaroChatManager::QuaroChatManager(WithCore withCore, std::function<std::string()> currentUsername)
    : QuaroChatBaseManager("chat manager", std::move(withCore), std::move(currentUsername)),
      mChatListener(std::make_unique<xqsdk::QuaroChatManagerListener>()) {
  for (auto& lane : mSendLanes) {
    lane = std::make_unique<QuaroChatDispatchQueue>("send lane", QuaroChatGlobalQueue::async);
  }
  // weak_from_this() is called when the listener asks, not here: during construction no shared_ptr
  // owns the manager yet and the result would be empty.
  mChatListener->setConversationManager([this] { return std::weak_ptr<qc::IQuaroChatManager>(weak_from_this()); });
  mChatListener->setCurrentUsername([this] { return this->currentUsername(); });
  withOpenCore([this](tenvik::XQChatClient& core) {
    // The core gets a bare pointer to the listener, so removeChatListener has to run before
    // mChatListener is destroyed.
    if (auto* chat = core.getChatManager()) chat->addListener(mChatListener.get());
    if (auto* reactions = core.getReactionManager()) reactions->addListener(mChatListener.get());
  });
}

QuaroChatManager::~QuaroChatManager() {
  close();
  // Core callbacks still on their way find the manager gone and do nothing.
  mHandle.disable();
}

void QuaroChatManager::close() {
  // Makes a second call harmless, which the destructor needs after an explicit close().
  if (isClosed()) return;
  std::set<std::shared_ptr<PendingMessage>> pending;
  {
    std::lock_guard<std::mutex> lock(mPendingLock);
    // Empties the set under the lock and ends the operations outside it, so mPendingLock is not
    // held while results are built and handed on.
    pending.swap(mPending);
  }
  // Callers still waiting get the shut-down error instead of no answer. Core callbacks that arrive
  // later find these operations done.
  for (const auto& one : pending) one->finish(shutDownError());
  // Must come before the base class closes, since it reaches the core through withOpenCore.
  removeChatListener();
  QuaroChatBaseManager::close();
}

void QuaroChatManager::removeChatListener() {
  withOpenCore([this](tenvik::XQChatClient& core) {
    if (auto* chat = core.getChatManager()) chat->removeListener(mChatListener.get());
    if (auto* reactions = core.getReactionManager()) reactions->removeListener(mChatListener.get());
  });
}

// Lets 1 and 2 through and turns the rest into 0: 2 stays 2, while 3 and -1 become 0.
int32_t QuaroChatManager::typeForCore(int32_t type) { return type == 1 || type == 2 ? type : 0; }

// ---- Delegates ----

void QuaroChatManager::addDelegate(const std::weak_ptr<qc::QuaroChatManagerDelegate>& delegate,
                                   qc::QuaroChatExecutor executor) {
  // A delegate that has already expired is ignored. The locked pointer keeps a live one from
  // vanishing during the call.
  if (auto live = delegate.lock()) mChatListener->addDelegate(live, delegateQueue(std::move(executor)));
}

void QuaroChatManager::removeDelegate(const qc::QuaroChatManagerDelegate* delegate) {
  if (delegate != nullptr) mChatListener->removeDelegate(delegate);
}

// ---- Sending and attachments ----

std::shared_ptr<QuaroChatManager::PendingMessage> QuaroChatManager::track(MessagePtr message,
                                                                         MessageCompletion completion) {
  // Filled completely before it enters the set, because close() may take it from there on another
  // thread at once.
  auto pending = std::make_shared<PendingMessage>();
  pending->message = std::move(message);
  pending->completion = std::move(completion);
  std::lock_guard<std::mutex> lock(mPendingLock);
  mPending.insert(pending);
  return pending;
}

void QuaroChatManager::untrack(const std::shared_ptr<PendingMessage>& pending) {
  std::lock_guard<std::mutex> lock(mPendingLock);
  // Erasing an entry that is no longer there does nothing, so this may follow a close() that has
  // already emptied the set.
  mPending.erase(pending);
}

qc::QuaroChatResult<std::shared_ptr<tenvik::XQMessage>> QuaroChatManager::getCorePtrWithMessage(
    const MessagePtr& message) {
  auto core = message ? QuaroChatCoreAccess::getCoreMessage(*message) : nullptr;
  if (!core) return QuaroChatError(QuaroChatErrorCode::MessageInvalid, "Message invalid");
  return core;
}

// Finds and creates the folder for a conversation's attachments. With work path "/work", user
// "amy" and conversation "g1" it is "/work/appdata/amy/g1". No result means that files stay where
// they are.
std::optional<std::string> QuaroChatManager::getMessageAttachmentPath(const std::string& conversationId) {
  const std::string user = currentUsername();
  // Both names become folder levels, so an id such as ".." or "a/b" would lead somewhere else. A
  // user name that is empty, as with no user, stops here too.
  if (!chatIsPlainPathName(conversationId) || !chatIsPlainPathName(user)) return std::nullopt;
  // The work folder of this manager's own client: several clients may live in one process.
  const std::string workPath = onCore<std::string>(
      [](tenvik::XQChatClient& core) {
        const auto options = core.getChatConfigs();
        return options ? options->workPath : std::string();
      },
      std::string());
  if (workPath.empty()) return std::nullopt;
  const std::string folder = workPath + "/appdata/" + user + "/" + conversationId;
  if (!tenvik::XQPathUtil::makeDirectory(folder)) return std::nullopt;
  return folder;
}

// Prepares an outgoing message: marks it read and sent, then moves buffered files to the
// conversation's folder and updates paths, sizes and lengths. It works on the body object the
// caller holds, so the caller sees these changes.
void QuaroChatManager::checkMessageBeforeSend(const MessagePtr& message) {
  if (!message || !QuaroChatCoreAccess::getCoreMessage(*message)) return;
  message->setIsRead(true);
  message->setDirection(qc::QuaroChatMessageDirection::Send);
  auto file = std::dynamic_pointer_cast<qc::QuaroChatFileMessageBody>(message->body());
  if (!file) return;  // text, location, command and custom bodies carry no file
  // Without a folder the moves are skipped, but the statuses and the file length are still set and
  // the send goes on.
  const std::optional<std::string> folder = getMessageAttachmentPath(message->conversationId());
  const std::string buffer = QuaroChatStringUtil::dataBufferPath();
  // The sender already has the file, so the attachment counts as downloaded from the start.
  file->setDownloadStatus(qc::QuaroChatDownloadStatus::Succeeded);
  const std::string localPath = file->localPath();
  if (!localPath.empty()) {
    // Measured only when the file is there; otherwise a length the caller set would be overwritten
    // with 0.
    if (chatFileExists(localPath)) file->setFileLength(chatFileSize(localPath));
    const std::string target = folder ? chatTargetIn(*folder, localPath) : std::string();
    // Only files in the buffer folder are moved, so a file the caller named elsewhere is never
    // taken away. An existing target is not overwritten, and the body then keeps its old path.
    if (folder && chatLiesInside(localPath, buffer) && target != localPath && !chatFileExists(target)) {
      auto image = std::dynamic_pointer_cast<qc::QuaroChatImageMessageBody>(file);
      qc::QuaroChatSize newSize;
      // Compression writes its result to the target itself, so on success the buffer file is no
      // longer needed and is removed instead of moved.
      if (image && QuaroChatImageUtil::compressWithLocalPath(localPath, target, image->compressionRatio(), &newSize)) {
        std::error_code error;
        std::filesystem::remove(localPath, error);
        image->setLocalPath(target);
        image->setSize(newSize);
        // Measured again because the compressed file differs in length from the one measured
        // before.
        if (chatFileExists(target)) image->setFileLength(chatFileSize(target));
      } else {
        if (image) {
          // Without compression the picture size comes from decoding the file. This has to happen
          // before the move, while localPath still names it.
          if (auto decoded = QuaroChatImageUtil::imageWithContentsOfFile(localPath)) {
            image->setSize({static_cast<double>(decoded->width), static_cast<double>(decoded->height)});
          }
        }
        // The body gets the new path only once the file is there; after a failed move it goes on
        // naming the old one.
        if (chatMoveFile(localPath, target)) file->setLocalPath(target);
      }
    }
  }
  // Thumbnails of images and videos move the same way, uncompressed.
  const auto moveThumbnail = [&](const std::string& thumbnail, const std::function<void(const std::string&)>& set) {
    if (!folder || thumbnail.empty() || !chatLiesInside(thumbnail, buffer)) return;
    const std::string target = chatTargetIn(*folder, thumbnail);
    // As for the attachment, an existing target is left alone and the body keeps its buffer path.
    if (target == thumbnail || chatFileExists(target)) return;
    if (chatMoveFile(thumbnail, target)) set(target);
  };
  // Only images and videos have a thumbnail here. Other file bodies, such as voice, are finished
  // at this point.
  if (auto image = std::dynamic_pointer_cast<qc::QuaroChatImageMessageBody>(file)) {
    image->setThumbnailDownloadStatus(qc::QuaroChatDownloadStatus::Succeeded);
    moveThumbnail(image->thumbnailLocalPath(), [&](const std::string& path) { image->setThumbnailLocalPath(path); });
  } else if (auto video = std::dynamic_pointer_cast<qc::QuaroChatVideoMessageBody>(file)) {
    video->setThumbnailDownloadStatus(qc::QuaroChatDownloadStatus::Succeeded);
    moveThumbnail(video->thumbnailLocalPath(), [&](const std::string& path) { video->setThumbnailLocalPath(path); });
  }
}

QuaroChatDispatchQueue& QuaroChatManager::sendLaneOf(const std::string& conversationId) {
  // An id maps to the same lane each time, which keeps its sends in order. Two conversations may
  // share a lane: with 4 lanes, hashes 5 and 9 both give lane 1, so one can wait for the other.
  return *mSendLanes[std::hash<std::string>()(conversationId) % kSendLanes];
}

// Common path of sends and downloads. |handler| makes the actual core call, and |belongs| tells
// whether an outcome reported on the message is this operation's. An empty |belongs| accepts every
// outcome.
void QuaroChatManager::handleMessage(const MessagePtr& message, bool isSend, MessageHandler handler,
                                     ProgressCallback progress, MessageCompletion completion, OutcomeFilter belongs) {
  const bool hasCore = message && QuaroChatCoreAccess::getCoreMessage(*message);
  // Set on the caller's thread before anything is queued, so the message already shows Delivering
  // when the call returns.
  if (isSend && hasCore) message->setStatus(qc::QuaroChatMessageStatus::Delivering);
  // Must be read before the next line moves the completion away, after which the test would no
  // longer mean anything.
  const bool wantsOutcome = static_cast<bool>(completion);
  // Tracked before the work is queued, so close() can answer an operation whose work has not
  // started yet.
  auto pending = track(message, std::move(completion));
  // The strong self keeps the manager alive until the work has run. The callbacks built inside
  // hold it only weakly.
  auto work = [self = shared_from_this(), message, isSend, handler = std::move(handler), progress = std::move(progress),
               pending, wantsOutcome, belongs = std::move(belongs)]() mutable {
    const auto refuse = [&](QuaroChatError error) {
      // A message the core never saw must not stay "delivering".
      if (isSend && message && QuaroChatCoreAccess::getCoreMessage(*message)) {
        message->setStatus(qc::QuaroChatMessageStatus::Failed);
      }
      self->untrack(pending);
      // Does nothing if close() has already ended the operation, so the completion still gets one
      // answer.
      pending->finish(std::move(error));
    };
    if (!message) return refuse(chatSendInvalidMessage());
    // True means that the core was reached, even when the operation was refused inside. False is
    // left for a closed client, which is handled after the call.
    const bool reached = self->onCore<bool>(
        [&](tenvik::XQChatClient& core) {
          auto* chat = core.getChatManager();
          if (!self->isLoggedIn(core) || chat == nullptr) {
            refuse(chatSendNotLogin());
            return true;
          }
          // Runs before the core message is handed over, so the core sees the final path, size and
          // length.
          if (isSend) self->checkMessageBeforeSend(message);
          auto coreMessage = getCorePtrWithMessage(message);
          if (!coreMessage) {
            refuse(coreMessage.error());
            return true;
          }
          if (wantsOutcome || progress) {
            std::weak_ptr<QuaroChatManager> weakSelf = self;
            // Held weakly because the callback is stored in the core message itself: a strong
            // pointer would be a cycle that keeps it alive for good.
            std::weak_ptr<tenvik::XQMessage> weakCore = coreMessage.value();
            // The callback stays with the core message: it reaches the public message only through
            // |pending|, which lets go of it when the operation ends.
            auto success = [weakSelf, weakCore, pending, wantsOutcome, belongs]() {
              auto open = pending->current();
              // Skips an outcome that is not this operation's and leaves the operation open for
              // the one that is. For an operation already ended there is nothing left to do.
              if (!open || (belongs && !belongs(open, true))) return wantsOutcome;
              // The manager may be gone by now. The completion is still called, and only the
              // bookkeeping is skipped.
              if (auto owner = weakSelf.lock()) owner->untrack(pending);
              pending->finish([&](const MessagePtr& ended) -> PendingMessage::Result {
                // If the core message is gone too, the public message is returned with its body
                // unchanged.
                auto core = weakCore.lock();
                if (core && core->isContentReplaced()) {
                  // The server changed the content: the body object shows what it holds now.
                  if (auto replaced = QuaroChatCoreAccess::initWithCoreMessage(core)) ended->setBody(replaced->body());
                }
                return ended;
              });
              return wantsOutcome;
            };
            auto failure = [weakSelf, pending, wantsOutcome, belongs](std::shared_ptr<tenvik::XQError> error) {
              auto open = pending->current();
              // The end of the login ends every operation it had open: that failure is this one's
              // whatever the file says (it comes only to the completion this operation set).
              const bool loginEnded = error && error->mErrorCode == tenvik::XQError::USER_NOT_LOGIN;
              if (!open || (belongs && !loginEnded && !belongs(open, false))) return wantsOutcome;
              if (auto owner = weakSelf.lock()) owner->untrack(pending);
              // An error object that translates to no error still ends the operation as a failure,
              // with the general error in its place.
              auto failed = errorFromCore(error);
              pending->finish(failed ? *failed : QuaroChatError(QuaroChatErrorCode::GeneralError, "Unknown error"));
              return wantsOutcome;
            };
            auto onProgress = [progress](int percent) {
              // Each step is passed to the main queue, where the caller also gets the completion.
              if (progress) completeOnMain<int32_t>(progress, static_cast<int32_t>(percent));
            };
            // mHandle ties the callback to the manager: the destructor disables it, so later core
            // calls have no effect.
            coreMessage.value()->setCallback(
                std::make_shared<tenvik::XQCallback>(self->mHandle, std::move(success), std::move(failure),
                                                     std::move(onProgress)));
          } else {
            // Nobody waits for an outcome and no callback will end the operation, so it leaves the
            // set here; otherwise it would stay until close().
            self->untrack(pending);
          }
          // Started last: an outcome that comes very quickly already finds its callback in place.
          handler(*chat, coreMessage.value());
          return true;
        },
        false);
    // The client was closed before the work ran. A send is also marked as failed by refuse.
    if (!reached) refuse(shutDownError());
  };
  // A send keeps its place among the sends of its conversation; a download may run at any time.
  if (isSend && message) {
    // The lane is chosen on the caller's thread, so sends queued one after another for a
    // conversation enter it in that order.
    sendLaneOf(message->conversationId()).async(std::move(work));
  } else {
    QuaroChatGlobalQueue::async(std::move(work));
  }
}

void QuaroChatManager::sendMessage(const MessagePtr& message, ProgressCallback progress, MessageCompletion completion) {
  // Passes no filter, so the first outcome the core reports on the message ends the send.
  handleMessage(
      message, true, [](tenvik::XQChatManager& chat, const std::shared_ptr<tenvik::XQMessage>& core) { chat.sendMessage(core); },
      std::move(progress), std::move(completion));
}

void QuaroChatManager::resendMessage(const MessagePtr& message, ProgressCallback progress,
                                     MessageCompletion completion) {
  handleMessage(
      message, true,
      [](tenvik::XQChatManager& chat, const std::shared_ptr<tenvik::XQMessage>& core) { chat.resendMessage(core); },
      std::move(progress), std::move(completion));
}

void QuaroChatManager::downloadMessageThumbnail(const MessagePtr& message, ProgressCallback progress,
                                                MessageCompletion completion) {
  handleMessage(
      message, false,
      [](tenvik::XQChatManager& chat, const std::shared_ptr<tenvik::XQMessage>& core) {
        chat.downloadMessageThumbnail(core);
      },
      std::move(progress), std::move(completion), [](const MessagePtr& downloaded, bool success) {
        qc::QuaroChatDownloadStatus status;
        // Reads the status from the body as it is when the outcome arrives, not when the download
        // was asked for.
        if (auto image = std::dynamic_pointer_cast<qc::QuaroChatImageMessageBody>(downloaded->body())) {
          status = image->thumbnailDownloadStatus();
        } else if (auto video = std::dynamic_pointer_cast<qc::QuaroChatVideoMessageBody>(downloaded->body())) {
          status = video->thumbnailDownloadStatus();
        } else {
          return true;  // no thumbnail: whatever the core says is the answer
        }
        // Keeps the end of an attachment download on the same message from being taken for the
        // thumbnail's: its success does not count until the thumbnail itself is Succeeded.
        return chatOutcomeBelongs(status, success);
      });
}

void QuaroChatManager::downloadMessageAttachment(const MessagePtr& message, ProgressCallback progress,
                                                 MessageCompletion completion) {
  handleMessage(
      message, false,
      [](tenvik::XQChatManager& chat, const std::shared_ptr<tenvik::XQMessage>& core) {
        chat.downloadMessageAttachments(core);
      },
      std::move(progress), std::move(completion), [](const MessagePtr& downloaded, bool success) {
        auto file = std::dynamic_pointer_cast<qc::QuaroChatFileMessageBody>(downloaded->body());
        // A body without a file has no status to compare, so the core's word is accepted as it is.
        return !file || chatOutcomeBelongs(file->downloadStatus(), success);
      });
}

// Fetches the messages packed in a combined one and wraps each for the caller. The work uses a
// bare this, so it depends on runInBackground holding the manager while it runs; goneError() is
// the answer if the manager is gone first.
void QuaroChatManager::downloadAndParseCombineMessage(const MessagePtr& message, MessagesCompletion completion) {
  runInBackground<qc::QuaroChatResult<MessageList>>(
      weak_from_this(),
      [this, message]() -> qc::QuaroChatResult<MessageList> {
        if (!message) return chatSendInvalidMessage();
        return onCore<qc::QuaroChatResult<MessageList>>(
            [&](tenvik::XQChatClient& core) -> qc::QuaroChatResult<MessageList> {
              auto* chat = core.getChatManager();
              if (!isLoggedIn(core) || chat == nullptr) return chatSendNotLogin();
              // A message without a core message still goes to the core, whose refusal is the answer;
              // the wrapper's own error stands only when the core reports nothing.
              auto coreMessage = getCorePtrWithMessage(message);
              auto holder = std::make_shared<tenvik::XQError>(tenvik::XQError::EM_NO_ERROR, "");
              const auto inner =
                  chat->downloadCombineMessages(coreMessage ? coreMessage.value() : nullptr, holder);
              // The core's error is looked at before the missing core message, so it wins when
              // both apply.
              if (auto failure = errorFromCore(holder)) return *failure;
              if (!coreMessage) return coreMessage.error();
              MessageList messages;
              for (const auto& one : inner) {
                // Empty entries are left out, so the list may be shorter than what the core
                // returned.
                if (one) messages.push_back(QuaroChatCoreAccess::initWithCoreMessage(one));
              }
              return messages;
            },
            shutDownError());
      },
      std::move(completion), goneError(), mWorkQueue);
}

void QuaroChatManager::asyncSendMessage(const MessagePtr& message, ProgressCallback progress,
                                        MessageCompletion completion) {
  // The async names only forward: sendMessage already returns before the work is done.
  sendMessage(message, std::move(progress), std::move(completion));
}

void QuaroChatManager::asyncResendMessage(const MessagePtr& message, ProgressCallback progress,
                                          MessageCompletion completion) {
  resendMessage(message, std::move(progress), std::move(completion));
}

void QuaroChatManager::asyncDownloadMessageThumbnail(const MessagePtr& message, ProgressCallback progress,
                                                     MessageCompletion completion) {
  downloadMessageThumbnail(message, std::move(progress), std::move(completion));
}

void QuaroChatManager::asyncDownloadMessageAttachments(const MessagePtr& message, ProgressCallback progress,
                                                       MessageCompletion completion) {
  downloadMessageAttachment(message, std::move(progress), std::move(completion));
}

IQuaroChatManager::MessagePtr QuaroChatManager::getMessageWithMessageId(const std::string& messageId) {
  // Looks the message up on the calling thread without a login check. A closed client, a missing
  // chat manager and an unknown id all give null.
  return onCore<MessagePtr>(
      [&](tenvik::XQChatClient& core) -> MessagePtr {
        auto* chat = core.getChatManager();
        if (chat == nullptr) return nullptr;
        auto found = chat->getMessage(messageId);
        return found ? QuaroChatCoreAccess::initWithCoreMessage(found) : nullptr;
      },
      nullptr);
}

// ---- Receipts, recall, edits, import and update ----

namespace {

QuaroChatError chatDatabaseFailed() { return QuaroChatError(QuaroChatErrorCode::DatabaseError, "Database operation failed"); }
QuaroChatError chatMessageNotFound() { return QuaroChatError(QuaroChatErrorCode::MessageInvalid, "The message was not found"); }
QuaroChatError chatWrongMessageType() {
  return QuaroChatError(QuaroChatErrorCode::MessageIncludeIllegalContent, "The message type is incorrect");
}
QuaroChatError chatWrongDirection() {
  return QuaroChatError(QuaroChatErrorCode::MessageIncludeIllegalContent, "The message direction is incorrect");
}
QuaroChatError chatReadAckOff() {
  return QuaroChatError(QuaroChatErrorCode::UserIllegalArgument,
                        "chat option reqire ack set to false. skip send out ask msg read");
}

// The core messages of |messages|, in order, leaving out messages without one.
std::vector<std::shared_ptr<tenvik::XQMessage>> chatCoreMessagesOf(const IQuaroChatManager::MessageList& messages) {
  std::vector<std::shared_ptr<tenvik::XQMessage>> cores;
  for (const auto& message : messages) {
    // Skipped entries close up: three messages of which the second has no core give two cores, so
    // positions no longer match the input list.
    if (auto core = message ? QuaroChatCoreAccess::getCoreMessage(*message) : nullptr) cores.push_back(std::move(core));
  }
  return cores;
}

// Whether the options ask for read receipts (they do unless turned off).
bool chatReadAcksEnabled(tenvik::XQChatClient& core) {
  const auto configs = core.getChatConfigs();
  // Missing options count as "on", the same as the default.
  return !configs || configs->enableRequireReadAck;
}

}  // namespace

std::optional<QuaroChatError> QuaroChatManager::importMessages(const MessageList& messages) {
  // Nothing to import is a success that does not touch the core, so it holds even after the client
  // was closed.
  if (messages.empty()) return std::nullopt;
  const auto cores = chatCoreMessagesOf(messages);
  if (cores.empty()) return std::nullopt;
  return onCore<std::optional<QuaroChatError>>(
      [&](tenvik::XQChatClient& core) -> std::optional<QuaroChatError> {
        auto* chat = core.getChatManager();
        // This form stores through the chat manager and does not check the login, unlike the form
        // with a completion, which writes to the database and requires one.
        if (chat == nullptr || !chat->insertMessages(cores)) return chatDatabaseFailed();
        return std::nullopt;
      },
      shutDownError());
}

void QuaroChatManager::importMessages(const MessageList& messages, ErrorCompletion completion) {
  // A manager gone by the time the work starts fails the login check.
  runInBackground<std::optional<QuaroChatError>>(
      weak_from_this(),
      [this, messages]() -> std::optional<QuaroChatError> {
        return onCore<std::optional<QuaroChatError>>(
            [&](tenvik::XQChatClient& core) -> std::optional<QuaroChatError> {
              // Checked before the list is looked at: while logged out even an empty list is
              // answered with the login error, where the other form reports success.
              if (!isLoggedIn(core)) return chatSendNotLogin();
              const auto cores = chatCoreMessagesOf(messages);
              // A list in which no message has a core message is a success with nothing written.
              if (cores.empty()) return std::nullopt;
              auto database = core.getDatabase();
              if (!database || !database->insertMessages(cores, true)) return chatDatabaseFailed();
              return std::nullopt;
            },
            shutDownError());
      },
      std::move(completion), chatSendNotLogin(), mWorkQueue);
}

std::optional<QuaroChatError> QuaroChatManager::updateMessage(const MessagePtr& message) {
  auto coreMessage = message ? QuaroChatCoreAccess::getCoreMessage(*message) : nullptr;
  // A null message, or one without a core message, has nothing to store and counts as success.
  if (!coreMessage) return std::nullopt;
  return onCore<std::optional<QuaroChatError>>(
      [&](tenvik::XQChatClient& core) -> std::optional<QuaroChatError> {
        auto database = core.getDatabase();
        if (!database || !database->updateMessage(coreMessage)) return chatDatabaseFailed();
        return std::nullopt;
      },
      shutDownError());
}

// Stores the message's present state in the background and gives the same message object back. A
// null message gets the invalid-message error whether or not the manager still exists.
void QuaroChatManager::updateMessage(const MessagePtr& message, MessageCompletion completion) {
  runInBackground<qc::QuaroChatResult<MessagePtr>>(
      weak_from_this(),
      [this, message]() -> qc::QuaroChatResult<MessagePtr> {
        if (!message) return chatSendInvalidMessage();
        return onCore<qc::QuaroChatResult<MessagePtr>>(
            [&](tenvik::XQChatClient& core) -> qc::QuaroChatResult<MessagePtr> {
              if (!isLoggedIn(core)) return chatSendNotLogin();
              auto coreMessage = QuaroChatCoreAccess::getCoreMessage(*message);
              // Without a core message there is nothing to write, so the message goes back as a
              // success, but only after the login check.
              if (!coreMessage) return message;
              auto database = core.getDatabase();
              if (!database || !database->updateMessage(coreMessage)) return chatDatabaseFailed();
              return message;
            },
            shutDownError());
      },
      std::move(completion), message ? chatSendNotLogin() : chatSendInvalidMessage(), mWorkQueue);
}

// Has the core edit a message by id and returns the result as a new wrapper, so message objects
// the caller already holds are not the ones returned.
void QuaroChatManager::modifyMessage(const std::string& messageId, const std::shared_ptr<qc::QuaroChatMessageBody>& body,
                                     MessageCompletion completion) {
  // The work needs only the core: it holds the manager until it has run.
  onCoreInBackground<qc::QuaroChatResult<MessagePtr>>(
      [self = shared_from_this(), messageId, body](tenvik::XQChatClient& core) -> qc::QuaroChatResult<MessagePtr> {
        auto* chat = core.getChatManager();
        if (chat == nullptr) return shutDownError();
        tenvik::XQError error;
        // A null body is passed on as null and not refused here.
        auto edited = chat->modifyMessage(messageId, body ? QuaroChatCoreAccess::getCoreBody(*body) : nullptr, error);
        if (auto failure = errorFromCore(error)) return *failure;
        // Reached when the core gives no message but also no error, which is then reported as not
        // found.
        if (!edited) return chatMessageNotFound();
        return QuaroChatCoreAccess::initWithCoreMessage(edited);
      },
      std::move(completion));
}

// Sends a read receipt for a received one-to-one message. The order of the checks decides the
// error: invalid message, login, message type, then whether receipts are on.
void QuaroChatManager::sendMessageReadAck(const MessagePtr& message, MessageCompletion completion) {
  runInBackground<qc::QuaroChatResult<MessagePtr>>(
      weak_from_this(),
      [this, message]() -> qc::QuaroChatResult<MessagePtr> {
        if (!message) return chatSendInvalidMessage();
        return onCore<qc::QuaroChatResult<MessagePtr>>(
            [&](tenvik::XQChatClient& core) -> qc::QuaroChatResult<MessagePtr> {
              auto* chat = core.getChatManager();
              if (!isLoggedIn(core) || chat == nullptr) return chatSendNotLogin();
              const bool enabled = chatReadAcksEnabled(core);
              // Comes before the option is used, so a group message gets the type error even when
              // receipts are turned off.
              if (message->chatType() != qc::QuaroChatType::Chat) return chatWrongMessageType();
              // A sent message needs no receipt: nothing to do.
              if (message->direction() != qc::QuaroChatMessageDirection::Receive) {
                if (!enabled) return chatReadAckOff();
                return message;
              }
              if (!enabled) return chatReadAckOff();
              // Without a core message no receipt goes out, and the caller still gets the message
              // back as a success.
              if (auto coreMessage = QuaroChatCoreAccess::getCoreMessage(*message)) chat->sendReadAckForMessage(coreMessage);
              return message;
            },
            shutDownError());
      },
      std::move(completion), message ? chatSendNotLogin() : chatSendInvalidMessage(), mWorkQueue);
}

// The null completion means that the outcome, errors included, reaches nobody.
void QuaroChatManager::asyncSendReadAckForMessage(const MessagePtr& message) { sendMessageReadAck(message, nullptr); }

namespace {

// The checks the receipts by id share; the stored message when they pass.
qc::QuaroChatResult<std::shared_ptr<tenvik::XQMessage>> chatReceivedMessageFor(tenvik::XQChatManager& chat,
                                                                             const std::string& messageId,
                                                                             tenvik::XQMessage::XQChatType chatType) {
  // Looks in the core by id, then checks type and direction in that order, so a sent group message
  // asked for as a one-to-one one reports the wrong type.
  auto found = chat.getMessage(messageId);
  if (!found) return chatMessageNotFound();
  if (found->chatType() != chatType) return chatWrongMessageType();
  if (found->msgDirection() != tenvik::XQMessage::RECEIVE) return chatWrongDirection();
  return found;
}

// What a receipt by id answers when its manager is gone before the work starts: the id check
// first, then the failed login check.
QuaroChatError chatAckGoneError(const std::string& messageId) {
  // Mirrors the first check of the work itself, so an empty id gives the same error whether or not
  // the manager is still there.
  if (messageId.empty()) return QuaroChatError(QuaroChatErrorCode::MessageInvalid, "Invalid messageId");
  return chatSendNotLogin();
}

}  // namespace

void QuaroChatManager::sendMessageReadAck(const std::string& messageId, const std::string& toUser,
                                          ErrorCompletion completion) {
  (void)toUser;  // the receipt goes to the message's sender
  runInBackground<std::optional<QuaroChatError>>(
      weak_from_this(),
      [this, messageId]() -> std::optional<QuaroChatError> {
        if (messageId.empty()) return QuaroChatError(QuaroChatErrorCode::MessageInvalid, "Invalid messageId");
        return onCore<std::optional<QuaroChatError>>(
            [&](tenvik::XQChatClient& core) -> std::optional<QuaroChatError> {
              auto* chat = core.getChatManager();
              if (!isLoggedIn(core) || chat == nullptr) return chatSendNotLogin();
              // Read here but used only after the lookup, so an unknown id is reported as not
              // found even when receipts are off.
              const bool enabled = chatReadAcksEnabled(core);
              // Accepts only a received one-to-one message. Unlike the form that takes a message
              // object, a sent one is an error here and not a silent success.
              auto found = chatReceivedMessageFor(*chat, messageId, tenvik::XQMessage::SINGLE);
              if (!found) return found.error();
              if (!enabled) return chatReadAckOff();
              chat->sendReadAckForMessage(found.value());
              return std::nullopt;
            },
            shutDownError());
      },
      std::move(completion), chatAckGoneError(messageId), mWorkQueue);
}

void QuaroChatManager::sendGroupMessageReadAck(const std::string& messageId, const std::string& groupId,
                                               const std::string& content, ErrorCompletion completion) {
  (void)groupId;  // the receipt goes to the message's group
  runInBackground<std::optional<QuaroChatError>>(
      weak_from_this(),
      [this, messageId, content]() -> std::optional<QuaroChatError> {
        if (messageId.empty()) return QuaroChatError(QuaroChatErrorCode::MessageInvalid, "Invalid messageId");
        return onCore<std::optional<QuaroChatError>>(
            [&](tenvik::XQChatClient& core) -> std::optional<QuaroChatError> {
              auto* chat = core.getChatManager();
              if (!isLoggedIn(core) || chat == nullptr) return chatSendNotLogin();
              const bool enabled = chatReadAcksEnabled(core);
              // The same checks as for a one-to-one receipt, but the stored message must be a
              // group one.
              auto found = chatReceivedMessageFor(*chat, messageId, tenvik::XQMessage::GROUP);
              if (!found) return found.error();
              if (!enabled) return chatReadAckOff();
              // |content| goes along with the receipt unchanged; an empty one is not refused here.
              chat->sendReadAckForGroupMessage(found.value(), content);
              return std::nullopt;
            },
            shutDownError());
      },
      std::move(completion), chatAckGoneError(messageId), mWorkQueue);
}

// Marks a whole conversation as read through one core call. There is no login or option check
// here, so those refusals can come only from the core.
void QuaroChatManager::ackConversationRead(const std::string& conversationId, ErrorCompletion completion) {
  // The work needs only the core: it holds the manager until it has run.
  onCoreInBackground<std::optional<QuaroChatError>>(
      [self = shared_from_this(), conversationId](tenvik::XQChatClient& core) -> std::optional<QuaroChatError> {
        auto* chat = core.getChatManager();
        if (chat == nullptr) return shutDownError();
        tenvik::XQError error;
        chat->sendReadAckForConversation(conversationId, error);
        return errorFromCore(error);
      },
      std::move(completion));
}

void QuaroChatManager::recallMessage(const MessagePtr& message, MessageCompletion completion) {
  runInBackground<qc::QuaroChatResult<MessagePtr>>(
      weak_from_this(),
      [this, message]() -> qc::QuaroChatResult<MessagePtr> {
        // Settled before the core is reached, so a null message is reported as not found even when
        // the client is closed.
        auto coreMessage = message ? QuaroChatCoreAccess::getCoreMessage(*message) : nullptr;
        if (!coreMessage) return chatMessageNotFound();
        return onCore<qc::QuaroChatResult<MessagePtr>>(
            [&](tenvik::XQChatClient& core) -> qc::QuaroChatResult<MessagePtr> {
              auto* chat = core.getChatManager();
              if (chat == nullptr) return shutDownError();
              tenvik::XQError error;
              // The empty string stands where the recall by id passes its |ext|.
              chat->recallMessage(coreMessage, "", error);
              if (auto failure = errorFromCore(error)) return *failure;
              // Returns the caller's own object, not a new wrapper around the recalled message.
              return message;
            },
            shutDownError());
      },
      std::move(completion), chatMessageNotFound(), mWorkQueue);
}

void QuaroChatManager::recallMessageWithMessageId(const std::string& messageId, ErrorCompletion completion) {
  // Recalls without extra data by handing an empty |ext| to the longer form.
  recallMessageWithMessageId(messageId, "", std::move(completion));
}

void QuaroChatManager::recallMessageWithMessageId(const std::string& messageId, const std::string& ext,
                                                  ErrorCompletion completion) {
  // The work needs only the core: it holds the manager until it has run.
  onCoreInBackground<std::optional<QuaroChatError>>(
      [self = shared_from_this(), messageId, ext](tenvik::XQChatClient& core) -> std::optional<QuaroChatError> {
        auto* chat = core.getChatManager();
        if (chat == nullptr) return shutDownError();
        // The core recalls a message object, not an id, so the id has to be looked up first; an
        // unknown one ends here without a recall.
        auto found = chat->getMessage(messageId);
        if (!found) return chatMessageNotFound();
        tenvik::XQError error;
        chat->recallMessage(found, ext, error);
        return errorFromCore(error);
      },
      std::move(completion));
}

// ---- Reactions ----

void QuaroChatManager::addReaction(const std::string& reaction, const std::string& messageId,
                                   ErrorCompletion completion) {
  // Passes the core method to run as a member pointer, so adding and removing share their error
  // handling in changeReaction.
  changeReaction(&tenvik::XQReactionManagerInterface::addReaction, reaction, messageId, std::move(completion));
}

void QuaroChatManager::removeReaction(const std::string& reaction, const std::string& messageId,
                                      ErrorCompletion completion) {
  changeReaction(&tenvik::XQReactionManagerInterface::removeReaction, reaction, messageId, std::move(completion));
}

// Runs the given core method in the background. The core takes the message id first and the
// reaction second, the reverse of this method's order; both are strings, so the compiler would not
// notice a swap.
void QuaroChatManager::changeReaction(ReactionChange change, const std::string& reaction, const std::string& messageId,
                                      ErrorCompletion completion) {
  onCoreInBackground<std::optional<QuaroChatError>>(
      [change, reaction, messageId](tenvik::XQChatClient& core) -> std::optional<QuaroChatError> {
        auto* reactions = core.getReactionManager();
        // A missing reaction manager is answered like a closed client.
        if (reactions == nullptr) return shutDownError();
        tenvik::XQError error;
        (reactions->*change)(messageId, reaction, error);
        return errorFromCore(error);
      },
      std::move(completion));
}

// Fetches the reactions of several messages and groups them by message id. The work captures only
// copies of its arguments, so it does not keep the manager alive.
void QuaroChatManager::getReactionList(const std::vector<std::string>& messageIds, const std::string& groupId,
                                       qc::QuaroChatType chatType, ReactionListCompletion completion) {
  using ReactionMap = std::map<std::string, std::vector<std::shared_ptr<qc::QuaroChatMessageReaction>>>;
  // A chat room's messages are asked for as one-to-one ones: the server knows only these two.
  const std::string messageType = chatType == qc::QuaroChatType::GroupChat ? "groupchat" : "chat";
  onCoreInBackground<qc::QuaroChatResult<ReactionMap>>(
      [messageIds, groupId, messageType](tenvik::XQChatClient& core) -> qc::QuaroChatResult<ReactionMap> {
        auto* reactions = core.getReactionManager();
        if (reactions == nullptr) return shutDownError();
        tenvik::XQError error;
        const auto found = reactions->getReactionList(messageIds, messageType, groupId, error);
        if (auto failure = errorFromCore(error)) return *failure;
        ReactionMap result;
        // A message id that is not UTF-8 is left out (read as "", every such id would share one entry).
        for (const auto& [messageId, list] : found) {
          if (!QuaroChatStringUtil::isValidUtf8(messageId)) continue;
          // Creates the entry before the reactions are wrapped, so an id whose list is empty still
          // appears in the result, with an empty list.
          auto& wrapped = result[messageId];
          wrapped.reserve(list.size());
          for (const auto& reaction : list) {
            // A reaction that cannot be wrapped is left out, so a list may be shorter than the
            // core's.
            if (auto one = QuaroChatCoreAccess::reactionWithCoreImpl(reaction)) wrapped.push_back(std::move(one));
          }
        }
        return result;
      },
      std::move(completion));
}

// Fetches one page of the details of a reaction. The cursor in the result is the one to pass to
// the next call to continue from there.
void QuaroChatManager::getReactionDetail(const std::string& messageId, const std::string& reaction,
                                         const std::string& cursor, uint64_t pageSize,
                                         ReactionDetailCompletion completion) {
  onCoreInBackground<qc::QuaroChatResult<qc::QuaroChatMessageReactionDetail>>(
      [messageId, reaction, cursor, pageSize](tenvik::XQChatClient& core) -> qc::QuaroChatResult<qc::QuaroChatMessageReactionDetail> {
        auto* reactions = core.getReactionManager();
        if (reactions == nullptr) return shutDownError();
        tenvik::XQError error;
        // Filled by the core call below and read only after its error has been checked.
        std::string nextCursor;
        const unsigned long long size = pageSize;
        auto found = reactions->getReactionDetail(messageId, reaction, cursor, size, nextCursor, error);
        if (auto failure = errorFromCore(error)) return *failure;
        return qc::QuaroChatMessageReactionDetail{QuaroChatCoreAccess::reactionWithCoreImpl(found),
                                                  QuaroChatStringUtil::stdToNSString(nextCursor)};
      },
      std::move(completion));
}

}  // namespace quaro

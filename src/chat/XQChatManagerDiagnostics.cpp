// Remote diagnostic commands and the log upload. A diagnostic command is obeyed only when the
// server itself sent it (the service's own sender, as the server stamps the meta's sender); the
// same command from an ordinary user stays a plain command message. A log upload goes only over
// HTTPS, carries the user's REST authorisation, and every secret the client knows (password,
// tokens, database keys) is blanked out of the packed lines.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundation/XQConstants.h"
#include "foundation/XQDataReport.h"
#include "foundation/XQFileCompressor.h"
#include "foundation/XQHttpRequest.h"
#include "foundation/XQJsonReader.h"
#include "foundation/XQLog.h"
#include "foundation/XQPathUtil.h"
#include "foundation/XQRequestReport.h"
#include "foundation/XQStringUtil.h"
#include "foundation/XQTimeUtil.h"
#include "src/chat/XQChatManager.h"
#include "src/chat/XQChatManagerNotifier.h"
#include "src/chat/XQChatManagerTaskQueues.h"
#include "src/chat/XQMessageRoute.h"
#include "src/config/XQConfigManager.h"
#include "src/config/XQDNSManager.h"
#include "src/message/XQCmdMessageBody.h"
#include "src/options/XQChatConfigs.h"
#include "src/session/XQSessionManager.h"

namespace tenvik {

namespace {

// The SDK log's level before the last "xq_start_debug".
std::atomic<int> prevLevel{2};

// The action must be longer than the prefix, so the bare prefix with no command word after it does
// not match.
bool diagnosticHasPrefix(const std::string& action, const std::string& prefix) {
  return action.size() > prefix.size() && action.compare(0, prefix.size(), prefix) == 0;
}

std::string diagnosticLower(const std::string& text) { return XQStringUtil::lowercaseString(text); }

}  // namespace

// The route check also takes this client's app key. Without a configuration it is given an empty
// one.
bool XQChatManager::isServiceSender(const protocol::Message& item) const {
  // The meta's sender is set by the server; a client cannot choose it.
  return XQMessageRoute::isFromService(item.from(), mConfigManager ? mConfigManager->appKey() : std::string());
}

// Stricter than isServiceSender: the sender in the meta must be the service, the body must be a
// one-to-one chat body, and the body may not name somebody else.
bool XQChatManager::isServiceCommandSender(const protocol::Message& item) const {
  const std::string service = XQMessageRoute::kServiceSender;
  if (!isServiceSender(item)) return false;
  // The service writes one-to-one messages only; a body naming another sender is not its own.
  const protocol::MessageBody* body = item.messageBody();
  if (body == nullptr || body->type() != protocol::MessageBody::CHAT) return false;
  // The name is put in lower case and then compared with kServiceSender as it stands, so that
  // constant has to be lower case. An empty name passes, "alice" does not.
  const std::string bodySender = diagnosticLower(body->from().userName());
  return bodySender.empty() || bodySender == service;
}

// The result tells whether the message was a diagnostic command, not whether it worked: true also
// comes back for an unknown word after a known prefix and for a command that could not be carried
// out. The sender is not examined here, so the caller must have settled that first, which is what
// isServiceCommandSender is for.
bool XQChatManager::handleDebugCommand(const std::shared_ptr<XQMessage>& message) {
  if (!message) return false;
  const auto bodies = message->bodies();
  // Only the first body counts; a command further back leaves the message an ordinary one.
  if (bodies.empty() || !bodies.front() || bodies.front()->type() != XQMessageBody::COMMAND) return false;
  const auto command = std::dynamic_pointer_cast<XQCmdMessageBody>(bodies.front());
  if (!command) return false;
  const std::string action = command->action();
  if (!diagnosticHasPrefix(action, COMMAND_XQ_PREFIX) && !diagnosticHasPrefix(action, COMMAND_TENVIK_PREFIX)) {
    return false;
  }
  XQLog::error() << "diagnostic command: " << action;

  if (action == COMMAND_RETRIEVE_DNS) {
    auto dns = mConfigManager ? mConfigManager->getDnsManager() : nullptr;
    if (!dns || !mSessionManager) return true;
    // The configuration held so far is cleared before the new one is fetched. When the fetch
    // fails, the method ends without touching the session's connection.
    dns->clearDnsConfig();
    auto error = dns->getDnsListFromServer(nullptr);
    if (error && error->mErrorCode != 0) {
      XQLog::error() << "diagnostic command: server configuration fetch failed: " << error->mErrorCode;
      return true;
    }
    const auto serving = dns->servingConfig();
    // Type 1 postpones the connection, type 0 reconnects to the current host, and every other
    // value stops serving. The delay command below is narrower: there only 2 stops serving, and
    // values other than 1 and 2 do nothing.
    if (serving.servingType == 1) {
      mSessionManager->delayConnect(serving.idleSeconds, serving.delaySeconds);
    } else if (serving.servingType != 0) {
      mSessionManager->disableServing();
    } else {
      XQDNSManager::Host host;
      dns->getCurrentHost(2, host, false);
      mQueues->scheduleReconnect(host);
    }
  } else if (action == COMMAND_UPLOAD_DNS || action == COMMAND_CHANGE_APPKEY || action == COMMAND_CHANGE_SERVERS) {
    // Words of the service that this client answers with nothing.
  } else if (action == COMMAND_START_DEBUG) {
    auto* log = XQLog::getInstance(XQLog::kSdkLog);
    // Read before the level is raised below, as "stop" puts this value back. The variable belongs
    // to the process, not to one manager, and a stop with no start before it sets the initial 2.
    prevLevel = static_cast<int>(log->getLogLevel());
    if (auto configs = mConfigManager ? mConfigManager->getChatConfigs() : nullptr) {
      configs->setLogLevel(XQLog::XQLOG_LEVEL_ALL);
    } else {
      log->setLogLevel(XQLog::XQLOG_LEVEL_ALL);
    }
    if (mSessionManager) mSessionManager->updateLogLevel();
  } else if (action == COMMAND_STOP_DEBUG) {
    XQLog::getInstance(XQLog::kSdkLog)->setLogLevel(static_cast<XQLog::XQLogLevel>(prevLevel.load()));
  } else if (action == COMMAND_UPLOAD_LOG) {
    XQError error;
    uploadLog(error);  // the service that asked reads the outcome from its own log store
  } else if (action == COMMAND_PRINT_USER) {
    XQLog::info() << "print user: " << loginUser() << " appkey: " << (mConfigManager ? mConfigManager->appKey() : "");
  } else if (action == COMMAND_DELAY_CONNECT) {
    // These values hold unless the message's attributes replace them. A serving type left at 0
    // makes the command do nothing.
    int delaySeconds = 180;
    int idleSeconds = 180;
    int servingType = 0;
    message->getAttribute(KEY_DELAY_SECONDS, delaySeconds);
    message->getAttribute(KEY_IDLE_SECONDS, idleSeconds);
    message->getAttribute(KEY_SERVING_TYPE, servingType);
    auto dns = mConfigManager ? mConfigManager->getDnsManager() : nullptr;
    if (servingType == 1) {
      // A client already in this mode is left alone, so a repeated command does not call
      // delayConnect a second time.
      if (dns && dns->servingConfig().servingType == 1) {
        XQLog::debug() << "already short connect, do nothing";
      } else if (mSessionManager) {
        mSessionManager->delayConnect(idleSeconds, delaySeconds);
      }
    } else if (servingType == 2 && mSessionManager) {
      mSessionManager->disableServing();
    }
  } else if (action == COMMAND_STOP_REPORTDATA) {
    XQDataReport::get_instance()->setEnableServer(false);
  } else if (action == COMMAND_START_REPORTDATA) {
    XQDataReport::get_instance()->setEnableServer(true);
  }
  return true;
}

// ---- Log upload ------------------------------------------------------------------------------------

namespace {

// The log texts are scanned once from left to right, so a run of any length (a peer's text in a
// logged reply, say) costs time in proportion and no stack.

bool isScrubSpace(char c) {
  // The characters are listed by hand so that the result depends on no locale, and a negative char
  // needs no cast as it would with std::isspace.
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A token ends at the first character outside this set, such as a quote, a comma or a space. The
// "=" belongs to it so that the padding of a base64 token is blanked too.
bool isBearerTokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '~' || c == '+' || c == '/' || c == '=' || c == '-';
}

// |text| with the token after each "Bearer" and its white space replaced by "***".
std::string scrubBearerTokens(const std::string& text) {
  static constexpr char kBearer[] = "Bearer";
  static constexpr size_t kBearerSize = sizeof(kBearer) - 1;
  std::string out;
  // Marks how much of the input is already in out. In "a Bearer ab.c d" the word starts at 2 and
  // the token fills 9 to 12: "a Bearer " and "***" are appended, copied becomes 13, and the final
  // append adds " d", giving "a Bearer *** d".
  size_t copied = 0;
  for (size_t at = text.find(kBearer); at != std::string::npos;) {
    size_t space = at + kBearerSize;
    while (space < text.size() && isScrubSpace(text[space])) ++space;
    // The token is walked only after white space, so that a run of words without any (say
    // "BearerBearer...") is not walked again from each of them.
    if (space == at + kBearerSize) {
      at = text.find(kBearer, at + 1);
      continue;
    }
    size_t end = space;
    while (end < text.size() && isBearerTokenChar(text[end])) ++end;
    // White space followed by something that cannot be part of a token, such as a quote. There is
    // nothing to blank, and the search goes on behind this match.
    if (end == space) {
      at = text.find(kBearer, at + 1);
      continue;
    }
    out.append(text, copied, space - copied).append("***");
    copied = end;
    at = text.find(kBearer, end);
  }
  // Zero can only mean that nothing was replaced, since the end of a token is at least 8: six
  // letters, one space and one token character.
  if (copied == 0) return text;
  return out.append(text, copied, std::string::npos);
}

// |text| with each database key (x' or X', at least 32 hex digits, ') replaced by "x'***'".
std::string scrubDatabaseKeys(const std::string& text) {
  // Shorter literals such as x'1f' stay readable in the log.
  static constexpr size_t kMinDigits = 32;
  std::string out;
  size_t copied = 0;
  size_t at = 0;
  // Written as at + 1 < size so that text[at + 1] is in range and an empty text ends the loop at
  // once; size() - 1 would wrap around there.
  while (at + 1 < text.size()) {
    if ((text[at] != 'x' && text[at] != 'X') || text[at + 1] != '\'') {
      ++at;
      continue;
    }
    size_t end = at + 2;
    while (end < text.size() && std::isxdigit(static_cast<unsigned char>(text[end])) != 0) ++end;
    if (end - (at + 2) < kMinDigits || end >= text.size() || text[end] != '\'') {
      // No key starts inside the digits either: none of them is an x.
      at = end;
      continue;
    }
    // The replacement starts with a lower-case x even when the key was written with X. The closing
    // quote is part of it, so copying goes on one character after end.
    out.append(text, copied, at - copied).append("x'***'");
    copied = end + 1;
    at = copied;
  }
  if (copied == 0) return text;
  return out.append(text, copied, std::string::npos);
}

}  // namespace

bool XQChatManager::isLogUploadUrlAllowed(const std::string& url) {
  return diagnosticLower(url.substr(0, 8)) == "https://" && url.size() > 8;
}

// Known secrets are replaced literally first; the two pattern passes then find bearer tokens and
// database keys that are not in the list.
std::string XQChatManager::scrubSecrets(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    // An empty secret would match at every position, and the loop would never end. Very short ones
    // would also match inside ordinary words.
    if (secret.size() < 4) continue;
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
      text.replace(at, secret.size(), "***");
      // Steps over the three asterisks just written, so that a secret containing asterisks is not
      // found in its own replacement.
      at += 3;
    }
  }
  return scrubDatabaseKeys(scrubBearerTokens(text));
}

// Each log file is read whole before it is scrubbed, so no secret is missed by being split between
// two reads. A file that cannot be opened is left out and the rest is still packed; false means
// that the archive could not be created or is not there after closing.
bool XQChatManager::packScrubbedLog(const std::string& path, const std::vector<std::string>& secrets) {
  XQLog* log = XQLog::getInstance(XQLog::kSdkLog);
  const std::string folder = log->logPath();
  XQFileCompressor compressor;
  if (!compressor.createGZFile(path)) return false;
  for (const std::string& name : log->getLogFiles(false, std::string())) {
    std::ifstream in(folder + "/" + name, std::ios::binary);
    if (!in) continue;
    std::ostringstream content;
    content << in.rdbuf();
    const std::string text =
        "\n\n<<<<<<<<<<File: " + name + " >>>>>>>>>>\n\n" + scrubSecrets(content.str(), secrets);
    compressor.write(text.data(), static_cast<unsigned long>(text.size()));
  }
  compressor.closeGZFile();
  return XQPathUtil::isFileExist(path);
}

// The second step of uploadLog: once the archive is stored, its id is registered together with the
// app key, user and device data. Nothing is returned, so a failure here shows in the log and the
// report but does not make the upload fail.
void XQChatManager::uploadLogUUID(const std::string& uuid, const std::shared_ptr<XQRequestReport>& report) {
  if (!mConfigManager || !report) return;
  // The address is read afresh rather than taken from uploadLog, so the https test is made again
  // for it.
  const std::string base = mConfigManager->restBaseUrl(false, false);
  if (!isLogUploadUrlAllowed(base)) {
    XQLog::error() << "uploadLogUUID: refused, the REST host is not reached over https";
    return;
  }
  const std::string authorization = mConfigManager->restToken(false);
  // Something must follow the seven characters of "Bearer ". The substr further down relies on
  // this length to cut out the bare token.
  if (authorization.size() <= std::string("Bearer ").size()) {
    XQLog::error() << "uploadLogUUID: refused, no authorisation of the user";
    return;
  }
  XQMap<std::string, XQAttributeValue> body;
  body.insert_or_assign("appkey", XQAttributeValue(mConfigManager->appKey()));
  body.insert_or_assign("logfile_uuid", XQAttributeValue(uuid));
  body.insert_or_assign("login_username", XQAttributeValue(loginUser()));
  auto configs = mConfigManager->getChatConfigs();
  // Without options the model falls back to OS_LINUX and the version is sent empty.
  const int model = static_cast<int>(configs ? configs->osType : XQChatConfigs::OS_LINUX);
  body.insert_or_assign("model", XQAttributeValue(model));
  body.insert_or_assign("os_version", XQAttributeValue(configs ? configs->osVersion : std::string()));
  body.insert_or_assign("sdk_version", XQAttributeValue(mConfigManager->sdkVersion()));
  body.insert_or_assign("uploadDate", XQAttributeValue(XQTimeUtil::localTime()));
  XQVector<std::string> headers;
  headers.push_back("Authorization:" + authorization);
  const std::string url = base + "/tenvik/logger/devicelogs";
  XQHttpRequest registration(url, headers, body, 10);
  std::string reply;
  const long status = registration.performWithMethod(reply, "POST");
  // The reply is the server's text: it may echo what it was sent, so the user's secrets are
  // blanked out before it reaches the log.
  std::vector<std::string> secrets{mConfigManager->password(), mConfigManager->loginToken()};
  // The bare token is listed without its prefix, so it is blanked even where the reply repeats it
  // without the word "Bearer".
  secrets.push_back(authorization.substr(std::string("Bearer ").size()));
  XQLog::info() << "uploadLogUUID status: " << status << ", reply: " << scrubSecrets(reply, secrets);
  report->requestCollectRestEvent("Rest_UploadLogUUID", 1, registration.httpTimeSpent(), static_cast<int>(status),
                                  registration.getErrorDesc(), url, "POST");
}

// Checks the address and the authorisation, packs the scrubbed logs, uploads the archive and
// removes it. The refusals come before the packing, so they leave no archive behind. The error is
// reset first, and success is reported by leaving it that way.
void XQChatManager::uploadLog(XQError& error) {
  error.setErrorCode(XQError::EM_NO_ERROR);
  if (!mConfigManager) {
    error.setErrorCode(XQError::GENERAL_ERROR);
    return;
  }
  std::string base = mConfigManager->restBaseUrl(false, false);
  if (!isLogUploadUrlAllowed(base)) {
    XQLog::error() << "uploadLog: refused, the REST host is not reached over https";
    error.setErrorCode(XQError::INVALID_URL, "The log is sent over https only; the REST server is not an https one");
    return;
  }
  const std::string authorization = mConfigManager->restToken(false);
  if (authorization.size() <= std::string("Bearer ").size()) {
    XQLog::error() << "uploadLog: refused, no authorisation of the user";
    error.setErrorCode(XQError::USER_AUTHENTICATION_FAILED, "No authorisation of the user to upload the log with");
    return;
  }
  std::vector<std::string> secrets{mConfigManager->password(), mConfigManager->loginToken()};
  secrets.push_back(authorization.substr(std::string("Bearer ").size()));
  const std::string path = XQLog::getInstance(XQLog::kSdkLog)->logPath() + "/log" +
                           std::to_string(XQTimeUtil::intTimestamp()) + ".gz";
  if (!packScrubbedLog(path, secrets)) {
    error.setErrorCode(XQError::GENERAL_ERROR, "The log could not be packed");
    return;
  }

  // Shared with uploadLogUUID, so that the upload and the registration are collected in one
  // report.
  auto report = std::make_shared<XQRequestReport>(XQReportEvent::REST_UPLOADLOG);
  const auto start = std::chrono::steady_clock::now();
  XQVector<std::string> headers;
  headers.push_back("Authorization:" + authorization);
  std::string url = base + "/tenvik/logger/chatfiles";
  long status = 0;
  // At most two attempts: the first goes to the usual REST host, the second to the backup chosen
  // at the end of the loop.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    std::string response;
    XQHttpRequest request(url, headers, path, 300);
    status = request.upload(response);
    report->requestCollectRestEvent("Rest_UploadLog", attempt, request.httpTimeSpent(), static_cast<int>(status),
                                    request.getErrorDesc(), url, request.httpMethod());
    if (XQHttpRequest::isSuccessStatus(status)) {
      rapidjson::Document document;
      if (XQJsonReader::parse(response, document) && document.IsObject()) {
        auto entities = document.FindMember("entities");
        // The array is tested for emptiness before element 0 is read, because RapidJSON does not
        // allow an index out of range. Only the first entity is used, and a reply without a usable
        // uuid still counts as a successful upload, just without registration.
        if (entities != document.MemberEnd() && entities->value.IsArray() && !entities->value.Empty() &&
            entities->value[0].IsObject()) {
          auto uuid = entities->value[0].FindMember("uuid");
          if (uuid != entities->value[0].MemberEnd() && uuid->value.IsString() && uuid->value.GetStringLength() > 0) {
            uploadLogUUID(XQJsonReader::text(uuid->value), report);
          }
        }
      }
      break;
    }
    // The backup would be sent the same authorisation, so a second attempt is not made.
    if (status == 401) break;
    const std::string backup = mConfigManager->restBaseUrl(false, true);
    // When the backup is not an https address the loop ends, and the status of the first attempt
    // is the one reported.
    if (!isLogUploadUrlAllowed(backup)) break;
    base = backup;
    url = base + "/tenvik/logger/chatfiles";
  }
  // Every way out of the loop leads here, so the archive is removed after success and failure
  // alike.
  XQPathUtil::removeFile(path, true);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  report->reportOperationInfo(elapsed, static_cast<int>(status),
                              XQHttpRequest::isSuccessStatus(status) ? std::string() : "uploadLog fail !");
  // The status is that of the last attempt made. A 401 has its own error code, so the caller can
  // tell a rejected login from a failed transfer.
  if (status == 401) {
    error.setErrorCode(XQError::USER_AUTHENTICATION_FAILED, "The log upload was refused: HTTP status 401");
  } else if (!XQHttpRequest::isSuccessStatus(status)) {
    error.setErrorCode(XQError::FILE_UPLOAD_FAILED, "The log upload failed: status " + std::to_string(status));
  }
}

}  // namespace tenvik

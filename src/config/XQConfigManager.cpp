/*
 * Keeps the settings, the host's options and the current login, and makes the REST calls that
 * depend on them. Settings live in three maps, each backed by a JSON file that is loaded into it
 * and rewritten as a whole. mMutex guards the pointers to options, paths, store and DNS manager;
 * mTokenMutex guards the login and its cached token. mLoginChangeMutex is taken before mTokenMutex
 * and held across a store write, so a login cannot change halfway through saving a token. Requests
 * run without these locks, and a login's answer is kept only if mLoginGeneration has not moved
 * meanwhile.
 */
#include "src/config/XQConfigManager.h"

#include <rapidjson/document.h>

#include <optional>
#include <string>
#include <utility>

#include "build_info.h"
#include "foundation/XQAtomicFile.h"
#include "foundation/XQCollector.h"
#include "foundation/XQConstants.h"
#include "foundation/XQHttpRequest.h"
#include "foundation/XQJsonReader.h"
#include "foundation/XQLog.h"
#include "foundation/XQPathUtil.h"
#include "foundation/XQRequestReport.h"
#include "foundation/XQStringUtil.h"
#include "foundation/XQTimeTag.h"
#include "foundation/XQTimeUtil.h"
#include "src/config/XQDNSManager.h"

namespace tenvik {

namespace {

constexpr mode_t kConfigFileMode = XQPathUtil::kPrivateFileMode;

// Builds a temporary XQError just to read the description that belongs to |code|.
std::string errorText(int code) { return XQError(code).mDescription; }

// The "data" object of a JSON |answer|, or null when |answer| is not an object with one.
const rapidjson::Value* dataObject(const rapidjson::Document& answer) {
  // FindMember() may only be called on an object, so an array or a plain value as root has to
  // leave here first.
  if (!answer.IsObject()) return nullptr;
  const auto data = answer.FindMember("data");
  if (data == answer.MemberEnd() || !data->value.IsObject()) return nullptr;
  // The pointer leads into |answer| and is valid only as long as that document lives and is not
  // parsed into again.
  return &data->value;
}

}  // namespace

// Token times and file writes go through the callables mClock and mWriteFile, which get their
// defaults here. The DNS manager does not exist until init() has run; until then the base URL
// methods return an empty string.
XQConfigManager::XQConfigManager(std::shared_ptr<XQProfileStoreInterface> database,
                                 std::shared_ptr<XQPathUtil> pathUtil,
                                 std::shared_ptr<XQAPClientManagerInterface> apClientManager)
    : mDatabase(std::move(database)),
      mPathUtil(std::move(pathUtil)),
      mApClientManager(std::move(apClientManager)),
      mClock([] { return XQTimeUtil::intTimestamp(); }),
      mWriteFile([](const std::string& path, const std::string& text) {
        return XQAtomicFile::write(path, text, kConfigFileMode);
      }) {}

// The DNS manager was given a bare pointer to this object, and another holder of its shared
// pointer may keep it alive longer. It is therefore shut down explicitly and not merely released.
XQConfigManager::~XQConfigManager() {
  std::shared_ptr<XQDNSManager> dnsManager = getDnsManager();
  if (dnsManager) dnsManager->shutdown();
}

// Saves the general settings only. The app-id file is written by switchAppkeySuccess(), at the
// moment an entry in it changes.
void XQConfigManager::onDestroy() { saveConfigs(CONFIG_FILE); }

int64_t XQConfigManager::now() const { return mClock(); }

// ---- Typed store ---------------------------------------------------------------------------------

void XQConfigManager::removeConfig(const std::string& key, const std::string& file) {
  // Changes the map alone; the file keeps the key until the next saveConfigs() for it. The same
  // holds for clearConfigs().
  getConfigMap(file).erase(key);
}

void XQConfigManager::clearConfigs(const std::string& file) { getConfigMap(file).clear(); }

// Any name other than the two special ones means the general map. fileMutex() makes the same
// choice and has to be kept in step: a new file needs a branch in both, or its saves would be
// ordered by another file's mutex.
XQConfigManager::ConfigMap& XQConfigManager::getConfigMap(const std::string& file) {
  if (file == AP_CONFIG_FILE) return mApConfigMap;
  if (file == APPID_APPKEY_FILE) return mAppIdConfigMap;
  return mConfigMap;
}

std::string XQConfigManager::workFilePath(const std::string& file) const {
  const std::string folder = workPath();
  // Without a work folder the file is looked for in the current directory: "a.json" becomes
  // "./a.json", and with the folder "/w" it becomes "/w/a.json".
  return (folder.empty() ? std::string(".") : folder) + "/" + file;
}

// Carries the settings over from the file's former name. The copy is made only while no file
// stands under the current name, so newer settings are not replaced by old ones, and the older
// file stays where it is.
void XQConfigManager::migrateConfigFile() {
  const std::string current = workFilePath(CONFIG_FILE);
  if (XQPathUtil::isFileExist(current)) return;
  const std::string older = workFilePath(OLD_CONFIG_FILE);
  if (XQPathUtil::isFileExist(older)) XQPathUtil::copyFile(older, current);
}

// Reads |file| from the work folder or else from the shipped resources, and notes in mUnreadFiles
// whether a later save has to read it again first. The result is that of the last place tried:
// with no work file and a readable shipped one it is kRead, and |content| holds the shipped text.
// Both callers hold fileMutex(file) around the call.
XQAtomicFile::ReadResult XQConfigManager::readConfigFile(const std::string& file, std::string& content) {
  migrateConfigFile();
  const std::string path = workFilePath(file);
  const std::string resources = resourcePath();
  XQAtomicFile::ReadResult read = XQAtomicFile::readChecked(path, content);
  // A file shipped with the application is copied into the work folder unchanged when none is
  // there (something other than a file at the name holds no settings either); an empty resource
  // path names no folder.
  if (read != XQAtomicFile::ReadResult::kRead && read != XQAtomicFile::ReadResult::kFailedNow &&
      !resources.empty()) {
    read = XQAtomicFile::readChecked(resources + "/" + file, content);
    // A failed copy is only logged. The shipped text is already in |content| and is used for this
    // run; the next load finds no work file and tries the copy again.
    if (read == XQAtomicFile::ReadResult::kRead && !mWriteFile(path, content)) {
      XQLog::error() << "loadConfigFile(): cannot copy " << file << " into the work folder";
    }
  }
  // A file that stands there, in the work folder or among the shipped ones, but cannot be read
  // (no descriptor free, an I/O error) holds settings the map lacks: saving the map now would
  // write them away, so the work folder's file is not written until it reads.
  if (read == XQAtomicFile::ReadResult::kFailedNow) {
    mUnreadFiles.insert(file);
  } else {
    // Any result other than a failed read, including a file that does not exist, lets the map be
    // saved again without another read.
    mUnreadFiles.erase(file);
  }
  return read;
}

// Merges the settings in |content| into the map of |file|; text that does not decode returns false
// before the map is touched. |keepMapValues| decides who wins for a key on both sides. With a=1 in
// the map and a=2, b=3 in the file, false gives a=2, b=3 and true gives a=1, b=3.
bool XQConfigManager::addConfigFile(const std::string& file, const std::string& content, bool keepMapValues) {
  XQConfigFileCodec::Decoded decoded;
  if (!XQConfigFileCodec::decode(content, decoded)) return false;
  // A refused member costs only itself: it is logged by its JSON type number and the other members
  // are still taken over.
  for (const auto& [key, type] : decoded.refused) {
    XQLog::error() << "Error: not supported type: " << type;
  }
  ConfigMap& map = getConfigMap(file);
  // One lock spans the whole merge, so code that walks the map under the same lock does not meet
  // half of a file's settings.
  map.runLocked([&] {
    for (auto& [key, value] : decoded.members) {
      const auto found = map.find(key);
      if (found != map.end() && found->second) {
        // Assigns into the existing object and keeps its pointer, so whoever holds that shared
        // pointer sees the new value as well. An entry whose pointer is null counts as absent and
        // gets a new object below, even when map values are kept.
        if (!keepMapValues) *found->second = value;
      } else {
        map.insert_or_assign(key, std::make_shared<XQAttributeValue>(value));
      }
    }
  });
  return true;
}

// Each of these mutexes orders the loads and saves of one file and is held through the disk
// access. The map's own lock is a different one, which encode() holds only while it builds the
// text, so a slow write does not block the map.
std::mutex& XQConfigManager::fileMutex(const std::string& file) {
  if (file == AP_CONFIG_FILE) return mApConfigFileMutex;
  if (file == APPID_APPKEY_FILE) return mAppIdConfigFileMutex;
  return mConfigFileMutex;
}

void XQConfigManager::loadConfigFile(const std::string& file) {
  std::lock_guard<std::mutex> guard(fileMutex(file));
  std::string content;
  // Stops before the map is touched: its settings stay as they are, and mUnreadFiles now makes
  // saveConfigs() read the file before writing it.
  if (readConfigFile(file, content) == XQAtomicFile::ReadResult::kFailedNow) {
    XQLog::error() << "loadConfigFile(): cannot read " << file << ", it is not saved until it reads";
    return;
  }
  // Covers both a file that exists nowhere and one of zero length. Neither is an error, and an
  // empty file is not removed.
  if (content.empty()) {
    XQLog::info() << "No config file, do nothing";
    return;
  }
  // While loading, the file's values replace those already in the map.
  if (!addConfigFile(file, content, false)) {
    XQLog::error() << "config file parse failed or not object,remove it";
    // With the unusable file gone, the next load finds nothing in the work folder and can turn to
    // the shipped file again.
    XQPathUtil::removeFile(workFilePath(file), true);
    return;
  }
  DumpConfig(file);
}

void XQConfigManager::saveConfigs(const std::string& file) {
  XQLog::debug() << "saveConfigs()";
  // Held from the map's picture to the renamed file: two saves at once land in the order their
  // pictures were taken, so an older picture never replaces a newer one in the file.
  std::lock_guard<std::mutex> guard(fileMutex(file));
  if (mUnreadFiles.contains(file)) {
    // The file could not be read when it was loaded: once it reads, the settings it holds that
    // the map lacks join the map (the map's own changes win), and the map is saved.
    std::string content;
    if (readConfigFile(file, content) == XQAtomicFile::ReadResult::kFailedNow) {
      XQLog::error() << "saveConfigs(): " << file << " was not read, not saved";
      return;
    }
    // Text that does not decode adds nothing to the map, and the save below then replaces it.
    if (!content.empty()) addConfigFile(file, content, true);
  }
  std::vector<std::string> unwritable;
  // The whole map is written each time, not just the changes. encode() takes the map's lock for
  // the picture; a setting changed after that goes into the file with the next save. Values it
  // cannot write are missing from the file but stay in the map.
  const std::string text = XQConfigFileCodec::encode(getConfigMap(file), &unwritable);
  for (size_t i = 0; i < unwritable.size(); ++i) {
    XQLog::error() << "Error: unkown type";
  }
  // A failed write is tried again at the next save; the file is never left half written.
  mWriteFile(workFilePath(file), text);
  DumpConfig(file);
}

// The branches cover the six types that XQConfigFileCodec::decode() can produce; a value of
// another type, set from code, ends in the error line. The map stays locked while it is logged,
// and null entries are passed over.
void XQConfigManager::DumpConfig(const std::string& file) {
  XQLog::debug() << "----------------------begin of " << file << "----------------------";
  const ConfigMap& map = getConfigMap(file);
  map.runLocked([&] {
    for (const auto& [key, value] : map) {
      if (!value) continue;
      if (value->is<int>()) {
        XQLog::debug() << "key: " << key << " value: " << value->value<int>();
      } else if (value->is<long long>()) {
        XQLog::debug() << "key: " << key << " value: " << value->value<long long>();
      } else if (value->is<bool>()) {
        XQLog::debug() << "key: " << key << " value: " << (value->value<bool>() ? 1 : 0);
      } else if (value->is<double>()) {
        XQLog::debug() << "key: " << key << " value: " << value->value<double>();
      } else if (value->is<std::string>()) {
        XQLog::debug() << "key: " << key << " value: " << value->text();
      } else if (value->is<std::vector<std::string>>()) {
        XQLog::debug() << "key: " << key << " value: " << value->value<std::vector<std::string>>().size()
                       << " elements";
      } else {
        XQLog::error() << "Error: unkown type";
      }
    }
  });
  XQLog::debug() << "----------------------end of " << file << "----------------------";
}

// Both sides have to agree: the host's option and the configuration held by the DNS manager.
// Before init() there is no DNS manager, so the answer is false.
bool XQConfigManager::getEnableUploadInParts() {
  const std::shared_ptr<XQChatConfigs> options = getChatConfigs();
  const std::shared_ptr<XQDNSManager> dnsManager = getDnsManager();
  return options && options->enableUploadInParts && dnsManager && dnsManager->isUploadInPartsEnabled();
}

// ---- Options, paths, login -----------------------------------------------------------------------

void XQConfigManager::init(std::shared_ptr<XQChatConfigs> configs) {
  XQLog::info() << "dns config mode is "
                << ((configs && configs->privateConfigs && configs->privateConfigs->enableDnsConfig) ? 1 : 0);
  XQLog::error() << "core version: " << PLEXO_VERSION;
  XQLog::error() << "git commit: " << build::kGitRevision;
  XQLog::error() << "sdk build no: " << build::kProjectVersion;
  // The options have to be in place before the files are loaded, because workPath() and
  // resourcePath() take the folders from them.
  updateChatConfigs(configs);
  XQLog::debug() << "XQConfigManager::init() ";
  // The files are loaded before the server-configuration manager starts: it may record an app
  // key in the app-id file, which must not replace the entries already stored there.
  mConfigFileNames.insert(CONFIG_FILE);
  mConfigFileNames.insert(APPID_APPKEY_FILE);
  // Walks a copy of the names, so the set can change while the files are being read.
  for (const std::string& file : mConfigFileNames.copy()) {
    loadConfigFile(file);
  }
  auto dnsManager = std::make_shared<XQDNSManager>(this, mApClientManager);
  {
    // The manager is built before the lock is taken and published under it, so another thread sees
    // either no manager or a finished one.
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    mDnsManager = dnsManager;
  }
  // An app key given by the host wins, and the stored one is then not even looked up.
  if (!getChatConfigs() || !appKey().empty()) return;
  std::string cachedAppKey;
  // The app-id file maps an app id to the app key that switchAppkeySuccess() recorded for it. A
  // host that gives just its id thus gets the key learned in an earlier run.
  if (!getConfig(appId(), cachedAppKey, APPID_APPKEY_FILE) || cachedAppKey.empty()) return;
  // The key came from the app-id file, so it is adopted without being recorded there again. It
  // still has to pass the check for a plain name, since the file may hold any string.
  if (!adoptAppKey(cachedAppKey, false)) XQLog::error() << "cached app key refused: not a plain name";
}

void XQConfigManager::updateChatConfigs(std::shared_ptr<XQChatConfigs> configs) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  // Swaps the pointer and leaves the old object alone: a method that already holds the former
  // options finishes its work with them.
  mChatConfigs = std::move(configs);
}

// The returned pointer keeps the options alive, but mMutex is released on return. Fields that this
// class changes later, such as appKey, downloadPath and clientResource, are therefore read
// elsewhere with the lock held, through appKey(), clientResource() or readChatConfigs().
std::shared_ptr<XQChatConfigs> XQConfigManager::getChatConfigs() const {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  return mChatConfigs;
}

// Rebuilds the path helper from the options and points both logs at its log path. It has to run
// again after each change of the download folder, because the helper is given the folders as they
// are now. Without options the present helper stays in place.
void XQConfigManager::updatePaths() {
  std::string workFolder;
  std::string logFolder;
  std::string downloadFolder;
  bool consoleLog = false;
  {
    // The folders are copied in one locked step, so they belong together. The helper is then built
    // and the logs are switched without mMutex held.
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    if (!mChatConfigs) return;
    workFolder = mChatConfigs->workPath;
    logFolder = mChatConfigs->logPath;
    downloadFolder = mChatConfigs->downloadPath;
    consoleLog = mChatConfigs->enableConsoleLog;
  }
  auto pathUtil = std::make_shared<XQPathUtil>(workFolder, logFolder, downloadFolder);
  for (const int index : {XQLog::kSdkLog, XQLog::kMessageLog}) {
    XQLog* log = XQLog::getInstance(index);
    log->mEnableConsoleLog = consoleLog;
    log->setLogPath(pathUtil->logPath());
  }
  XQLog::info() << "XQConfigManager::onInit(): logPath: " << pathUtil->logPath();
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  // Callers that fetched the former helper through getPathUtil() keep it alive and go on using its
  // paths.
  mPathUtil = std::move(pathUtil);
}

namespace {

// Replaces the first occurrence of the |options|' app id in their download folder by their app
// key; returns whether the folder named the app id.
bool downloadPathFollowsAppKey(XQChatConfigs& options) {
  // An empty id has to be ruled out first: find("") matches at position 0, and the replacement
  // would put the app key in front of the path.
  const size_t at = options.appId.empty() ? std::string::npos : options.downloadPath.find(options.appId);
  if (at == std::string::npos) return false;
  // With the id "id7", the key "org#app" and the folder "/d/id7/files", the folder becomes
  // "/d/org#app/files".
  options.downloadPath.replace(at, options.appId.size(), options.appKey);
  return true;
}

}  // namespace

// Gives the options their app key in one of two ways. With |record| the key is new:
// switchAppkeySuccess() stores it under the app id, moves the logs and adjusts the download
// folder. Without it the key was read from the app-id file, so only the options and paths change.
// False means that there are no options or that the key is not a plain name, and nothing has been
// changed.
bool XQConfigManager::adoptAppKey(const std::string& key, bool record) {
  // The key becomes part of the log and download paths (and is kept for the next start), so it
  // is checked before the options take it.
  if (!getChatConfigs() || !isPlainAppKey(key)) return false;
  if (record) {
    changeChatConfigs([&](XQChatConfigs& options) { options.appKey = key; });
    switchAppkeySuccess();
    return true;
  }
  XQLog::debug() << "XQConfigManager::has cached appkey";
  bool moved = false;
  // Key and download folder change under one lock, so a reader that holds it does not see the new
  // key beside the old folder.
  changeChatConfigs([&](XQChatConfigs& options) {
    options.appKey = key;
    moved = downloadPathFollowsAppKey(options);
  });
  if (moved) XQLog::info() << "download path with appId exist";
  updatePaths();
  XQLog::debug() << "download path with appId exist,update it with appkey";
  return true;
}

// Expects the new app key in the options already. It records the key under the app id and saves
// that file at once, has both logs move their files, and finally changes the download folder and
// rebuilds the paths from it.
void XQConfigManager::switchAppkeySuccess() {
  XQLog::debug() << "switchAppkeySuccess()";
  if (!getChatConfigs()) return;
  const std::string key = appKey();
  const std::string id = appId();
  setConfig(id, key, APPID_APPKEY_FILE);
  saveConfigs(APPID_APPKEY_FILE);
  if (!id.empty()) {
    XQLog::getInstance(XQLog::kSdkLog)->moveLogFiles(key, id);
    XQLog::getInstance(XQLog::kMessageLog)->moveLogFiles(key, id);
  }
  bool moved = false;
  changeChatConfigs([&](XQChatConfigs& options) { moved = downloadPathFollowsAppKey(options); });
  if (moved) XQLog::info() << "download path with appId exist";
  updatePaths();
  XQLog::debug() << "download path with appId exist,update it with appkey";
}

// Accepts a key that can serve as a name inside paths and URLs. appKeyPath() turns the first '#'
// into '/', so the parts on both sides of it must not be "." or ".." any more than the whole key.
// "org#app" passes; "", "a/b", ".." and "org#.." do not.
bool XQConfigManager::isPlainAppKey(const std::string& key) {
  // The explicit length 3 brings the zero byte into the set of refused characters; without it the
  // string would end at the backslash.
  if (key.empty() || key.find_first_of(std::string("/\\\0", 3)) != std::string::npos) return false;
  const auto dots = [](const std::string& part) { return part == "." || part == ".."; };
  const size_t hash = key.find('#');
  if (dots(key)) return false;
  return hash == std::string::npos || (!dots(key.substr(0, hash)) && !dots(key.substr(hash + 1)));
}

std::string XQConfigManager::resourcePath() const {
  const auto options = getChatConfigs();
  // Empty without options, which readConfigFile() takes to mean that there are no shipped files.
  return options ? options->resourcePath : std::string();
}

std::string XQConfigManager::workPath() const {
  const auto options = getChatConfigs();
  return options ? options->workPath : std::string();
}

// Reads under the lock, because adoptAppKey() can replace the string while other threads ask for
// it. A copy is returned for the same reason.
std::string XQConfigManager::appKey() const {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  return mChatConfigs ? mChatConfigs->appKey : std::string();
}

std::string XQConfigManager::appId() const {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  return mChatConfigs ? mChatConfigs->appId : std::string();
}

// Runs |change| with mMutex held, so several fields change as one step. The mutex is recursive, so
// |change| may call accessors of this class. Without options it is not called at all, and callers
// have to preset whatever it would have filled in, as adoptAppKey() does with |moved|.
void XQConfigManager::changeChatConfigs(const std::function<void(XQChatConfigs&)>& change) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (mChatConfigs) change(*mChatConfigs);
}

// The reading counterpart of changeChatConfigs(): the fields seen inside |read| belong to one
// state of the options. A reference to them must not be kept after the call.
void XQConfigManager::readChatConfigs(const std::function<void(const XQChatConfigs&)>& read) const {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (mChatConfigs) read(*mChatConfigs);
}

std::string XQConfigManager::loginExtensionInfo() const {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  return mChatConfigs ? mChatConfigs->loginExtensionInfo : std::string();
}

bool XQConfigManager::sandbox() const {
  const auto options = getChatConfigs();
  return options && options->sandbox;
}

std::string XQConfigManager::sdkVersion() const {
  const auto options = getChatConfigs();
  // An empty option counts as not given. OSVersion(), clientResource(), chatDomain() and
  // groupDomain() fall back to their defaults by the same rule.
  return options && !options->sdkVersion.empty() ? options->sdkVersion : std::string(PLEXO_VERSION);
}

std::string XQConfigManager::OSVersion() const {
  const auto options = getChatConfigs();
  return options && !options->osVersion.empty() ? options->osVersion : std::string(OS_VERSION);
}

std::string XQConfigManager::clientResource() const {
  // The lock is held for the test and the copy together, since setDeviceResource() can overwrite
  // this field.
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  const bool given = mChatConfigs && !mChatConfigs->clientResource.empty();
  return given ? mChatConfigs->clientResource : std::string(DEFAULT_RESOURCE);
}

std::string XQConfigManager::chatDomain() const {
  const auto options = getChatConfigs();
  const bool given = options && options->privateConfigs && !options->privateConfigs->chatDomain.empty();
  return given ? options->privateConfigs->chatDomain : std::string(DEFAULT_CHATDOMAIN);
}

std::string XQConfigManager::groupDomain() const {
  const auto options = getChatConfigs();
  const bool given = options && options->privateConfigs && !options->privateConfigs->groupDomain.empty();
  return given ? options->privateConfigs->groupDomain : std::string(DEFAULT_GROUPDOMAIN);
}

std::string XQConfigManager::rtcUrlDomain() const {
  const auto options = getChatConfigs();
  // There is no default for this domain; an empty string says that none is configured.
  return options && options->privateConfigs ? options->privateConfigs->rtcUrlDomain : std::string();
}

// Stores the lower-case form both here and in the present options, so "Phone_1" is read back as
// "phone_1" from either. Options that arrive later through updateChatConfigs() bring their own
// clientResource and do not receive this one.
void XQConfigManager::setDeviceResource(const std::string& resource) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  mDeviceResource = XQStringUtil::lowercaseString(resource);
  if (mChatConfigs) mChatConfigs->clientResource = mDeviceResource;
}

std::string XQConfigManager::deviceResource() const {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  return mDeviceResource;
}

std::shared_ptr<XQPathUtil> XQConfigManager::getPathUtil() const {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  return mPathUtil;
}

bool XQConfigManager::useReplacedMessageContents() const {
  const std::shared_ptr<XQChatConfigs> configs = getChatConfigs();
  return configs && configs->useReplacedMessageContents;
}

// An empty name means that nobody is logged in; the token methods rely on this.
std::string XQConfigManager::userName() const {
  std::lock_guard<std::recursive_mutex> guard(mTokenMutex);
  return mLoginInfo.mUserName;
}

std::string XQConfigManager::loginUser() const { return userName(); }

// Counts logins and logouts. A name alone cannot tell that a user logged out and in again while a
// request ran, but the number can: from 4, the logout makes it 5 and the new login 6.
uint64_t XQConfigManager::loginGeneration() const {
  std::lock_guard<std::recursive_mutex> guard(mTokenMutex);
  return mLoginGeneration;
}

std::string XQConfigManager::password() const {
  std::lock_guard<std::recursive_mutex> guard(mTokenMutex);
  return mLoginInfo.mPassword;
}

// Takes mLoginChangeMutex first, so a token save in progress finishes before the login changes.
// The other methods that need both mutexes lock them in this order too; the reverse order could
// deadlock.
void XQConfigManager::setLogin(const std::string& user, const std::string& credential, bool isToken) {
  std::lock_guard<std::recursive_mutex> ordering(mLoginChangeMutex);
  std::lock_guard<std::recursive_mutex> guard(mTokenMutex);
  mLoginInfo.mUserName = user;
  ++mLoginGeneration;
  // For a login by token, |credential| is itself the REST token and becomes the cached one at
  // once. Its time is not set here; loginSuccessSaveToken() does that.
  if (isToken) {
    mLoginInfo.mRestToken = credential;
    mTokenUser = user;
    return;
  }
  mLoginInfo.mPassword = credential;
  // A token the host fetched for someone else while nobody was logged in is not this user's: the
  // user's own is looked up in the store, or fetched, when first needed.
  if (!mLoginInfo.mRestToken.empty() && mTokenUser != user) {
    mLoginInfo.mRestToken.clear();
    // -1 marks the token as not looked up yet, and it is the one value at which token() reads the
    // store.
    mTokenTime = -1;
  }
}

std::string XQConfigManager::userAttachmentsPathForConversation(const std::string& user,
                                                                const std::string& conversationId) const {
  const std::shared_ptr<XQPathUtil> paths = getPathUtil();
  // Empty as long as no path helper exists.
  return paths ? paths->userAttachmentsPathForConversation(user, conversationId) : std::string();
}

std::shared_ptr<XQDNSManager> XQConfigManager::getDnsManager() const {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  return mDnsManager;
}

void XQConfigManager::setDatabase(std::shared_ptr<XQProfileStoreInterface> database) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  mDatabase = std::move(database);
}

std::shared_ptr<XQProfileStoreInterface> XQConfigManager::database() const {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  return mDatabase;
}

// Ends the login in one locked step, so no reader finds the old token beside an empty name.
void XQConfigManager::clearLoginInfo() {
  std::lock_guard<std::recursive_mutex> ordering(mLoginChangeMutex);
  std::lock_guard<std::recursive_mutex> guard(mTokenMutex);
  mLoginInfo.mUserName.clear();
  mLoginInfo.mPassword.clear();
  mLoginInfo.mRestToken.clear();
  mTokenUser.clear();
  // Zero, unlike -1, does not ask for a store lookup: token() finds the cached token empty and
  // goes straight to a fetch, which fails for an empty user.
  mTokenTime = 0;
  // The new number makes answers to token requests begun for the ended login count as outdated.
  ++mLoginGeneration;
}

// ---- Base URLs -----------------------------------------------------------------------------------

std::string XQConfigManager::appKeyPath() const {
  // Gives the app key its URL form: "org#app" becomes "org/app". Just the first '#' is replaced,
  // the same one at which isPlainAppKey() splits the key.
  std::string path = appKey();
  const size_t hash = path.find('#');
  if (hash != std::string::npos) path[hash] = '/';
  return path;
}

std::string XQConfigManager::withAppKeyPath(const std::string& base, bool withAppKey) const {
  if (base.empty() || !withAppKey) return base;
  return base + "/" + appKeyPath();
}

// Without a DNS manager the service counts as enabled. Token, encryption and device calls ask this
// before they send anything and answer SERVER_SERVING_DISABLED.
bool XQConfigManager::servingDisabled() const {
  const std::shared_ptr<XQDNSManager> dnsManager = getDnsManager();
  return dnsManager && dnsManager->servingConfig().servingType == 2;
}

std::string XQConfigManager::restBaseUrl(bool withAppKey, bool backupChannel) {
  XQLog::debug() << "restBaseUrl()";
  if (backupChannel) XQLog::debug() << "restBaseUrl(), using backup channel";
  // Priority 1 is the main host and 2 the backup, here and in getHttpsRestBaseUrl().
  return restUrlWithPriority(withAppKey, backupChannel ? 2 : 1);
}

std::string XQConfigManager::restBackupUrl(bool withAppKey) {
  XQLog::debug() << "restBaseUrl()";
  return restUrlWithPriority(withAppKey, 2);
}

// An empty string is the one sign of failure, whether there is no DNS manager, no host of that
// priority or a disabled service. Callers have to test for it before they append a path.
std::string XQConfigManager::restUrlWithPriority(bool withAppKey, int priority) {
  const std::shared_ptr<XQDNSManager> dnsManager = getDnsManager();
  if (!dnsManager) return {};
  XQDNSManager::Host host;
  const auto error = dnsManager->getHostWithPriority(priority, XQDNSManager::HOST_REST, host, true);
  // A null error counts as success here, whereas getHttpsRestBaseUrl() takes it as a failure.
  if (error && error->mErrorCode != XQError::EM_NO_ERROR) return {};
  if (servingDisabled()) return {};
  return withAppKeyPath(host.toUrl(), withAppKey);
}


std::string XQConfigManager::getHttpsRestBaseUrl(bool withAppKey, bool second) {
  const std::shared_ptr<XQDNSManager> dnsManager = getDnsManager();
  if (!dnsManager) return {};
  XQDNSManager::Host host;
  const auto error = dnsManager->getHttpsHostWithPriority(host, second ? 2 : 1, true);
  // A choice that found no https host leaves the host empty: no URL then either.
  if (!error || error->mErrorCode != XQError::EM_NO_ERROR || host.address().empty()) return {};
  return withAppKeyPath(host.toUrl(), withAppKey);
}

// Gives the base without the app key path, from the https hosts when the options demand https only
// and from the ordinary REST hosts otherwise.
std::string XQConfigManager::fileHostBaseUrl(bool backupChannel) {
  const std::shared_ptr<XQChatConfigs> options = getChatConfigs();
  const bool httpsOnly = options && options->usingHttpsOnly;
  const auto base = [&](bool backup) {
    return httpsOnly ? getHttpsRestBaseUrl(false, backup) : restBaseUrl(false, backup);
  };
  std::string url = base(backupChannel);
  // A missing backup host falls back to the main one, so the result is empty only when neither
  // gives a URL.
  if (url.empty() && backupChannel) url = base(false);
  return url;
}

std::string XQConfigManager::monitorBaseUrl() const {
  XQLog::debug() << "monitorBaseUrl()";
  const std::shared_ptr<XQDNSManager> dnsManager = getDnsManager();
  if (!dnsManager) return {};
  XQDNSManager::Host host;
  dnsManager->getCurrentHost(XQDNSManager::HOST_MONITOR, host, false);
  if (servingDisabled()) return {};
  // The outcome of the lookup is read from the host itself: a usable one has a protocol and at
  // least a domain or an IP address.
  if (host.protocol.empty() || (host.domain.empty() && host.ip.empty())) return {};
  return host.toUrl();
}

XQReportConfigInterface::ChatConfigs XQConfigManager::reportChatConfigs() const {
  ChatConfigs configs;
  const std::shared_ptr<XQChatConfigs> options = getChatConfigs();
  if (!options) return configs;
  // Goes through appKey() and not through |options|, because the key can be replaced while this
  // runs.
  configs.appKey = appKey();
  configs.osType = options->osType;
  configs.osVersion = options->osVersion;
  configs.installId = options->deviceUuid;
  configs.deviceId = options->deviceDid;
  configs.serviceId = options->serviceId;
  return configs;
}

std::optional<std::string> XQConfigManager::getUrlChannel(const std::string& host) const {
  const std::shared_ptr<XQDNSManager> dnsManager = getDnsManager();
  if (!dnsManager) return std::nullopt;
  return dnsManager->getUrlChannel(host);
}

// ---- REST token ------------------------------------------------------------------------------------

void XQConfigManager::setRestTimeouts(const RestTimeouts& timeouts) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  mRestTimeouts = timeouts;
}

// Returned by value. A REST call reads its limit once before the first attempt, so a change
// applies to later calls and not to a second attempt already under way.
XQConfigManager::RestTimeouts XQConfigManager::restTimeouts() const {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  return mRestTimeouts;
}

std::string XQConfigManager::cachedToken() const {
  std::lock_guard<std::recursive_mutex> guard(mTokenMutex);
  return mLoginInfo.mRestToken;
}

void XQConfigManager::storeToken(const std::string& token, int64_t timeMs) {
  // The mutex is recursive, so storeTokenOf() can lock it again. Holding it here keeps the user
  // name and the token from belonging to different logins.
  std::lock_guard<std::recursive_mutex> guard(mTokenMutex);
  storeTokenOf(mLoginInfo.mUserName, token, timeMs);
}

// Changes the cache only; saveLoginTokenInStore() writes the store. Token, owner and time are set
// together: setLogin() uses the owner to decide whether the token fits the next login, and token()
// uses the time for its age.
void XQConfigManager::storeTokenOf(const std::string& user, const std::string& token, int64_t timeMs) {
  std::lock_guard<std::recursive_mutex> guard(mTokenMutex);
  mLoginInfo.mRestToken = token;
  mTokenUser = user;
  mTokenTime = timeMs;
}

bool XQConfigManager::isCurrentLogin(const std::string& user, const std::string& password) const {
  // Empty values have to be refused first. When nobody is logged in, name and password are both
  // empty, and two empty arguments would otherwise count as the current login.
  if (user.empty() || password.empty()) return false;
  std::lock_guard<std::recursive_mutex> guard(mTokenMutex);
  return mLoginInfo.mUserName == user && mLoginInfo.mPassword == password;
}

int XQConfigManager::fetchToken(const std::string& user, const std::string& password,
                                std::shared_ptr<XQRequestReport> report) {
  // Without a login number the answer is judged by user name alone: it is kept if that user, or
  // nobody, is logged in when it arrives.
  return fetchToken(user, password, std::move(report), nullptr, nullptr);
}

int XQConfigManager::fetchTokenForLogin(std::shared_ptr<XQRequestReport> report, std::string* kept) {
  std::string user;
  std::string password;
  uint64_t generation = 0;
  {
    // Name, password and number are copied under one lock, so they describe the same login. The
    // lock is released before the request, which may take long.
    std::lock_guard<std::recursive_mutex> guard(mTokenMutex);
    user = mLoginInfo.mUserName;
    password = mLoginInfo.mPassword;
    generation = mLoginGeneration;
  }
  return fetchToken(user, password, std::move(report), &generation, kept);
}

// Asks the server through fetchTokenForUser() with no lock held and afterwards decides under the
// locks what becomes of the answer. A null |loginGeneration| skips the test for an ended login.
// |kept| may be null and is written only on success. Without a report from the caller, one is
// created and completed here; a report passed in is left for its owner to complete.
int XQConfigManager::fetchToken(const std::string& user, const std::string& password,
                                std::shared_ptr<XQRequestReport> report, const uint64_t* loginGeneration,
                                std::string* kept) {
  XQLog::debug() << "fetchToken()";
  const bool ownsReport = !report;
  if (ownsReport) report = std::make_shared<XQRequestReport>(XQReportEvent::USER_FETCH_TOKEN);
  XQTimeTag tag;
  tag.startTime = XQTimeTag::now();
  std::string token;
  int code = fetchTokenForUser(user, password, token, report);
  tag.endTime = XQTimeTag::now();
  XQCollector::collectRetrieveTokenTime(tag);
  // The answer may come after the login it was asked for has ended. Whatever it says then belongs
  // to that login: a token of a user who has logged out must not become the cached token of
  // whoever logs in next, and a refusal must not end the next login. A login set or cleared
  // waits until a kept token is in the store too; the store itself is written after the token
  // lock is let go, since the store reads the login under its own lock.
  {
    std::lock_guard<std::recursive_mutex> ordering(mLoginChangeMutex);
    bool save = false;
    int64_t savedAt = 0;
    {
      std::lock_guard<std::recursive_mutex> guard(mTokenMutex);
      // Compares numbers, not names. If the request began at 7 and a logout and a login made it 9,
      // the answer is dropped even when it is a valid token for the same user name.
      if (loginGeneration && *loginGeneration != mLoginGeneration) {
        XQLog::warning() << "fetchToken: the login ended meanwhile, answer " << code << " dropped";
        code = XQError::USER_NOT_LOGIN;
      } else if (code != XQError::EM_NO_ERROR) {
        XQLog::error() << "fetchToken can't fetch user token: " << code;
      } else if (!mLoginInfo.mUserName.empty() && mLoginInfo.mUserName != user) {
        // Another user logged in while the request ran (a service check asks for the token of the
        // user it checks): only the logged-in user's token is cached and stored, in that user's store.
        XQLog::debug() << "fetchToken success, not kept: another user is logged in";
        if (kept) *kept = token;
      } else {
        XQLog::debug() << "fetchToken success ";
        savedAt = now();
        // This also runs when nobody is logged in. The token is then cached under the name it was
        // fetched for, so a login of that user can take it over, and saveLoginTokenInStore()
        // writes nothing.
        storeTokenOf(user, token, savedAt);
        save = true;
        // The caller gets the token kept here: the cached one may already be the next login's.
        if (kept) *kept = token;
      }
    }
    if (save) saveLoginTokenInStore(user, token, savedAt);
  }
  if (ownsReport) report->reportOperationInfo(tag.elapsedMs(), code, errorText(code));
  return code;
}

// Gets a token for one REST call, for whichever user that call concerns. For the logged-in user it
// goes through fetchToken() and renews the cached token; for another user the token is just handed
// back. On failure |token| keeps its former value.
int XQConfigManager::fetchTokenForCall(const std::string& user, const std::string& password, std::string& token,
                                       std::shared_ptr<XQRequestReport> report) {
  // Only the logged-in user's token is cached and stored: the store keeps one row, the current
  // user's, and every REST call of the managers carries the cached token.
  uint64_t generation = 0;
  bool loggedInUser = false;
  {
    std::lock_guard<std::recursive_mutex> guard(mTokenMutex);
    loggedInUser = user == mLoginInfo.mUserName;
    generation = mLoginGeneration;
  }
  if (loggedInUser) {
    // Kept only while that login lasts, as for the login's own fetch.
    std::string kept;
    const int code = fetchToken(user, password, std::move(report), &generation, &kept);
    if (code == XQError::EM_NO_ERROR) token = kept;
    return code;
  }
  return fetchTokenForUser(user, password, token, std::move(report));
}

// Serves a host that asks for a token itself. While someone is logged in, this is the same as
// fetching for a call. With nobody logged in, the token is cached for a login that may follow, and
// setLogin() drops it if a different user logs in with a password.
int XQConfigManager::fetchTokenForHost(const std::string& user, const std::string& password, std::string& token) {
  bool loggedOut = false;
  uint64_t generation = 0;
  {
    std::lock_guard<std::recursive_mutex> guard(mTokenMutex);
    loggedOut = mLoginInfo.mUserName.empty();
    generation = mLoginGeneration;
  }
  if (!loggedOut) return fetchTokenForCall(user, password, token, nullptr);
  // A login made while the request runs has its own token: this one is kept only while nobody
  // has logged in since.
  std::string kept;
  // If a login is made meanwhile, the number differs, and the host receives USER_NOT_LOGIN in
  // place of a token.
  const int code = fetchToken(user, password, nullptr, &generation, &kept);
  if (code == XQError::EM_NO_ERROR) token = kept;
  return code;
}

// Posts the credentials to the token address and touches neither cache nor store; |token| is
// written on success alone. It makes at most two attempts. A success status, 404 or 400 ends the
// loop, and another status moves on to the backup host. With 503 from the main host and 200 from
// the backup, the second attempt returns the token; with 503 from both, the result is
// SERVER_NOT_REACHABLE.
int XQConfigManager::fetchTokenForUser(const std::string& user, const std::string& password, std::string& token,
                                       std::shared_ptr<XQRequestReport> report) {
  // Asked before the base URL, which is empty for a disabled service too; the caller would
  // otherwise be told that no URL was found.
  if (servingDisabled()) return XQError::SERVER_SERVING_DISABLED;
  if (user.empty() || password.empty()) {
    XQLog::error() << "fetchTokenForUser(): user or password empty";
    return XQError::INVALID_USER_NAME;
  }
  const std::shared_ptr<XQChatConfigs> options = getChatConfigs();
  const bool httpsOnly = options && options->usingHttpsOnly;
  const std::string base = httpsOnly ? getHttpsRestBaseUrl(true, false) : restBaseUrl(true, false);
  if (base.empty()) {
    XQLog::error() << "fetchTokenForUser(): no matching base url exists !";
    return XQError::SERVER_GET_RESTURL_FAILED;
  }
  std::string url = base + "/token";
  XQLog::debug() << "fetchTokenForUser()" << url;
  XQMap<std::string, XQAttributeValue> parameters;
  parameters.insert_or_assign("grant_type", XQAttributeValue("password"));
  parameters.insert_or_assign("username", XQAttributeValue(user));
  parameters.insert_or_assign("password", XQAttributeValue(password));
  const long timeout = restTimeouts().token;
  int result = XQError::EM_NO_ERROR;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    XQHttpRequest request(url, XQVector<std::string>(), parameters, timeout);
    std::string answer;
    const long status = request.performWithMethod(answer, "POST");
    const int spent = request.httpTimeSpent();
    if (XQHttpRequest::isSuccessStatus(status)) {
      rapidjson::Document document;
      // The token is handed to the host as text and sent in request header lines: one whose
      // escapes decode to bytes that are not UTF-8, or to a zero byte (which ends it wherever it
      // is read as a C string), is no token.
      std::optional<std::string> issued;
      if (XQJsonReader::parse(answer, document) && document.IsObject()) {
        issued = XQJsonReader::stringMember(document, "access_token");
      }
      if (issued && XQStringUtil::isValidUtf8(*issued) && issued->find('\0') == std::string::npos) {
        token = std::move(*issued);
        if (report) {
          report->requestCollectRestEvent("User_fetchToken", attempt, spent, static_cast<int>(status),
                                          errorText(XQError::EM_NO_ERROR), url, "POST");
        }
        return XQError::EM_NO_ERROR;
      }
      // The server answered but gave no usable token. This ends the loop; the backup host is not
      // tried.
      result = XQError::SERVER_UNKNOWN_ERROR;
    } else {
      XQLog::error() << "fetchTokenForUser return code : " << status << "  response : " << answer
                     << " and error desc: " << request.getErrorDesc();
      if (status == 404) {
        result = XQError::USER_NOT_FOUND;
      } else if (status == 400) {
        // Status 400 stands for two cases that only the text of the answer separates: an account
        // that is not activated and refused credentials.
        if (answer.find("user not activated") != std::string::npos) {
          XQLog::error() << "user is not activated";
          result = XQError::SERVER_SERVING_DISABLED;
        } else {
          result = XQError::USER_AUTHENTICATION_FAILED;
        }
      } else {
        result = XQError::SERVER_NOT_REACHABLE;
        const std::string backup = httpsOnly ? getHttpsRestBaseUrl(true, true) : restBaseUrl(true, true);
        if (!backup.empty()) {
          // Recorded here because the continue below skips the common report after the branches.
          if (report) {
            report->requestCollectRestEvent("User_fetchToken", attempt, spent, static_cast<int>(status),
                                            errorText(XQError::SERVER_NOT_REACHABLE), url, "POST");
          }
          url = backup + "/token";
          continue;
        }
      }
    }
    // Records a first attempt that ends the loop. One that moved on to the backup host has been
    // recorded above, so it is not counted twice.
    if (attempt == 1 && report) {
      report->requestCollectRestEvent("User_fetchToken", 1, spent, static_cast<int>(status), errorText(result), url,
                                      "POST");
    }
    break;
  }
  return result;
}

// Looks for a token in three places in turn: the cache, the store, if it has not been consulted
// yet, and the server. |force| skips the first two. |out| is cleared at the start, so it is empty
// whenever the returned error carries a failure; the error pointer itself is never null.
std::shared_ptr<XQError> XQConfigManager::token(std::string& out, bool force,
                                                std::shared_ptr<XQRequestReport> report) {
  auto error = std::make_shared<XQError>(XQError::EM_NO_ERROR);
  out.clear();
  if (!force) {
    // A token not yet looked up is read from the store without the token lock held (the store
    // reads the login under its own lock). What is read is taken while the cache is still not
    // looked up; a login set or cleared meanwhile has the lookup made again, for it.
    for (;;) {
      std::string user;
      uint64_t generation = 0;
      {
        std::lock_guard<std::recursive_mutex> guard(mTokenMutex);
        if (mTokenTime != -1) break;
        user = mLoginInfo.mUserName;
        generation = mLoginGeneration;
      }
      std::string stored;
      long long storedAt = 0;
      const auto store = database();
      const bool found = store && store->getToken(user, stored, storedAt);
      std::lock_guard<std::recursive_mutex> guard(mTokenMutex);
      // Another login has begun or this one has ended, so the row just read may be the wrong
      // user's. The guard is released at the end of this pass, and the loop starts over with the
      // present login.
      if (generation != mLoginGeneration) continue;
      // The time is tested again because another thread may have cached a newer token while the
      // store was being read. If nothing was found it stays -1, and the next call looks again.
      if (found && mTokenTime == -1) storeTokenOf(user, stored, storedAt);
      break;
    }
    std::lock_guard<std::recursive_mutex> guard(mTokenMutex);
    // A token exactly kTokenReuseMs old is still used, and one millisecond later it is not. The
    // test for an empty token is needed because a login may have a time set but no token.
    if (!mLoginInfo.mRestToken.empty() && now() - mTokenTime <= kTokenReuseMs) {
      XQLog::debug() << "token is valid";
      out = mLoginInfo.mRestToken;
      return error;
    }
  }
  // A token that comes after this login ended is not cached for the next one.
  std::string kept;
  // The cached token is absent or too old, or a new one was demanded. The fetch runs after the
  // guard above has been released, so other threads can read the login during the request.
  const int code = fetchTokenForLogin(std::move(report), &kept);
  if (code == XQError::EM_NO_ERROR) {
    out = kept;
  } else {
    error->setErrorCode(code);
  }
  return error;
}

// Drops the error; an empty string is all that tells of a failure.
std::string XQConfigManager::token(bool force, std::shared_ptr<XQRequestReport> report) {
  std::string out;
  token(out, force, std::move(report));
  return out;
}

std::string XQConfigManager::restToken(bool force, std::shared_ptr<XQRequestReport> report) {
  // When no token can be had, the prefix alone is returned, so the result is not empty even then.
  return "Bearer " + token(force, std::move(report));
}

// Replaces the authorization line in |headers| by one with a freshly fetched token. Without
// headers or without a report it does nothing.
void XQConfigManager::resetRestToken(XQVector<std::string>& headers, std::shared_ptr<XQRequestReport> report) {
  if (headers.empty() || !report) return;
  // The old line is found by building it again from the present token, so it must be spelled
  // exactly as the requests here write it, with no space after the colon.
  const std::string current = "Authorization:" + restToken(false, nullptr);
  headers.runLocked([&] {
    for (auto line = headers.begin(); line != headers.end(); ++line) {
      if (*line == current) {
        headers.erase(line);
        // The erase invalidates the iterator, so the loop has to end with the first match.
        break;
      }
    }
  });
  // The forced fetch may wait for the server, so it runs after the lock on |headers| has been
  // released. The new line goes to the end, whatever the place of the old one.
  headers.push_back("Authorization:" + restToken(true, std::move(report)));
}

void XQConfigManager::saveToken(const std::string& token) {
  XQLog::debug() << "saveToken success ";
  const int64_t savedAt = now();
  // As for a fetched token, a login set or cleared waits until the token is in the store.
  std::lock_guard<std::recursive_mutex> ordering(mLoginChangeMutex);
  std::string user;
  {
    // Held over both steps, so |user| is the one whose token has just been cached. storeToken()
    // locks the recursive mutex a second time.
    std::lock_guard<std::recursive_mutex> guard(mTokenMutex);
    storeToken(token, savedAt);
    user = mLoginInfo.mUserName;
  }
  saveLoginTokenInStore(user, token, savedAt);
}

// Stamps the token of the login that has just succeeded with the present time and stores it. For a
// login by token this is where its age starts to count, since setLogin() sets no time.
void XQConfigManager::loginSuccessSaveToken() {
  XQLog::debug() << "loginSuccessSaveToken()";
  const int64_t savedAt = now();
  std::lock_guard<std::recursive_mutex> ordering(mLoginChangeMutex);
  std::string token;
  std::string user;
  {
    std::lock_guard<std::recursive_mutex> guard(mTokenMutex);
    mTokenTime = savedAt;
    token = mLoginInfo.mRestToken;
    user = mLoginInfo.mUserName;
  }
  saveLoginTokenInStore(user, token, savedAt);
}

// Callers hold mLoginChangeMutex, so the login tested here cannot change before the write is done.
// They have released mTokenMutex, because the store reads the login under its own lock and the two
// locks could otherwise be taken in opposite orders.
void XQConfigManager::saveLoginTokenInStore(const std::string& user, const std::string& token, int64_t savedAt) {
  // The store writes the row of the user it is open for. With nobody logged in it may still be
  // the last login's, or already the next login's (opened before its login is set); a service
  // check's login has no store of its own, and a login begun beside it may have opened its
  // user's. So only a token of the logged-in user is written, and only into that user's store.
  if (user.empty() || user != userName()) return;
  const auto store = database();
  if (store && store->isOpenFor(user)) store->saveToken(user, token, savedAt);
}

// Asks when |token| expires, in the name of the logged-in user; the cached token plays no part.
// |expiry| is written only when the answer holds an integer "expire_timestamp", so callers have to
// look at |error| first.
void XQConfigManager::getTokenExpireTs(const std::string& token, int64_t& expiry, XQError& error) {
  if (token.empty()) {
    error.setErrorCode(XQError::INVALID_TOKEN);
    return;
  }
  const std::string user = userName();
  if (user.empty()) {
    XQLog::error() << "getTokenExpireTs failed:userId is empty";
    error.setErrorCode(XQError::INVALID_USER_NAME);
    return;
  }
  error.setErrorCode(XQError::EM_NO_ERROR);
  const std::string path = "/sdk/users/" + XQStringUtil::urlPathSegment(user) + "/token/expires";
  std::string url = restBaseUrl(true, false) + path;
  const XQVector<std::string> headers{"Authorization:Bearer " + token, "Content-Type: application/json"};
  const long timeout = restTimeouts().tokenExpiry;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    XQHttpRequest request(url, headers, XQMap<std::string, XQAttributeValue>(), timeout);
    std::string answer;
    const long status = request.performWithMethod(answer, "GET");
    XQLog::error() << "get token expiredTs response: " << answer << " code:" << status;
    if (XQHttpRequest::isSuccessStatus(status)) {
      rapidjson::Document document;
      // HasMember() has to come before the subscript, since looking up a missing member that way
      // is an assertion failure in RapidJSON; GetInt64() likewise needs the type test before it.
      if (XQJsonReader::parse(answer, document) && document.IsObject() && document.HasMember("expire_timestamp") &&
          document["expire_timestamp"].IsInt64()) {
        expiry = document["expire_timestamp"].GetInt64();
        error.setErrorCode(XQError::EM_NO_ERROR);
      } else {
        error.setErrorCode(XQError::SERVER_UNKNOWN_ERROR);
      }
      return;
    }
    // These answers are a verdict on the token itself, so the backup host is not asked. Other
    // failures go on to it.
    if (status == 400 || status == 401) {
      error.setErrorCode(XQError::INVALID_TOKEN);
      return;
    }
    // Set before the next attempt, so the error stands if there is no backup host or if that one
    // fails too.
    error.setErrorCode(XQError::SERVER_UNKNOWN_ERROR);
    const std::string backup = restBaseUrl(true, true);
    if (backup.empty()) return;
    url = backup + path;
  }
}

// ---- Encryption information ------------------------------------------------------------------------

int XQConfigManager::fetchEncryptionInfo(std::string& publicKey, int& encryptType,
                                         std::shared_ptr<XQRequestReport> report, const std::string& bearerToken) {
  return keepEncryptionInfo(fetchEncryptionInfoForUser(publicKey, encryptType, std::move(report), bearerToken),
                            publicKey, encryptType);
}

int XQConfigManager::keepEncryptionInfo(int code, const std::string& publicKey, int encryptType) {
  if (code == XQError::EM_NO_ERROR) {
    // A store that is missing or fails to save does not change the result: the caller has the
    // server's answer either way.
    if (const auto store = database()) store->saveEncryptionInfo(publicKey, encryptType);
    XQLog::debug() << "fetchEncryptionInfo success ";
  } else {
    XQLog::error() << "fetchEncryptionInfo failure : " << code;
  }
  return code;
}

int XQConfigManager::fetchEncryptionInfoForUser(std::string& publicKey, int& encryptType,
                                                std::shared_ptr<XQRequestReport> report,
                                                const std::string& bearerToken) {
  // Unlike the token and device calls, this one makes a single attempt on the main host.
  if (servingDisabled()) return XQError::SERVER_SERVING_DISABLED;
  return requestEncryptionInfo(restBaseUrl(true, false) + "/security", publicKey, encryptType, std::move(report),
                               bearerToken);
}

int XQConfigManager::fetchAuthenticatedEncryptionInfo(std::string& publicKey, int& encryptType,
                                                      const std::string& bearerToken) {
  if (servingDisabled()) return XQError::SERVER_SERVING_DISABLED;
  const std::string base = restBaseUrl(true, false);
  if (XQStringUtil::lowercaseString(base.substr(0, 8)) != "https://") {
    XQLog::error() << "fetchAuthenticatedEncryptionInfo: the REST host is not HTTPS";
    return XQError::SERVER_UNKNOWN_ERROR;
  }
  return keepEncryptionInfo(requestEncryptionInfo(base + "/security", publicKey, encryptType, nullptr, bearerToken),
                            publicKey, encryptType);
}

// Sends one GET with |bearerToken| or, when that is empty, with the login's own token. Fields that
// are missing from the answer or have another type leave |publicKey| and |encryptType| unchanged,
// and the result is still EM_NO_ERROR as long as the answer parses. Callers therefore have to
// preset both.
int XQConfigManager::requestEncryptionInfo(const std::string& url, std::string& publicKey, int& encryptType,
                                           std::shared_ptr<XQRequestReport> report,
                                           const std::string& bearerToken) {
  XQLog::debug() << "fetchEncryptionInfoForUser()" << url;
  const std::string authorization = bearerToken.empty() ? restToken(false, nullptr) : "Bearer " + bearerToken;
  const XQVector<std::string> headers{"Authorization:" + authorization};
  XQHttpRequest request(url, headers, XQMap<std::string, XQAttributeValue>(), restTimeouts().encryptionInfo);
  std::string answer;
  const long status = request.performWithMethod(answer, "GET");
  if (report) {
    report->requestCollectRestEvent("User_fetchEncryptionInfo", 1, request.httpTimeSpent(), static_cast<int>(status),
                                    request.getErrorDesc(), url, "GET");
  }
  if (!XQHttpRequest::isSuccessStatus(status)) {
    XQLog::error() << "fetchEncryptionInfoForUser return code : " << status << "  response : " << answer
                   << " and error desc: " << request.getErrorDesc();
    return XQError::SERVER_UNKNOWN_ERROR;
  }
  rapidjson::Document document;
  if (!XQJsonReader::parse(answer, document)) return XQError::SERVER_UNKNOWN_ERROR;
  if (const rapidjson::Value* data = dataObject(document)) {
    const auto key = data->FindMember("public_key");
    if (key != data->MemberEnd() && key->value.IsString()) {
      publicKey.assign(key->value.GetString(), key->value.GetStringLength());
    }
    const auto enabled = data->FindMember("app_security_enabled");
    if (enabled != data->MemberEnd() && enabled->value.IsBool()) {
      encryptType = enabled->value.GetBool() ? 1 : 0;
    }
  }
  return XQError::EM_NO_ERROR;
}

bool XQConfigManager::setEncryptionInfo(const std::string& publicKey, int encryptType) {
  const auto store = database();
  // False without a store as well as for a failed save; encryptionInfo() answers in the same way.
  return store && store->saveEncryptionInfo(publicKey, encryptType);
}

bool XQConfigManager::encryptionInfo(std::string& publicKey, int& encryptType) {
  const auto store = database();
  return store && store->getEncryptionInfo(publicKey, encryptType);
}

// ---- Devices ---------------------------------------------------------------------------------------

std::vector<std::shared_ptr<XQDeviceInfo>> XQConfigManager::getLoggedInDevicesFromServer(
    const std::string& user, const std::string& password, XQError& error, std::shared_ptr<XQRequestReport> report) {
  // nullopt allows the call to fetch a token with the password. A token given by the caller, even
  // an empty one, is used as it is and not renewed.
  return loggedInDevices(user, password, std::nullopt, error, std::move(report));
}

std::vector<std::shared_ptr<XQDeviceInfo>> XQConfigManager::getLoggedInDevicesFromServerWithToken(
    const std::string& user, const std::string& token, XQError& error, std::shared_ptr<XQRequestReport> report) {
  return loggedInDevices(user, std::string(), token, error, std::move(report));
}

// Fetches the device list in at most two attempts. The token comes from the caller, from the
// current login if user and password match it, or from a fetch with the password inside the loop.
// The second attempt differs from the first either in the token or in the host, as
// failOverDeviceCall() decides. On failure the list is empty and |error| tells why.
std::vector<std::shared_ptr<XQDeviceInfo>> XQConfigManager::loggedInDevices(
    const std::string& user, const std::string& password, const std::optional<std::string>& fixedToken,
    XQError& error, std::shared_ptr<XQRequestReport> report) {
  error.setErrorCode(XQError::EM_NO_ERROR);
  std::vector<std::shared_ptr<XQDeviceInfo>> devices;
  std::string token;
  bool reused = false;
  if (fixedToken) {
    token = *fixedToken;
  } else if (isCurrentLogin(user, password)) {
    // This may come back empty; the loop then fetches a token with the password as if there had
    // been no login.
    token = this->token(false, report);
    reused = true;
  }
  const std::string path = "/users/" + XQStringUtil::urlPathSegment(user) + "/resources";
  std::string url = restBaseUrl(true, false) + path;
  XQLog::debug() << (fixedToken ? "getLoggedInDevicesFromServerWithToken()" : "getDeviceResoucesFromServer()") << url;
  const bool ownsReport = !report;
  if (ownsReport) report = std::make_shared<XQRequestReport>(XQReportEvent::USER_LOGGEDIN_OTHER_PLATFORM);
  XQTimeTag timing;
  timing.startTime = XQTimeTag::now();
  const long timeout = restTimeouts().devices;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    // A failed first attempt has left its error here, and a successful second one must not return
    // it.
    error.setErrorCode(XQError::EM_NO_ERROR);
    if (servingDisabled()) {
      error.setErrorCode(XQError::SERVER_SERVING_DISABLED);
      break;
    }
    // Reached without a matching login, and again after a refused login token has been cleared.
    if (!fixedToken && token.empty()) {
      const int code = fetchTokenForCall(user, password, token, report);
      if (code != XQError::EM_NO_ERROR) {
        error.setErrorCode(code);
        break;
      }
    }
    const XQVector<std::string> headers{"Authorization:Bearer " + token};
    XQHttpRequest request(url, headers, XQMap<std::string, XQAttributeValue>(), timeout);
    std::string answer;
    const long status = request.performWithMethod(answer, "GET");
    report->requestCollectRestEvent("User_LogginedDevices", attempt, request.httpTimeSpent(), static_cast<int>(status),
                                    request.getErrorDesc(), url, "GET");
    if (!XQHttpRequest::isSuccessStatus(status)) {
      XQLog::error() << "getDeviceResoucesFromServer return code : " << status << "  response : " << answer
                     << " and error desc: " << request.getErrorDesc();
      failOverDeviceCall(status, reused, token, error, url, path);
      continue;
    }
    rapidjson::Document document;
    const rapidjson::Value* data =
        XQJsonReader::parse(answer, document) ? XQJsonReader::arrayMember(document, "data") : nullptr;
    if (data == nullptr) {
      error.setErrorCode(XQError::SERVER_UNKNOWN_ERROR);
      break;
    }
    for (const auto& element : data->GetArray()) {
      // Elements that are not objects are skipped, and a device whose text fields are missing
      // keeps its defaults, so one odd entry does not spoil the list.
      if (!element.IsObject()) continue;
      auto device = std::make_shared<XQDeviceInfo>();
      const auto text = [&](const char* name, std::string& out) {
        const auto member = element.FindMember(name);
        if (member != element.MemberEnd() && member->value.IsString()) {
          out.assign(member->value.GetString(), member->value.GetStringLength());
        }
      };
      text("res", device->resource);
      text("device_uuid", device->deviceUUID);
      text("device_name", device->deviceName);
      devices.push_back(std::move(device));
    }
    // An empty array counts as success: the user simply has no devices listed.
    break;
  }
  // A report from the caller is left open for the caller to complete.
  if (ownsReport) {
    timing.endTime = XQTimeTag::now();
    report->reportOperationInfo(timing.elapsedMs(), error.mErrorCode, error.mDescription);
  }
  return devices;
}

// Prepares the second attempt of a device call by changing one thing. A 401 on the login's cached
// token clears the token; any other failure, including a 401 on a token that was given or just
// fetched, moves the URL to the backup host.
void XQConfigManager::failOverDeviceCall(long status, bool& reused, std::string& token, XQError& error,
                                         std::string& url, const std::string& path) {
  // Every failed attempt leaves its error, so a failure on the last attempt is reported.
  error.setErrorCode(XQError::SERVER_UNKNOWN_ERROR);
  if (status == 401 && reused) {
    // The login's token was refused: the next attempt fetches a fresh one, on the same host.
    token.clear();
    // With this cleared, a second 401 is not blamed on an old token again.
    reused = false;
    return;
  }
  url = restBaseUrl(true, true) + path;
}

void XQConfigManager::kickDevice(const std::string& user, const std::string& password, const std::string& resource,
                                 XQError& error) {
  // An empty resource has to be refused here, because further down it means all devices of the
  // user. Without this test, a missing name would log the user out everywhere.
  if (resource.empty()) {
    error.setErrorCode(XQError::USER_ILLEGAL_ARGUMENT);
    return;
  }
  kickDeviceWithResource(user, password, resource, error);
}

void XQConfigManager::kickAllDevices(const std::string& user, const std::string& password, XQError& error) {
  // Passes the empty resource on purpose: kickDevices() then addresses all devices.
  kickDeviceWithResource(user, password, std::string(), error);
}

void XQConfigManager::kickDeviceWithToken(const std::string& user, const std::string& token,
                                          const std::string& resource, XQError& error) {
  // The same guard as in kickDevice(): an empty name must not turn into a request for all devices.
  if (resource.empty()) {
    error.setErrorCode(XQError::USER_ILLEGAL_ARGUMENT);
    return;
  }
  kickDeviceWithResourceByToken(user, token, resource, error);
}

void XQConfigManager::kickAllDevicesWithToken(const std::string& user, const std::string& token, XQError& error) {
  kickDeviceWithResourceByToken(user, token, std::string(), error);
}

void XQConfigManager::kickDeviceWithResource(const std::string& user, const std::string& password,
                                             const std::string& resource, XQError& error) {
  kickDevices(user, password, std::nullopt, resource, error);
}

void XQConfigManager::kickDeviceWithResourceByToken(const std::string& user, const std::string& token,
                                                    const std::string& resource, XQError& error) {
  kickDevices(user, std::string(), token, resource, error);
}

// Sends the disconnect request for one device or for all, choosing token and second attempt as
// loggedInDevices() does. Each way out sets |error|; when both attempts fail, the loop runs out
// and the error left by failOverDeviceCall() stands.
void XQConfigManager::kickDevices(const std::string& user, const std::string& password,
                                  const std::optional<std::string>& fixedToken, const std::string& resource,
                                  XQError& error) {
  error.setErrorCode(XQError::EM_NO_ERROR);
  std::string token;
  bool reused = false;
  if (fixedToken) {
    token = *fixedToken;
  } else if (isCurrentLogin(user, password)) {
    token = this->token(false, nullptr);
    reused = true;
  }
  const char* name = fixedToken ? "kickDeviceWithResourceByToken" : "kickDeviceWithResource";
  std::string path = "/users/" + XQStringUtil::urlPathSegment(user) + "/disconnect";
  // For the user "u1" and the resource "r1" the path is "/users/u1/disconnect/r1"; without a
  // resource it ends at "disconnect", which addresses all devices.
  if (!resource.empty()) path += "/" + XQStringUtil::urlPathSegment(resource);
  std::string url = restBaseUrl(true, false) + path;
  const long timeout = restTimeouts().devices;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    // Asked before each attempt, because the configuration can change between the two.
    if (servingDisabled()) {
      error.setErrorCode(XQError::SERVER_SERVING_DISABLED);
      return;
    }
    if (!fixedToken && token.empty()) {
      // For the logged-in user this also renews the cached token, so later calls profit from it.
      const int code = fetchTokenForCall(user, password, token, nullptr);
      if (code != XQError::EM_NO_ERROR) {
        error.setErrorCode(code);
        return;
      }
    }
    XQLog::debug() << name << "()" << url;
    const XQVector<std::string> headers{"Authorization:Bearer " + token};
    XQHttpRequest request(url, headers, XQMap<std::string, XQAttributeValue>(), timeout);
    std::string answer;
    const long status = request.performWithMethod(answer, "DELETE");
    if (!XQHttpRequest::isSuccessStatus(status)) {
      XQLog::error() << name << " return code : " << status << "  response : " << answer
                     << " and error desc: " << request.getErrorDesc();
      failOverDeviceCall(status, reused, token, error, url, path);
      continue;
    }
    rapidjson::Document document;
    const rapidjson::Value* data = XQJsonReader::parse(answer, document) ? dataObject(document) : nullptr;
    // A success status is not enough: the answer has to contain a "data" object whose "result" is
    // the boolean true. A missing or false result gives SERVER_UNKNOWN_ERROR, and no second
    // attempt follows.
    const bool accepted = data != nullptr && data->MemberCount() > 0 && data->HasMember("result") &&
                          (*data)["result"].IsBool() && (*data)["result"].GetBool();
    error.setErrorCode(accepted ? XQError::EM_NO_ERROR : XQError::SERVER_UNKNOWN_ERROR);
    return;
  }
}

}  // namespace tenvik

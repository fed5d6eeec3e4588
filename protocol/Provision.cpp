/*
 * Holds the login record as a schema message and renders it as masked debug text. Setters write
 * straight into that message, which is what gets serialised; those taking an enum first check it
 * against the schema and ignore invalid values. The status is the exception: it is wrapped
 * separately while received bytes are parsed, so a locally built record has none. The debug text
 * walks the fields in a fixed order and skips absent ones.
 */
#include "protocol/Provision.h"

namespace tenvik::protocol {
namespace {

// A switch rather than a table because the values have a gap: OS_HARMONY is 6 and OS_OTHER is 16.
// Null makes toString print the number instead.
const char* osTypeName(int type) {
  switch (type) {
    case Provision::OS_IOS: return "OS_IOS";
    case Provision::OS_ANDROID: return "OS_ANDROID";
    case Provision::OS_LINUX: return "OS_LINUX";
    case Provision::OS_OSX: return "OS_OSX";
    case Provision::OS_WIN: return "OS_WIN";
    case Provision::OS_CUSTOM: return "OS_CUSTOM";
    case Provision::OS_HARMONY: return "OS_HARMONY";
    case Provision::OS_OTHER: return "OS_OTHER";
    default: return nullptr;
  }
}

// The position in the table is the NetworkType value, so a new type needs both an entry here and a
// higher upper bound. For example, 5 gives NETWORK_WIRE and 6 gives null.
const char* networkTypeName(int type) {
  static const char* const kNames[] = {"NETWORK_NONE", "NETWORK_WIFI", "NETWORK_4G",
                                       "NETWORK_3G",   "NETWORK_2G",   "NETWORK_WIRE"};
  return type >= 0 && type <= 5 ? kNames[type] : nullptr;
}

const char* compressTypeName(int type) {
  static const char* const kNames[] = {"COMPRESS_NONE", "COMPRESS_ZLIB"};
  return type >= 0 && type <= 1 ? kNames[type] : nullptr;
}

// Indexed by the encryption type's number: 3 gives ENCRYPT_AES_GCM, 4 gives null.
const char* encryptTypeName(int type) {
  static const char* const kNames[] = {"ENCRYPT_NONE", "ENCRYPT_AES_128_CBC",
                                       "ENCRYPT_AES_256_CBC", "ENCRYPT_AES_GCM"};
  return type >= 0 && type <= 3 ? kNames[type] : nullptr;
}

}  // namespace

Provision::Provision() : pb_(std::make_unique<pb::Provision>()) {}

Provision::Provision(const std::string& bytes) : Provision() {
  pb_->ParseFromString(bytes);
  // The wrapper is made only here, after the parse, so status() stays null when the payload had no
  // status.
  if (pb_->has_status()) status_ = std::make_unique<Status>(pb_->status());
}

Provision& Provision::operator=(const Provision& other) {
  // Assigns into the existing message, so pb_ stays non-null, as the other methods assume. This
  // record's own status_ is left as it was.
  if (this != &other) *pb_ = *other.pb_;
  return *this;
}

Provision::~Provision() = default;

void Provision::setOsType(OsType type) {
  // The check comes before the cast so that only values known to the schema are stored; otherwise
  // the previous type stays.
  if (pb::Provision_OsType_IsValid(type)) pb_->set_os_type(static_cast<pb::Provision::OsType>(type));
}

void Provision::setNetworkType(NetworkType type) {
  if (pb::Provision_NetworkType_IsValid(type)) {
    pb_->set_network_type(static_cast<pb::Provision::NetworkType>(type));
  }
}

void Provision::setCompressType(CompressType type) {
  if (!pb::Provision_CompressType_IsValid(type)) return;
  // The schema field is a list. Clearing it before adding leaves exactly one entry, the one
  // compressType() reads back.
  pb_->clear_compress_type();
  pb_->add_compress_type(static_cast<pb::Provision::CompressType>(type));
}

int Provision::compressType() const {
  return pb_->compress_type_size() > 0 ? static_cast<int>(pb_->compress_type(0)) : COMPRESS_NONE;
}

void Provision::setEncryptType(EncryptType type) {
  // Returning before the clear keeps the earlier choice when `type` is invalid.
  if (!pb::EncryptType_IsValid(type)) return;
  pb_->clear_encrypt_type();
  pb_->add_encrypt_type(static_cast<pb::EncryptType>(type));
}

int Provision::encryptType() const {
  return pb_->encrypt_type_size() > 0 ? static_cast<int>(pb_->encrypt_type(0)) : ENCRYPT_NONE;
}

void Provision::setAuth(const std::string& value) {
  // Clearing first means a record never carries both credentials through these two setters: after
  // setAuthToken and then setAuth, only auth remains. An empty `value` still clears the other one.
  pb_->clear_auth_token();
  pb_->set_auth(value);
}

void Provision::setAuthToken(const std::string& value) {
  pb_->clear_auth();
  pb_->set_auth_token(value);
}

void Provision::setSessionId(const std::string& value) {
  // An empty id is ignored rather than stored, so this setter cannot remove an id once set.
  if (!value.empty()) pb_->set_session_id(value);
}

void Provision::clearAuthInfo() {
  // Cleared fields become absent, so they are neither serialised nor mentioned in the debug text.
  pb_->clear_auth_token();
  pb_->clear_password();
}

std::string Provision::toString() {
  // Picks the readable name when there is one and the bare number otherwise, so a value missing
  // from the name tables still shows up.
  auto named = [this](const char* name, int number) {
    if (name) {
      setValue(name);
    } else {
      setValue(number);
    }
  };
  startObj();
  if (pb_->has_os_type()) {
    setProperty("os_type");
    named(osTypeName(pb_->os_type()), pb_->os_type());
  }
  if (pb_->has_version()) {
    setProperty("version");
    setValue(pb_->version());
  }
  if (pb_->has_network_type()) {
    setProperty("network_type");
    named(networkTypeName(pb_->network_type()), pb_->network_type());
  }
  if (pb_->has_app_sign()) {
    setProperty("app_sign");
    setValue(pb_->app_sign());
  }
  if (pb_->compress_type_size() > 0) {
    setProperty("compress_type");
    startArray();
    // The whole list is printed, although compressType() reports only its first entry.
    for (int type : pb_->compress_type()) named(compressTypeName(type), type);
    endArray();
  }
  if (pb_->encrypt_type_size() > 0) {
    setProperty("encrypt_type");
    startArray();
    for (int type : pb_->encrypt_type()) named(encryptTypeName(type), type);
    endArray();
  }
  if (pb_->has_encrypt_key()) {
    setProperty("encrypt_key");
    // Secrets get a fixed mask, which reveals that the field is present but neither its content
    // nor its length. A new sensitive field needs the same treatment here.
    setValue("***");
  }
  // Tests the wrapper, not the schema field, because the nested text comes from the wrapper.
  if (status_) {
    setProperty("status");
    setValue(status_->toString());
  }
  if (pb_->has_device_uuid()) {
    setProperty("device_uuid");
    setValue(pb_->device_uuid());
  }
  if (pb_->has_is_manual_login()) {
    setProperty("is_manual_login");
    setValue(pb_->is_manual_login());
  }
  if (pb_->has_device_name()) {
    setProperty("device_name");
    // The device name is masked too, while the device UUID and resource above and below are
    // printed as they are.
    setValue("****");
  }
  if (pb_->has_resource()) {
    setProperty("resource");
    setValue(pb_->resource());
  }
  if (pb_->has_password()) {
    setProperty("password");
    setValue("***");
  }
  if (pb_->has_auth()) {
    setProperty("auth");
    setValue("***");
  }
  if (pb_->has_app_id()) {
    setProperty("appId");
    setValue(pb_->app_id());
  }
  if (pb_->has_service_id()) {
    setProperty("serviceId");
    setValue(pb_->service_id());
  }
  if (pb_->has_action_version()) {
    setProperty("action_version");
    setValue(pb_->action_version());
  }
  if (pb_->has_auth_token()) {
    setProperty("auth_token");
    setValue("***");
  }
  if (pb_->has_os_custom_value()) {
    setProperty("OS_CUSTOM_VALUE");
    setValue(static_cast<unsigned long long>(pb_->os_custom_value()));
  }
  if (pb_->has_session_id()) {
    setProperty("session_id");
    setValue(pb_->session_id());
  }
  if (pb_->has_reason()) {
    setProperty("device_reason");
    // The text stored by setDeviceReason is masked as well, so only its presence can be seen.
    setValue("***");
  }
  endObj();
  return BaseNode::toString();
}

}  // namespace tenvik::protocol

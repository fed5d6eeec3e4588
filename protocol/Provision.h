#pragma once
// The login record: sent by the client in a PROVISION frame once its connection is up, and sent
// back by the server with the login status. Secrets never appear in its debug text.
#include <cstdint>
#include <memory>
#include <string>

#include "plexo.pb.h"
#include "protocol/BaseNode.h"
#include "protocol/EncryptType.h"
#include "protocol/Status.h"

namespace tenvik::protocol {

class Provision : public BaseNode {
 public:
  enum OsType : int {
    OS_IOS = 0,
    OS_ANDROID = 1,
    OS_LINUX = 2,
    OS_OSX = 3,
    OS_WIN = 4,
    OS_CUSTOM = 5,
    OS_HARMONY = 6,
    OS_OTHER = 16,
  };
  enum NetworkType : int {
    NETWORK_NONE = 0,
    NETWORK_WIFI = 1,
    NETWORK_4G = 2,
    NETWORK_3G = 3,
    NETWORK_2G = 4,
    NETWORK_WIRE = 5,
  };
  enum CompressType : int {
    COMPRESS_NONE = 0,
    COMPRESS_ZLIB = 1,
  };

  // An empty record without status.
  Provision();
  // Parses the payload `bytes` (a failure leaves fields absent) and wraps its status, if any.
  explicit Provision(const std::string& bytes);
  Provision(const Provision&) = delete;
  // Copies the schema record of `other`; the status wrapper is not copied.
  Provision& operator=(const Provision& other);
  ~Provision() override;

  void setOsType(OsType type);
  int osType() const { return static_cast<int>(pb_->os_type()); }
  void setVersion(const std::string& value) { pb_->set_version(value); }
  const std::string& version() const { return pb_->version(); }
  void setNetworkType(NetworkType type);
  int networkType() const { return static_cast<int>(pb_->network_type()); }
  void setAppSign(const std::string& value) { pb_->set_app_sign(value); }
  const std::string& appSign() const { return pb_->app_sign(); }
  // Makes `type` the only compression type.
  void setCompressType(CompressType type);
  // The first compression type, COMPRESS_NONE when there is none.
  int compressType() const;
  // Makes `type` the only encryption type.
  void setEncryptType(EncryptType type);
  // The first encryption type, ENCRYPT_NONE when there is none.
  int encryptType() const;
  void setEncryptKey(const std::string& value) { pb_->set_encrypt_key(value); }
  const std::string& encryptKey() const { return pb_->encrypt_key(); }
  // The server's status; null when the record carries none or was built locally.
  const Status* status() const { return status_.get(); }
  void setDeviceUuid(const std::string& value) { pb_->set_device_uuid(value); }
  const std::string& deviceUuid() const { return pb_->device_uuid(); }
  void setIsManualLogin(bool value) { pb_->set_is_manual_login(value); }
  bool isManualLogin() const { return pb_->is_manual_login(); }
  void setPassword(const std::string& value) { pb_->set_password(value); }
  void setDeviceName(const std::string& value) { pb_->set_device_name(value); }
  const std::string& deviceName() const { return pb_->device_name(); }
  void setResource(const std::string& value) { pb_->set_resource(value); }
  const std::string& resource() const { return pb_->resource(); }
  // Sets auth `value` after clearing the auth token: the two exclude each other.
  void setAuth(const std::string& value);
  const std::string& auth() const { return pb_->auth(); }
  void setAppId(const std::string& value) { pb_->set_app_id(value); }
  const std::string& appId() const { return pb_->app_id(); }
  void setServiceId(const std::string& value) { pb_->set_service_id(value); }
  const std::string& serviceId() const { return pb_->service_id(); }
  void setActionVersion(const std::string& value) { pb_->set_action_version(value); }
  const std::string& action_version() const { return pb_->action_version(); }
  // Sets the auth token `value` after clearing auth: the two exclude each other.
  void setAuthToken(const std::string& value);
  const std::string& auth_token() const { return pb_->auth_token(); }
  void setOSCustomValue(int value) { pb_->set_os_custom_value(static_cast<uint32_t>(value)); }
  int osCustomValue() const { return static_cast<int>(pb_->os_custom_value()); }
  // Sets the session id `value`; an empty text keeps the previous one.
  void setSessionId(const std::string& value);
  std::string getSessionId() const { return pb_->session_id(); }
  void setDeviceReason(const std::string& value) { pb_->set_reason(value); }
  const std::string& deviceReason() const { return pb_->reason(); }
  // Clears the auth token and the password; auth and every other field stay.
  void clearAuthInfo();

  std::string serialize2String() const { return pb_->SerializeAsString(); }
  const pb::Provision& pb() const { return *pb_; }
  std::string toString() override;

 private:
  std::unique_ptr<pb::Provision> pb_;
  std::unique_ptr<Status> status_;
};

}  // namespace tenvik::protocol

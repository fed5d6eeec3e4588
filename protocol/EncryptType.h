#pragma once
// The payload encryption types of plexo frames and of the login record.
namespace tenvik::protocol {

enum EncryptType : int {
  ENCRYPT_NONE = 0,
  ENCRYPT_AES_128_CBC = 1,
  ENCRYPT_AES_256_CBC = 2,
  ENCRYPT_AES_GCM = 3,
};

}  // namespace tenvik::protocol

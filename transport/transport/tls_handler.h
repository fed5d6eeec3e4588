// One TLS client connection of the TCP transport over a qmo TLS engine: encrypted bytes from the
// link go in through ReceiveData, application bytes through SendData, and the results come back
// through ITlsHandlerObserver (implemented by GenericTcpTransport).
#pragma once

#include <cstddef>
#include <memory>

#include "transport/transport/transport_types.h"
#include "transport/utils/crypto/ssl_engine.h"

namespace quaro::transport {

class ITlsHandlerObserver {
 public:
  virtual ~ITlsHandlerObserver() = default;
  // The handshake ended (|ok|) with |verify_result| of the certificate check (0 on success).
  virtual void OnTlsConnect(bool ok, long long verify_result) = 0;
  // |length| decrypted bytes of |data| arrived.
  virtual void OnDecryptedData(const char* data, size_t length) = 0;
  // The engine sends |length| encrypted bytes of |data|; returns the bytes taken, or -14.
  virtual int OnEncryptedData(const char* data, size_t length) = 0;
};

class TlsHandler {
 public:
  enum State { kDisconnected = 0, kConnecting = 1, kConnected = 2, kBroken = 3 };

  // A handler reporting to |observer|.
  explicit TlsHandler(ITlsHandlerObserver* observer) : observer_(observer) {}
  TlsHandler(const TlsHandler&) = delete;
  TlsHandler& operator=(const TlsHandler&) = delete;
  virtual ~TlsHandler();

  // Makes a fresh engine for |crypto|; false when none could be made.
  virtual bool Initialize(const CryptoConfig& crypto);
  // Starts the handshake; false without an engine or when not disconnected.
  virtual bool Connect();
  // Feeds |length| encrypted bytes of |data|; returns |length|, or 0 without an engine.
  virtual int ReceiveData(const char* data, size_t length);
  // Encrypts |length| bytes of |data|; the bytes taken, 0 unless connected.
  virtual int SendData(const char* data, size_t length);
  virtual bool IsConnected() { return state_ == kConnected; }
  virtual bool IsConnecting() { return state_ == kConnecting; }
  virtual bool IsDisconnected() { return state_ == kDisconnected; }
  virtual bool IsBroken() { return state_ == kBroken; }

 private:
  void Free();

  ITlsHandlerObserver* observer_;
  State state_ = kDisconnected;
  std::shared_ptr<utils::crypto::SslEngine> engine_;
};

}  // namespace quaro::transport

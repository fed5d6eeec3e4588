// Value types shared by every transport of the library: the TLS settings of a TCP or kvt
// transport, the transport kinds, the outcome of the server-certificate check and the error
// reasons passed to observers.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

namespace quaro::transport {

// TLS settings of a TCP or kvt transport.
struct CryptoConfig {
  bool enable_crypto = false;
  // Accept any server certificate (verification errors are ignored).
  bool ignore_certificate = false;
  // With crypto, the helper drops the configured verify_domain. It never turns the name check
  // off: the certificate must then match the name dialled (the sni, else the address).
  bool ignore_verify_domain = false;
  // Server name sent in the handshake; empty sends none. A kvt transport demands the server's
  // proof for this name when verify_domain is empty.
  std::string sni;
  // Host name the server certificate must match. Empty means the name dialled: the sni, else
  // the address connected to; a host name is always checked.
  std::string verify_domain;
  // Further accepted host names.
  std::vector<std::string> alt_verify_domains;
  // Extra trusted roots (PEM), added to the built-in ones.
  std::list<std::string> root_certs;
  // For tests only, and nothing in the library sets it: a kvt transport then accepts a server it
  // cannot authenticate (encryption off, or no server name to check). Without it such a kvt
  // transport refuses to connect.
  bool allow_unauthenticated_server = false;

  // The name a kvt server must prove: verify_domain, else sni; empty when neither is set.
  const std::string& ServerName() const { return verify_domain.empty() ? sni : verify_domain; }
};

// The kind a transport reports through Type().
using TransportType = int;
inline constexpr TransportType kTransportUdp = 0;
inline constexpr TransportType kTransportTcp = 1;
inline constexpr TransportType kTransportUdpProxy = 2;
inline constexpr TransportType kTransportUdpTcpProxy = 3;
inline constexpr TransportType kTransportTcpTcpProxy = 4;
inline constexpr TransportType kTransportKvt = 5;
inline constexpr TransportType kTransportTcpHttpProxy = 6;
inline constexpr TransportType kTransportTcpSocks5 = 7;
inline constexpr TransportType kTransportUdpSocks5 = 8;

// The outcome of the server-certificate check of the last TLS handshake; 1 to 11 are failures.
using CertVerifyCode = int;
inline constexpr CertVerifyCode kVerifyOk = 0;
inline constexpr CertVerifyCode kCertHasExpired = 3;
inline constexpr CertVerifyCode kHostnameMismatch = 8;
inline constexpr CertVerifyCode kKvtCertError = 11;

// The name of |code| ("VerifyOk" ... "KvtCertError"), "Unknown" outside 0..11.
const char* CertVerifyCodeToString(CertVerifyCode code);
// The code of an X.509 |verify_result| of the TLS library; 0 for results the table does not name.
CertVerifyCode CertVerifyCodeFromVerifyResult(long long verify_result);
// True for the certificate failures 1 to 11.
inline bool IsCertVerifyFailure(CertVerifyCode code) { return code >= 1 && code <= 11; }

// The reason passed to INetworkTransportObserver::OnError.
using TransportErrorType = int;
// The link's socket failed.
inline constexpr TransportErrorType kTransportErrorSocket = 0;
// The TLS layer did not take a whole send buffer.
inline constexpr TransportErrorType kTransportErrorTlsWrite = 6;

// Result of a send that the transport could not take (not connected, or not writable now).
inline constexpr int kSendNotConnected = -14;

}  // namespace quaro::transport

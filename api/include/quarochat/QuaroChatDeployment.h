#pragma once
// Where the chat service runs: the access points and the names on their certificates, the
// configuration sources and the upload host. A host either gives a deployment or runs its own
// private servers (QuaroChatOptions::setEnableDnsConfig(false) with chat and REST servers); the
// library ships no servers of its own. A deployment may also name its own root certificate and
// the peers' table of common certificate substrings.
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace quarochat {

struct QuaroChatDeployment {
  // Access points by service area code (-1 for the global list).
  using AreaTable = std::map<int32_t, std::vector<std::string>>;

  AreaTable kvtAddresses;  // IPv4 access points reached over kvt
  AreaTable tlsAddresses;  // IPv4 access points reached over TLS
  AreaTable kvtDomains;    // access-point host names for kvt
  AreaTable tlsDomains;    // access-point host names for TLS
  // Ports of the access points; empty keeps the access points' own defaults.
  std::vector<uint16_t> kvtPorts;
  std::vector<uint16_t> tlsPorts;
  // The names the access points' and report edges' certificates carry.
  std::string primaryCertificateName;
  std::string backupCertificateName;
  std::string primaryEdgeName;
  std::string backupEdgeName;

  // The server configuration: its URL (and the one taken when only HTTPS may be used), a backup
  // URL, and the TCP configuration servers (host name, two addresses, port).
  std::string configurationUrl;
  std::string configurationUrlHttps;
  std::string configurationBackupUrl;
  std::string configurationTcpHostName;
  std::array<std::string, 2> configurationTcpAddresses;
  int32_t configurationTcpPort = 0;

  // Where crash records and offline logs are uploaded.
  std::string uploadUrl;

  // The deployment's own root certificate (PEM text), trusted beside the built-in public roots
  // when the library checks the certificate of an access point (kvt and TLS) or of a report edge;
  // empty: none. The REST calls and a chat connection made without an access point (to the
  // private chat server of QuaroChatOptions::setChatServer, or to the chat host the downloaded
  // server configuration names when it gives no kvt host) check against the system's trusted
  // roots only. Clients that run at once in a process must name the same root (QuaroChatClient).
  std::string onPremisesRootCertificate;

  // The common certificate-substrings table (the published 1,484 bytes, as raw bytes) that the
  // kvt access points deflate their certificate chains against; a client must hold the same table
  // to read their proofs. Start-up refuses any other value. Empty: the chains are inflated against
  // the certificates alone.
  std::string commonCertSubstrings;

  // Whether the deployment names at least one way to find the servers.
  bool empty() const {
    return configurationUrl.empty() && configurationUrlHttps.empty() && configurationBackupUrl.empty() &&
           configurationTcpHostName.empty() && kvtAddresses.empty() && tlsAddresses.empty() &&
           kvtDomains.empty() && tlsDomains.empty();
  }
};

}  // namespace quarochat

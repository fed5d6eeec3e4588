// The kind of proxy a proxy configuration asks for, the environment variant a proxy manager and
// its proxy-server selector run in, and the kind of proxy a running proxy manager reports.
#pragma once

namespace quaro::transport {

// 0 SOCKS5 relay; 1-3 cloud UDP proxy; 4 none; 10-12 cloud TCP proxy over TCP; 13-15 over TLS;
// 16 automatic cloud TCP proxy over TLS; 17 and 19 HTTP proxy with a cloud TCP proxy over TLS;
// 5-9 and 18 are not supported.
using ProxyType = int;
inline constexpr ProxyType kProxyNone = 4;
inline constexpr ProxyType kProxyAutoTls = 16;
inline constexpr ProxyType kProxyHttp = 17;
inline constexpr ProxyType kProxyHttps = 19;

// 0 the default environment; any other value selects the alternative one.
using ProxyEnv = int;

// The proxy in use, as a proxy manager reports it: 0 none, 1 cloud UDP proxy, 2 UDP through a
// SOCKS5 relay, 3 cloud TCP proxy over plain TCP, 4 over TLS, 5 automatic cloud TCP proxy, 6 HTTP
// proxy, 9 HTTP proxy over TLS; 4, 5, 6 and 9 plus 10000 when made with a non-zero environment.
using ProxyTransportType = int;
inline constexpr ProxyTransportType kEnvTransportTypeOffset = 10000;

}  // namespace quaro::transport

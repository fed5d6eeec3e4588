// The kind of proxy a proxy configuration asks for, and the environment variant a proxy manager
// and its proxy-server selector run in.
#pragma once

namespace quaro::transport {

// 0 SOCKS5 relay; 1-3 cloud UDP proxy; 4 none; 10-12 cloud TCP proxy over TCP; 13-15 over TLS;
// 16 automatic cloud TCP proxy over TLS; 17 and 19 HTTP proxy with a cloud TCP proxy over TLS.
using ProxyType = int;
// 0 the default environment; any other value selects the alternative one.
using ProxyEnv = int;

}  // namespace quaro::transport

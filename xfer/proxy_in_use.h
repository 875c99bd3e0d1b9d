// Which proxy a request goes through, for the reasons a failed transfer
// gives: libcurl reads the proxy from the environment and does not say
// which one it used.
#pragma once

#include <functional>
#include <string>
#include <string_view>

/// The proxy that libcurl's environment variables choose for `url` ("host
/// [:port]/path" or an "http://" or "https://" URL), as libcurl chooses it:
/// http_proxy (lower case only) for http, https_proxy or HTTPS_PROXY for
/// https, else all_proxy or ALL_PROXY; none when no_proxy or NO_PROXY is "*"
/// or names the host, a domain above it, or the address. A user name and
/// password in the proxy's URL are left out. Empty when the request goes
/// direct. `environment` answers a variable's value ("" when unset).
std::string ProxyInUse(std::string_view url, const std::function<std::string(const char*)>& environment);

/// ProxyInUse with the process's environment.
std::string ProxyInUse(std::string_view url);

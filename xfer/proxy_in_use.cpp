/*
 * Works out from environment variables which proxy a URL's request takes. The two-argument
 * overload looks up the variables for the scheme, falls back to the all_proxy pair, and gives an
 * empty result when the URL's host matches a no_proxy entry; otherwise the proxy is returned
 * without its credentials. The environment arrives as a function, and the one-argument overload
 * supplies getenv for it.
 */
#include "xfer/proxy_in_use.h"

#include <cstdlib>

#include "common/text.h"

namespace {

std::string FirstSet(const std::function<std::string(const char*)>& environment,
                     std::initializer_list<const char*> names) {
  for (const char* name : names) {
    // A variable set to an empty value counts as unset, so the search goes on to the next name.
    if (std::string value = environment(name); !value.empty()) return value;
  }
  return {};
}

// The host of a URL, without user name, port or IPv6 brackets.
std::string_view HostOf(std::string_view url) {
  if (const std::size_t scheme = url.find("://"); scheme != std::string_view::npos)
    url.remove_prefix(scheme + 3);
  // The path is cut first, so that an "@" in it is not taken for the end of a user name.
  url = url.substr(0, url.find_first_of("/?#"));
  if (const std::size_t at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  if (url.starts_with('[')) return url.substr(1, url.find(']') - 1);
  return url.substr(0, url.find(':'));
}

bool Bypassed(std::string_view host, std::string_view noProxy) {
  while (!noProxy.empty()) {
    const std::size_t comma = noProxy.find(',');
    std::string_view entry = TrimBlanks(noProxy.substr(0, comma));
    noProxy = comma == std::string_view::npos ? std::string_view() : noProxy.substr(comma + 1);
    if (entry == "*") return true;
    if (entry.starts_with('.')) entry.remove_prefix(1);
    if (entry.empty()) continue;
    if (EqualIgnoringAsciiCase(host, entry)) return true;
    // The dot keeps the match on a label boundary: for the entry "b.org", "a.b.org" has "." at 7 -
    // 5 - 1 = 1 and matches, while "ab.org" has "a" at 0 and does not.
    if (host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
        EqualIgnoringAsciiCase(host.substr(host.size() - entry.size()), entry)) {
      return true;
    }
  }
  return false;
}

// The proxy's URL without "user:password@": it goes into texts people read.
std::string WithoutCredentials(std::string_view proxy) {
  const std::size_t scheme = proxy.find("://");
  const std::size_t hostStart = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t hostEnd = proxy.find('/', hostStart);
  const std::size_t at = proxy.substr(0, hostEnd).rfind('@');
  if (at == std::string_view::npos || at < hostStart) return std::string(proxy);
  return std::string(proxy.substr(0, hostStart)) + std::string(proxy.substr(at + 1));
}

}  // namespace

std::string ProxyInUse(std::string_view url, const std::function<std::string(const char*)>& environment) {
  const bool https = StartsWithIgnoringAsciiCase(url, "https://");
  std::string proxy =
      https ? FirstSet(environment, {"https_proxy", "HTTPS_PROXY"}) : FirstSet(environment, {"http_proxy"});
  if (proxy.empty()) proxy = FirstSet(environment, {"all_proxy", "ALL_PROXY"});
  if (proxy.empty() || Bypassed(HostOf(url), FirstSet(environment, {"no_proxy", "NO_PROXY"}))) return {};
  return WithoutCredentials(proxy);
}

std::string ProxyInUse(std::string_view url) {
  return ProxyInUse(url, [](const char* name) {
    // getenv gives null for an unset variable, which std::string must not be built from.
    const char* value = std::getenv(name);
    return std::string(value != nullptr ? value : "");
  });
}

// The Host and Origin allow-lists: parsing of the "Host" value and of an origin, and the checks.
#include "tolvek_utils/detail/allow_list.h"

#include <algorithm>
#include <cctype>

namespace tolvek_utils {
namespace detail {

namespace {

// The result is a view into the caller's text, so it is valid only as long as that text is.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// std::tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
std::string lower_case(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// True for empty text as well, so callers check the length themselves.
bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Splits the value into a name and a rest that must be empty or ":digits": "LocalHost:8080" gives
// "localhost" and "8080".
std::optional<HostName> parse(std::string_view value, bool bare_ipv6_allowed) {
  value = trimmed(value);
  HostName host;
  std::string_view rest;
  if (!value.empty() && value.front() == '[') {
    const std::size_t bracket = value.find(']');
    // A bracket at index 1 means "[]", an address with nothing in it.
    if (bracket == std::string_view::npos || bracket == 1) return std::nullopt;
    host.name = lower_case(value.substr(0, bracket + 1));
    rest = value.substr(bracket + 1);
  } else if (std::count(value.begin(), value.end(), ':') > 1) {
    if (!bare_ipv6_allowed) return std::nullopt;
    // With several colons a port cannot be told from the address, so the whole value is the name.
    // The added brackets make an entry "::1" equal to a Host of "[::1]".
    host.name = "[" + lower_case(value) + "]";
    return host;
  } else {
    const std::size_t colon = value.find(':');
    // Without a colon the count is npos and the whole value is taken.
    host.name = lower_case(value.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : value.substr(colon);
  }
  if (host.name.empty()) return std::nullopt;
  if (rest.empty()) return host;
  if (rest.front() != ':' || rest.size() == 1 || !all_digits(rest.substr(1))) return std::nullopt;
  // The port stays text and is later compared as text, so "080" and "80" differ.
  host.port = std::string(rest.substr(1));
  return host;
}

// scheme://host[:port] in lower case; empty for anything else.
struct Origin {
  std::string scheme;
  HostName host;
};

std::optional<Origin> parse_origin(std::string_view text) {
  text = trimmed(text);
  const std::size_t separator = text.find("://");
  if (separator == std::string_view::npos || separator == 0) return std::nullopt;
  const std::string_view authority = text.substr(separator + 3);
  if (authority.find('/') != std::string_view::npos) return std::nullopt;
  Origin origin;
  origin.scheme = lower_case(text.substr(0, separator));
  if (authority == "*" || authority.rfind("*:", 0) == 0) {
    origin.host.name = "*";
    if (authority.size() > 2 && all_digits(authority.substr(2))) origin.host.port = std::string(authority.substr(2));
    return authority.size() == 2 ? std::nullopt : std::optional<Origin>(origin);
  }
  std::optional<HostName> host = parse(authority, false);
  if (!host) return std::nullopt;
  origin.host = std::move(*host);
  return origin;
}

// Empty for other schemes, whose origins then match on port only when both name the same one or
// neither names any.
std::string default_port(const std::string& scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  return std::string();
}

std::string port_or_default(const Origin& origin) {
  return origin.host.port.empty() ? default_port(origin.scheme) : origin.host.port;
}

}  // namespace

std::optional<HostName> parse_host(std::string_view value) { return parse(value, false); }
std::optional<HostName> parse_host_entry(std::string_view entry) { return parse(entry, true); }

// A malformed Host is refused once the list has entries, while a malformed entry is just skipped.
// No default port is filled in: the entry "localhost:80" does not admit a Host of "localhost".
bool host_allowed(std::string_view host, const std::vector<std::string>& allowed) {
  if (allowed.empty()) return true;
  const std::optional<HostName> given = parse_host(host);
  if (!given) return false;
  for (const std::string& entry : allowed) {
    const std::optional<HostName> allowed_host = parse_host_entry(entry);
    if (allowed_host && allowed_host->name == given->name &&
        (allowed_host->port.empty() || allowed_host->port == given->port))
      return true;
  }
  return false;
}

bool origin_allowed(std::string_view origin, std::string_view host, const std::vector<std::string>& allowed) {
  if (allowed.empty()) return true;
  const std::optional<Origin> given = parse_origin(origin);
  if (!given) return false;
  // May be empty without refusing the request yet: only entries with the host "*" need it.
  const std::optional<HostName> request_host = parse_host(host);
  for (const std::string& entry : allowed) {
    const std::optional<Origin> allowed_origin = parse_origin(entry);
    if (!allowed_origin || allowed_origin->scheme != given->scheme) continue;
    if (allowed_origin->host.name != "*") {
      if (allowed_origin->host.name == given->host.name && port_or_default(*allowed_origin) == port_or_default(*given))
        return true;
      continue;
    }
    // The page must come from the name the request itself was sent to.
    if (!request_host || request_host->name != given->host.name) continue;
    const std::string& wanted_port =
        allowed_origin->host.port.empty()
            ? (request_host->port.empty() ? default_port(given->scheme) : request_host->port)
            : allowed_origin->host.port;
    if (port_or_default(*given) == wanted_port) return true;
  }
  return false;
}

}  // namespace detail
}  // namespace tolvek_utils

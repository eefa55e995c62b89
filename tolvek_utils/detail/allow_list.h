// The Host and Origin allow-lists of the servers that a browser can reach: one parser of the
// "Host" value and of an origin, and the two checks every server applies.
#ifndef TOLVEK_UTILS_DETAIL_ALLOW_LIST_H
#define TOLVEK_UTILS_DETAIL_ALLOW_LIST_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek_utils {
namespace detail {

// A host as a "Host" header or an origin names it: the name in lower case (an IPv6 address in
// brackets) and the port text, empty when none was given.
struct HostName {
  std::string name;
  std::string port;
};

// The parts of a "Host" value ("localhost:8080", "[::1]:80", "example.org"); surrounding spaces
// and tabs are ignored. Empty for an empty name, an IPv6 address without brackets, a port that is
// not decimal digits, or anything after the closing bracket but a port.
std::optional<HostName> parse_host(std::string_view value);
// An allow-list entry: as parse_host, but an IPv6 address may be written without brackets
// ("::1"), meaning that address on every port.
std::optional<HostName> parse_host_entry(std::string_view entry);

// True when the list is empty or the Host value is on it. An entry without a port admits its
// name with any port or none; one with a port only that port.
bool host_allowed(std::string_view host, const std::vector<std::string>& allowed);

// True when the Origin value is allowed for a request whose "Host" is `host`. An entry is an
// origin ("http://localhost:8080"), compared whole without regard to case (a browser leaves out
// the scheme's default port, so a page on port 80 is "http://example.org"); or an origin whose
// host is "*": "http://*:8080" admits a page on port 8080 of the very name the request's Host
// gives, and "http://*" a page of the request's own Host, name and port. The origin "null" and
// anything that is not scheme://host[:port] is refused. An empty list admits every origin.
bool origin_allowed(std::string_view origin, std::string_view host, const std::vector<std::string>& allowed);

}  // namespace detail
}  // namespace tolvek_utils

#endif

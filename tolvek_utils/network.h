// Small questions about the local network and IPv4 addresses: address checks, reachability,
// TCP port probing, interface addresses and a fixed-width notation for dotted addresses.
#ifndef TOLVEK_UTILS_NETWORK_H
#define TOLVEK_UTILS_NETWORK_H

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "common/halvorn_export.h"

namespace tolvek_utils {

// True when inet_pton(AF_INET) accepts the text (four dotted decimal fields, each 0 to 255).
HALVORN_API bool is_valid_ip_address(const char* address);
// True when fping ran and the host answered; false for a text that is not an IPv4 address
// (nothing is run then) and when the shell cannot be started.
HALVORN_API bool ping(const char* address);
// True when no TCP connection to host:port can be made. False for a port above 65535 (with a
// message), for a host that does not resolve, and when something accepts the connection. The
// probe waits at most about one second: a connection still pending then (a listener whose queue
// is full, a host that drops the probe) counts as taken, so the answer is false.
HALVORN_API bool is_port_available(const char* host, std::uint32_t port);
// The IPv4 address of the named interface; with several, the last one enumerated.
HALVORN_API std::optional<std::string> get_own_ip(const char* interface_name);
// The first IPv4 address the host name resolves to.
HALVORN_API std::optional<std::string> get_ip_by_hostname(const char* hostname);
// Interface name -> /24 prefix with a trailing dot ("192.168.1."); first address per interface wins.
HALVORN_API std::map<std::string, std::string> get_subnets();
// Names of the interfaces that hold an IPv4 address.
HALVORN_API std::set<std::string> get_ifaces();
// Pads one- and two-character fields with leading 'x' to three: 10.0.0.1 -> x10.xx0.xx0.xx1.
HALVORN_API std::string convert_ip_to_default_format(const std::string& address);
// Removes up to two leading 'x' from every field: x10.xx0.xx0.xx1 -> 10.0.0.1.
HALVORN_API std::string convert_ip_from_default_format(const std::string& address);

}  // namespace tolvek_utils

#endif

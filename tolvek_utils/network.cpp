// Network helpers on POSIX sockets, the resolver and the interface list; IPv4 only.
#include "tolvek_utils/network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <vector>

#include "tolvek_utils/system.h"

namespace tolvek_utils {

namespace {

// First IPv4 address of a host, resolved like gethostbyname does (numeric text, hosts file, DNS,
// in that library's order) but with the reentrant call, so concurrent callers do not disturb
// each other.
std::optional<in_addr> resolve_first_ipv4(const char* host) {
  if (host == nullptr) return std::nullopt;
  std::vector<char> buffer(1024);
  hostent entry{};
  hostent* result = nullptr;
  int resolver_error = 0;
  while (true) {
    const int rc = gethostbyname_r(host, &entry, buffer.data(), buffer.size(), &result, &resolver_error);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || result == nullptr) return std::nullopt;
    break;
  }
  if (result->h_addrtype != AF_INET || result->h_length != static_cast<int>(sizeof(in_addr)) ||
      result->h_addr_list == nullptr || result->h_addr_list[0] == nullptr)
    return std::nullopt;
  in_addr address{};
  std::memcpy(&address, result->h_addr_list[0], sizeof address);
  return address;
}

// Calls visit(name, dotted address) for every interface entry with an IPv4 address.
template <typename Visit>
void for_each_ipv4_interface(Visit visit) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || entry->ifa_name == nullptr) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) == nullptr) continue;
    visit(std::string(entry->ifa_name), std::string(text));
  }
  freeifaddrs(list);
}

// How long the port probe waits for its TCP connection before it gives up.
constexpr int kProbeTimeoutMs = 1000;

enum class ProbeOutcome { connected, failed, timed_out };

// One connect on the non-blocking socket, waiting at most kProbeTimeoutMs for it to complete.
ProbeOutcome probe_connect(int socket_fd, const sockaddr_in& peer) {
  if (connect(socket_fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0) return ProbeOutcome::connected;
  if (errno != EINPROGRESS) return ProbeOutcome::failed;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kProbeTimeoutMs);
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ProbeOutcome::timed_out;
    pollfd completion{socket_fd, POLLOUT, 0};
    const int ready = poll(&completion, 1, static_cast<int>(left.count()));
    if (ready == 0) return ProbeOutcome::timed_out;
    if (ready < 0) {
      if (errno == EINTR) continue;
      return ProbeOutcome::failed;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(socket_fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return ProbeOutcome::failed;
    return ProbeOutcome::connected;
  }
}

}  // namespace

bool is_valid_ip_address(const char* address) {
  if (address == nullptr) return false;
  in_addr parsed{};
  return inet_pton(AF_INET, address, &parsed) != 0;
}

bool ping(const char* address) {
  // Only a validated dotted address ever reaches the shell.
  if (!is_valid_ip_address(address)) return false;
  char command[128];
  std::snprintf(command, sizeof command, "%s %s -q -r 0 -t 5 2>&1", "fping", address);
  FILE* pipe = popen(command, "r");
  if (pipe == nullptr) {
    std::fputs("Failed to execute fping command\n", stderr);
    return false;
  }
  const int status = pclose(pipe);
  // A tool killed by a signal has zero in the exit-code bits too; that is no answer from the host.
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool is_port_available(const char* host, std::uint32_t port) {
  if (port > 65535) {
    std::cout << "Port number must be between 0 and 65535" << std::endl;
    return false;
  }
  const int socket_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (socket_fd < 0) return false;
  const std::optional<in_addr> address = resolve_first_ipv4(host);
  if (!address) {
    close(socket_fd);
    return false;
  }
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<std::uint16_t>(port));
  peer.sin_addr = *address;
  const ProbeOutcome outcome = probe_connect(socket_fd, peer);
  close(socket_fd);
  // A probe that times out met something that holds the port without answering (a listener
  // whose queue is full, say), so the port counts as taken.
  return outcome == ProbeOutcome::failed;
}

std::optional<std::string> get_own_ip(const char* interface_name) {
  if (interface_name == nullptr) return std::nullopt;
  std::optional<std::string> found;
  for_each_ipv4_interface([&](const std::string& name, const std::string& address) {
    if (std::strcmp(name.c_str(), interface_name) == 0) found = address;
  });
  return found;
}

std::optional<std::string> get_ip_by_hostname(const char* hostname) {
  const std::optional<in_addr> address = resolve_first_ipv4(hostname);
  if (!address) return std::nullopt;
  char text[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &*address, text, sizeof text) == nullptr) return std::nullopt;
  return std::string(text);
}

std::map<std::string, std::string> get_subnets() {
  std::map<std::string, std::string> subnets;
  for_each_ipv4_interface([&](const std::string& name, const std::string& address) {
    std::string padded = convert_ip_to_default_format(address);
    if (padded.size() >= 3) padded.resize(padded.size() - 3);
    subnets.emplace(name, convert_ip_from_default_format(padded));
  });
  return subnets;
}

std::set<std::string> get_ifaces() {
  std::set<std::string> names;
  for_each_ipv4_interface([&](const std::string& name, const std::string&) { names.insert(name); });
  return names;
}

std::string convert_ip_to_default_format(const std::string& address) {
  std::string result;
  for (const std::string& piece : split_string(address, ".")) {
    if (piece.size() == 1)
      result += "xx";
    else if (piece.size() == 2)
      result += "x";
    result += piece;
    result += ".";
  }
  result.pop_back();  // the dot after the last piece
  return result;
}

std::string convert_ip_from_default_format(const std::string& address) {
  std::string result;
  for (std::string piece : split_string(address, ".")) {
    if (!piece.empty() && piece[0] == 'x') piece.erase(0, piece.size() >= 2 && piece[1] == 'x' ? 2 : 1);
    result += piece;
    result += ".";
  }
  result.pop_back();
  return result;
}

}  // namespace tolvek_utils

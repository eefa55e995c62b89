// The UDP socket layer on POSIX sockets, shared by the JSON over UDP server and client and the
// stream's sender and receiver.
#include "tolvek_utils/detail/udp_socket.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

namespace tolvek_utils {
namespace detail {

namespace {

// Opens, configures and binds IPv4 UDP sockets, with failures written to standard output and
// returned as false or an invalid descriptor. Opening builds up in layers: create the socket, add
// the receive time-out, then bind. The step that fails writes the message, so the layers above it
// just return. ScopedDescriptor owns the socket throughout, while bind_address only borrows the
// number.
constexpr std::uint32_t kLargestPort = 65535;

void write_line(const std::string& line) { write_whole(std::cout, line + "\n"); }

}  // namespace

std::string error_text(int error_number) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not live in buffer.
  return strerror_r(error_number, buffer, sizeof buffer);
}

void write_whole(std::ostream& out, const std::string& text) { out << text << std::flush; }

ScopedDescriptor::~ScopedDescriptor() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

// Closes the descriptor held so far before taking the other's, whose release() leaves -1 behind,
// so just one object closes it. Without the self-check, a self-move would close the live socket.
ScopedDescriptor& ScopedDescriptor::operator=(ScopedDescriptor&& other) noexcept {
  if (this != &other) {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = other.release();
  }
  return *this;
}

ScopedDescriptor open_udp_socket() {
  ScopedDescriptor socket(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
  if (!socket.valid()) write_line("Could not create socket: " + error_text(errno));
  return socket;
}

ScopedDescriptor open_udp_socket(const timeval& receive_timeout, const char* timeout_failure) {
  ScopedDescriptor socket = open_udp_socket();
  if (!socket.valid()) return socket;
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &receive_timeout, sizeof receive_timeout) != 0) {
    write_line(timeout_failure + error_text(errno));
    // Returning a fresh, invalid object lets the local socket's destructor close the real one; the
    // message is built first, while errno still belongs to setsockopt.
    return ScopedDescriptor();
  }
  return socket;
}

bool bind_address(int descriptor, in_addr_t address, std::uint16_t port, std::uint16_t& bound_port) {
  sockaddr_in own{};
  own.sin_family = AF_INET;
  own.sin_addr.s_addr = address;
  own.sin_port = htons(port);
  if (::bind(descriptor, reinterpret_cast<const sockaddr*>(&own), sizeof own) != 0) {
    write_line("Could not bind socket: " + error_text(errno));
    return false;
  }
  // With port 0 the system picks the port, so it is read back from the socket; if that query
  // fails, the requested port is reported.
  socklen_t length = sizeof own;
  bound_port = ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&own), &length) == 0 ? ntohs(own.sin_port) : port;
  return true;
}

ScopedDescriptor open_bound_udp_socket(const timeval& receive_timeout, const char* timeout_failure, std::uint16_t port,
                                       std::uint16_t& bound_port, in_addr_t address) {
  ScopedDescriptor socket = open_udp_socket(receive_timeout, timeout_failure);
  if (socket.valid() && !bind_address(socket.get(), address, port, bound_port)) return ScopedDescriptor();
  return socket;
}

bool parse_ipv4_address(const std::string& text, std::uint32_t port, sockaddr_in& address) {
  address = sockaddr_in{};
  address.sin_family = AF_INET;
  // The cast may wrap, 65536 becoming 0, but the range check below looks at the original value and
  // refuses it.
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (port > kLargestPort || inet_aton(text.c_str(), &address.sin_addr) == 0) {
    write_line("Invalid address: " + text + ", port: " + std::to_string(port));
    return false;
  }
  return true;
}

}  // namespace detail
}  // namespace tolvek_utils

// The one UDP socket layer of the utility library's transports: a scoped descriptor, opening with
// a receive time-out, binding with the bound port read back, numeric IPv4 addresses, error texts.
#ifndef TOLVEK_UTILS_DETAIL_UDP_SOCKET_H
#define TOLVEK_UTILS_DETAIL_UDP_SOCKET_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/time.h>

#include <cstdint>
#include <ostream>
#include <string>

namespace tolvek_utils {
namespace detail {

// The system's text for an error number (what strerror gives).
std::string error_text(int error_number);

// Writes the text in a single insertion and flushes, so that lines of different threads do not mix.
void write_whole(std::ostream& out, const std::string& text);

// A socket descriptor, closed with the object unless handed over with release().
class ScopedDescriptor {
 public:
  ScopedDescriptor() = default;
  explicit ScopedDescriptor(int descriptor) : descriptor_(descriptor) {}
  ~ScopedDescriptor();
  ScopedDescriptor(ScopedDescriptor&& other) noexcept : descriptor_(other.release()) {}
  ScopedDescriptor& operator=(ScopedDescriptor&& other) noexcept;
  ScopedDescriptor(const ScopedDescriptor&) = delete;
  ScopedDescriptor& operator=(const ScopedDescriptor&) = delete;

  bool valid() const { return descriptor_ >= 0; }
  int get() const { return descriptor_; }
  // Hands the descriptor over to the caller, who closes it from now on.
  int release() {
    const int descriptor = descriptor_;
    descriptor_ = -1;
    return descriptor;
  }

 private:
  int descriptor_ = -1;
};

// Opens an IPv4 UDP socket; on failure writes "Could not create socket: " and the error text.
ScopedDescriptor open_udp_socket();
// The same with a receive time-out set; when it cannot be set, writes timeout_failure and the
// error text, and the socket is closed.
ScopedDescriptor open_udp_socket(const timeval& receive_timeout, const char* timeout_failure);

// A socket with a receive time-out, bound to the port on the IPv4 address (network byte order;
// INADDR_ANY: every local address): the two steps below, with their messages. bound_port is the
// port bound.
ScopedDescriptor open_bound_udp_socket(const timeval& receive_timeout, const char* timeout_failure, std::uint16_t port,
                                       std::uint16_t& bound_port, in_addr_t address = htonl(INADDR_ANY));

// Binds to the port on the IPv4 address (network byte order); on failure writes "Could not bind
// socket: " and the error text. On success bound_port is the port bound (the one the system
// picked for 0).
bool bind_address(int descriptor, in_addr_t address, std::uint16_t port, std::uint16_t& bound_port);

// Fills address with a numeric dotted IPv4 address (inet_aton: no host names) and a port; on
// failure (also for a port above 65535) writes "Invalid address: <text>, port: <port>".
bool parse_ipv4_address(const std::string& text, std::uint32_t port, sockaddr_in& address);

}  // namespace detail
}  // namespace tolvek_utils

#endif

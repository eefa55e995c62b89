// One peer's side of a loopback TCP connection for the fuzz harnesses that drive a running
// server: connect, send bytes, half-close and read what comes back, with a bound in time. A wait
// that libFuzzer's time-out alarm interrupts is taken up again, not taken for a hung server; a
// server that does not answer or close within 5 s stops the run as hung.
#ifndef HALVORN_FUZZ_LOOPBACK_PEER_H
#define HALVORN_FUZZ_LOOPBACK_PEER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz_peer {

using Clock = std::chrono::steady_clock;

// An interrupted connect goes on in the kernel, and is waited for.
inline bool connect_to(int fd, const sockaddr_in& address) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  if (errno != EINTR) return false;
  for (;;) {
    pollfd entry{fd, POLLOUT, 0};
    const int ready = ::poll(&entry, 1, 5000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    int error = 0;
    socklen_t length = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
}

// A connected socket to 127.0.0.1:port; stops the run when there is none.
inline int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || !connect_to(fd, address)) __builtin_trap();
  return fd;
}

// Sends the bytes; stops early when the server has closed (a refusal): what it sent is still to
// be read.
inline void send_all(int fd, const std::uint8_t* data, std::size_t size) {
  std::size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
}

// Reads into `received` until the server closes, or, with `until` not empty, until `received`
// holds it. False at the server's close; a server that neither answers nor closes within 5 s
// stops the run as hung.
inline bool read_until(int fd, std::string& received, const std::string& until = {}) {
  char buffer[8192];
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    if (!until.empty() && received.find(until) != std::string::npos) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) __builtin_trap();  // the server hung
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) __builtin_trap();  // the server hung
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    received.append(buffer, static_cast<std::size_t>(n));
  }
}

// The bytes the server sends on a connection that carried `data` and was then half-closed.
inline std::string exchange(std::uint16_t port, const std::uint8_t* data, std::size_t size) {
  const int fd = connect_loopback(port);
  send_all(fd, data, size);
  ::shutdown(fd, SHUT_WR);
  std::string received;
  read_until(fd, received);
  ::close(fd);
  return received;
}

}  // namespace fuzz_peer

#endif

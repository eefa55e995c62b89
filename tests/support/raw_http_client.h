// A raw TCP client for the HTTP server tests: connect to loopback, send bytes as given (pipelined,
// half-closed, never finished) and read what comes back under a deadline.
#ifndef TESTS_SUPPORT_RAW_HTTP_CLIENT_H
#define TESTS_SUPPORT_RAW_HTTP_CLIENT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace test_tcp {

class RawClient {
 public:
  // Connects to address (IPv4 or IPv6 text) and port; connected() tells whether it worked.
  RawClient(const std::string& address, std::uint16_t port) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (address.find(':') == std::string::npos) {
      auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
      v4.sin_family = AF_INET;
      v4.sin_port = htons(port);
      ::inet_pton(AF_INET, address.c_str(), &v4.sin_addr);
      length = sizeof v4;
    } else {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
      v6.sin6_family = AF_INET6;
      v6.sin6_port = htons(port);
      ::inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr);
      length = sizeof v6;
    }
    fd_ = ::socket(storage.ss_family, SOCK_STREAM, 0);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Sends without waiting: what the socket buffers take now.
  // Sends what the socket takes now, without waiting; the bytes sent (0 when none fit).
  std::size_t send_what_fits(const std::string& bytes, std::size_t from = 0) {
    if (from >= bytes.size()) return 0;
    const ssize_t sent = ::send(fd_, bytes.data() + from, bytes.size() - from, MSG_NOSIGNAL | MSG_DONTWAIT);
    return sent > 0 ? static_cast<std::size_t>(sent) : 0;
  }
  void half_close() { ::shutdown(fd_, SHUT_WR); }
  // A small receive window, so that a peer's writes stall soon when nothing is read.
  void shrink_receive_buffer() {
    const int bytes = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }

  // Reads until the peer closes, `enough` bytes have come, or the deadline passes. closed() tells
  // whether the peer closed.
  std::string receive(std::size_t enough, std::chrono::milliseconds within = std::chrono::seconds(5)) {
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + within;
    char buffer[65536];
    while (received.size() < enough) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      received.append(buffer, static_cast<std::size_t>(n));
    }
    return received;
  }
  // Reads until the peer closes (or the deadline); the bytes that came.
  std::string receive_until_closed(std::chrono::milliseconds within = std::chrono::seconds(5)) {
    return receive(std::string::npos, within);
  }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool closed_ = false;
};

// A POST to "/" with the given body, Host and Content-Type.
inline std::string post_request(const std::string& body, const std::string& host = "127.0.0.1",
                                const std::string& content_type = "application/json") {
  return "POST / HTTP/1.1\r\nHost: " + host + "\r\nContent-Type: " + content_type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace test_tcp

#endif

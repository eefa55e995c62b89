// An HTTP stand-in that misbehaves after reading a request: never answers, drips its answer, or
// sends an endless or huge body, until the client gives up or the peer is destroyed.
#ifndef TESTS_SUPPORT_MISBEHAVING_HTTP_PEER_H
#define TESTS_SUPPORT_MISBEHAVING_HTTP_PEER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "loopback_tcp.h"

namespace test_tcp {

enum class Misbehaviour { kNeverAnswers, kDrips, kEndlessChunkedBody, kHugeBody };

class MisbehavingHttpPeer {
 public:
  explicit MisbehavingHttpPeer(Misbehaviour how) : how_(how) {
    fd_ = listen_on_loopback(4, port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~MisbehavingHttpPeer() {
    running_.store(false);
    thread_.join();
    ::close(fd_);
  }
  MisbehavingHttpPeer(const MisbehavingHttpPeer&) = delete;
  MisbehavingHttpPeer& operator=(const MisbehavingHttpPeer&) = delete;

  std::uint16_t port() const { return port_; }
  // Bytes of answer written so far, over all connections.
  std::size_t bytes_sent() const { return sent_.load(); }

 private:
  static bool readable(int fd, int milliseconds) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, milliseconds) > 0;
  }

  void serve() {
    while (running_.load()) {
      if (!readable(fd_, 10)) continue;
      const int connection = ::accept(fd_, nullptr, nullptr);
      if (connection < 0) continue;
      misbehave(connection);
      ::close(connection);
    }
  }

  // Writes without blocking for more than 10 ms at a time; false once the client has gone.
  bool put(int connection, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size() && running_.load()) {
      pollfd entry{connection, POLLOUT, 0};
      if (::poll(&entry, 1, 10) <= 0) continue;
      if (entry.revents & (POLLERR | POLLHUP)) return false;
      const ssize_t n = ::send(connection, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) return false;
      done += static_cast<std::size_t>(n);
      sent_ += static_cast<std::size_t>(n);
    }
    return done == bytes.size();
  }

  void misbehave(int connection) {
    // The request's head, roughly: enough to know the client has sent.
    char buffer[4096];
    if (readable(connection, 2000)) (void)::recv(connection, buffer, sizeof buffer, 0);
    const std::string block(65536, 'x');
    switch (how_) {
      case Misbehaviour::kNeverAnswers:
        while (running_.load() && !readable(connection, 10)) {
        }
        return;
      case Misbehaviour::kDrips:
        if (!put(connection, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n"))
          return;
        while (running_.load() && put(connection, " ")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return;
      case Misbehaviour::kEndlessChunkedBody:
        if (!put(connection, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"))
          return;
        while (running_.load() && put(connection, "10000\r\n" + block + "\r\n")) {
        }
        return;
      case Misbehaviour::kHugeBody:
        if (!put(connection, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1073741824\r\n\r\n"))
          return;
        while (running_.load() && put(connection, block)) {
        }
        return;
    }
  }

  Misbehaviour how_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> running_{true};
  std::atomic<std::size_t> sent_{0};
  std::thread thread_;
};

}  // namespace test_tcp

#endif

// Test helpers for the HTTP transports: a raw TCP stand-in that answers each request with a canned
// reply, a view of this process's own TCP connections, and a runner for a peer program (curl).
#ifndef TESTS_TOLVEK_UTILS_LOOPBACK_TCP_H
#define TESTS_TOLVEK_UTILS_LOOPBACK_TCP_H

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace test_tcp {

// TCP connections to a loopback port, opened at once without waiting on each; each sends
// `request` (nothing when empty) once established and then reads nothing.
class SilentConnections {
 public:
  SilentConnections(std::uint16_t port, int count, const std::string& request = "") {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      fds_.push_back(fd);
    }
    // One deadline for all of them to be established (or refused).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (const int fd : fds_) {
      pollfd out{fd, POLLOUT, 0};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (::poll(&out, 1, static_cast<int>(std::max<long long>(0, left))) != 1) continue;
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0) continue;
      ++established_;
      if (!request.empty()) ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    }
  }
  ~SilentConnections() {
    for (const int fd : fds_) ::close(fd);
  }
  SilentConnections(const SilentConnections&) = delete;
  SilentConnections& operator=(const SilentConnections&) = delete;
  int established() const { return established_; }

 private:
  std::vector<int> fds_;
  int established_ = 0;
};

// A listening TCP socket on 127.0.0.1 on a port the system picks; its descriptor, the port in `port`.
inline int listen_on_loopback(int backlog, std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::listen(fd, backlog);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

// Listens on 127.0.0.1 on a port the system picks; request n (headers and a Content-Length body)
// gets replies[n] written back verbatim (the last one again for any later request), then the
// connection is closed.
class RawHttpPeer {
 public:
  explicit RawHttpPeer(std::vector<std::string> replies) : replies_(std::move(replies)) {
    fd_ = listen_on_loopback(16, port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawHttpPeer() {
    running_.store(false);
    thread_.join();
    ::close(fd_);
  }
  RawHttpPeer(const RawHttpPeer&) = delete;
  RawHttpPeer& operator=(const RawHttpPeer&) = delete;

  std::uint16_t port() const { return port_; }
  // The requests received so far: head (request line and headers) and body.
  struct Request {
    std::string head;
    std::string body;
  };
  std::vector<Request> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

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
      answer(connection);
      ::close(connection);
    }
  }

  void answer(int connection) {
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::size_t head_end = std::string::npos;
    std::size_t wanted = 0;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      if (head_end != std::string::npos && received.size() >= head_end + 4 + wanted) break;
      if (!readable(connection, 10)) continue;
      const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      received.append(buffer, static_cast<std::size_t>(n));
      if (head_end == std::string::npos && (head_end = received.find("\r\n\r\n")) != std::string::npos) {
        const std::size_t field = received.find("Content-Length: ");
        if (field != std::string::npos && field < head_end)
          wanted = std::strtoul(received.c_str() + field + 16, nullptr, 10);
      }
    }
    if (head_end == std::string::npos) return;
    std::string reply;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      reply = replies_[std::min(requests_.size(), replies_.size() - 1)];
      requests_.push_back({received.substr(0, head_end), received.substr(head_end + 4, wanted)});
    }
    ::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
  }

  std::vector<std::string> replies_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> running_{true};
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::thread thread_;
};

// An HTTP/1.1 reply with the given status line and body, closing the connection.
inline std::string http_reply(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// One connected TCP socket of this process, seen from its own end.
struct Connection {
  int fd;
  std::uint16_t local_port;
  std::uint16_t peer_port;
  bool no_delay;
};

// The connected IPv4 TCP sockets of this process whose local or peer port is `port`.
inline std::vector<Connection> connections_on(std::uint16_t port) {
  std::vector<Connection> found;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return found;
  while (dirent* entry = readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    if (fd <= 2 || fd == dirfd(dir)) continue;
    int type = 0;
    socklen_t length = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) continue;
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t local_length = sizeof local;
    socklen_t peer_length = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 || local.sin_family != AF_INET)
      continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) continue;
    const std::uint16_t local_port = ntohs(local.sin_port);
    const std::uint16_t peer_port = ntohs(peer.sin_port);
    if (local_port != port && peer_port != port) continue;
    int no_delay = 0;
    length = sizeof no_delay;
    ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, &length);
    found.push_back({fd, local_port, peer_port, no_delay != 0});
  }
  closedir(dir);
  return found;
}

inline std::size_t open_descriptors() {
  std::size_t count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

inline int thread_count() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return -1;
}

// Runs a program with the given arguments (no shell) and returns its exit status and standard
// output. The program brings its own deadline (curl's --max-time).
struct ProgramResult {
  int status = -1;
  std::string output;
};

inline ProgramResult run_program(const std::vector<std::string>& arguments) {
  ProgramResult result;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned == 0) {
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
      result.output.append(buffer, static_cast<std::size_t>(n));
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ::close(pipe_fds[0]);
  return result;
}

}  // namespace test_tcp

#endif

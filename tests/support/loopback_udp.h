// Test helpers for the UDP transports: a plain loopback UDP socket on a port the system picks, and
// a small waiter for values handed over from another thread, both with deadlines.
#ifndef TESTS_TOLVEK_UTILS_LOOPBACK_UDP_H
#define TESTS_TOLVEK_UTILS_LOOPBACK_UDP_H

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace test_udp {

using Bytes = std::vector<std::uint8_t>;

// Receives on the socket wait at most the given time.
inline void set_receive_timeout(int fd, std::chrono::microseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// A UDP socket bound to 127.0.0.1 on a free port; receives wait at most the given time-out.
class LoopbackSocket {
 public:
  explicit LoopbackSocket(std::chrono::microseconds timeout = std::chrono::milliseconds(2000)) {
    fd = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in local = make_address(0);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    bound_port = ntohs(local.sin_port);
    set_receive_timeout(fd, timeout);
  }
  ~LoopbackSocket() {
    if (fd >= 0) ::close(fd);
  }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  static sockaddr_in make_address(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }

  bool send_to(std::uint16_t port, const void* data, std::size_t size) const {
    const sockaddr_in to = make_address(port);
    return ::sendto(fd, data, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == static_cast<ssize_t>(size);
  }
  bool send_to(std::uint16_t port, const Bytes& data) const { return send_to(port, data.data(), data.size()); }
  bool send_to(std::uint16_t port, const std::string& text) const { return send_to(port, text.data(), text.size()); }

  // One datagram, or nothing when the time-out passes first.
  std::optional<Bytes> receive(std::uint16_t* from_port = nullptr) const {
    Bytes buffer(65536);
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    if (from_port != nullptr) *from_port = ntohs(from.sin_port);
    return buffer;
  }
  std::optional<std::string> receive_text(std::uint16_t* from_port = nullptr) const {
    auto bytes = receive(from_port);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
  }

  std::uint16_t port() const { return bound_port; }
  // The descriptor, for callers that receive into their own buffers (benchmarks).
  int native_handle() const { return fd; }

 private:
  int fd = -1;
  std::uint16_t bound_port = 0;
};

// A UDP port that was free a moment ago, for a peer that must send before the port is bound.
inline std::uint16_t recently_free_port() {
  const LoopbackSocket probe;
  return probe.port();
}

// Sends one datagram to a loopback port from its own thread, every 200 us, until destroyed (at
// most for 10 s): a datagram is waiting as soon as something binds the port.
class Sprayer {
 public:
  template <typename Payload>
  Sprayer(std::uint16_t port, const Payload& payload)
      : thread([this, port, bytes = Bytes(payload.begin(), payload.end())] {
          const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
          while (!stop.load() && std::chrono::steady_clock::now() < end) {
            socket.send_to(port, bytes);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
        }) {}
  ~Sprayer() {
    stop.store(true);
    thread.join();
  }
  Sprayer(const Sprayer&) = delete;
  Sprayer& operator=(const Sprayer&) = delete;

 private:
  LoopbackSocket socket;
  std::atomic<bool> stop{false};
  std::thread thread;
};

// Collects values pushed from another thread; waits for a count with a deadline.
template <typename T>
class Mailbox {
 public:
  void push(T value) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      items.push_back(std::move(value));
    }
    changed.notify_all();
  }
  bool wait_for_count(std::size_t count, std::chrono::milliseconds deadline = std::chrono::milliseconds(5000)) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, deadline, [&] { return items.size() >= count; });
  }
  std::vector<T> snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return items;
  }
  std::size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return items.size();
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<T> items;
};

// The local IPv4 addresses (dotted text) of the UDP sockets of this network namespace bound to
// the port, read from /proc/net/udp: how a test sees from outside what a server bound.
//
// The kernel hands the table out a page per read and finds its place again by counting entries,
// so while other programs open and close sockets a reader may see one socket twice or miss one
// altogether. Each socket counts once, by its inode, and the table is read several times: a
// socket that lives throughout is seen in at least one reading.
inline std::vector<std::string> udp_bound_addresses(std::uint16_t port) {
  constexpr int kReadings = 8;
  std::vector<std::string> addresses;
  std::vector<unsigned long> inodes;
  for (int reading = 0; reading < kReadings; ++reading) {
    FILE* table = std::fopen("/proc/net/udp", "r");
    if (table == nullptr) return addresses;
    char line[512];
    if (std::fgets(line, sizeof line, table) == nullptr) {  // the heading
      std::fclose(table);
      return addresses;
    }
    while (std::fgets(line, sizeof line, table) != nullptr) {
      unsigned address = 0;  // as the kernel prints it: the in_addr's bytes as a host-order number
      unsigned local_port = 0;
      unsigned remote_address = 0;
      unsigned remote_port = 0;
      unsigned long inode = 0;
      if (std::sscanf(line, " %*d: %8X:%4X %8X:%4X %*X %*X:%*X %*X:%*X %*X %*u %*d %lu", &address, &local_port,
                      &remote_address, &remote_port, &inode) != 5 ||
          local_port != port)
        continue;
      // A connected socket (another program's client) does not listen for everyone: only
      // unconnected sockets count.
      if (remote_address != 0 || remote_port != 0) continue;
      if (std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) continue;
      inodes.push_back(inode);
      in_addr in{};
      in.s_addr = address;
      char text[INET_ADDRSTRLEN] = {};
      if (::inet_ntop(AF_INET, &in, text, sizeof text) != nullptr) addresses.emplace_back(text);
    }
    std::fclose(table);
  }
  return addresses;
}

// The IPv4 addresses of this machine's interfaces that are up, other than loopback ones.
inline std::vector<std::string> other_local_addresses() {
  std::vector<std::string> addresses;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return addresses;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_UP) == 0 ||
        (i->ifa_flags & IFF_LOOPBACK) != 0)
      continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr) addresses.emplace_back(text);
  }
  ::freeifaddrs(list);
  return addresses;
}

// Sends text to address:port from a socket connected there and waits up to `timeout` for the
// answer: its text; "<refused>" when the system reports the port closed (an ICMP port
// unreachable); "<timed out>" when nothing came.
inline std::string call_connected(const std::string& address, std::uint16_t port, const std::string& text,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (fd < 0) return "<no socket>";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  std::string answer = "<bad address>";
  if (::inet_pton(AF_INET, address.c_str(), &to.sin_addr) == 1 &&
      ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
    set_receive_timeout(fd, timeout);
    answer = "<refused>";
    if (::send(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size())) {
      // Room for the largest datagram: an answer is not bounded by the 4096 bytes of a request.
      std::vector<char> buffer(65536);
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n >= 0)
        answer.assign(buffer.data(), static_cast<std::size_t>(n));
      else
        answer = errno == ECONNREFUSED ? "<refused>" : errno == EAGAIN ? "<timed out>" : "<error>";
    }
  }
  ::close(fd);
  return answer;
}

// Waits until predicate() holds, polling with a deadline.
template <typename Predicate>
bool wait_until(Predicate predicate, std::chrono::milliseconds deadline = std::chrono::milliseconds(5000)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace test_udp

#endif

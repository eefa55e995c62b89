// Test support for the UDP transports across a link with faults: a network namespace joined to
// the test's own by a veth pair (made and removed by the test), and the seeded fault-injecting
// relay udp_relay.py run inside it, or on loopback where namespaces are refused.
#ifndef TESTS_TOLVEK_UTILS_UDP_RELAY_H
#define TESTS_TOLVEK_UTILS_UDP_RELAY_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace test_udp {

// Runs a program found on the search path, without a shell, its output discarded. The exit
// status, or -1 when it could not be started or did not exit normally.
inline int run_quietly(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A network namespace of this process's own, joined to the current one by a veth pair with a /30
// between them: host_address on this side, inner_address inside. Removed with the object; one
// left behind by a test process that died is removed by the next one.
class VethNamespace {
 public:
  VethNamespace() {
    remove_leftovers();
    const long pid = static_cast<long>(getpid());
    name_ = std::string(kPrefix) + std::to_string(pid);
    outer_link_ = "hvu" + std::to_string(pid) + "o";
    inner_link_ = "hvu" + std::to_string(pid) + "i";
    const std::string subnet =
        "10." + std::to_string(200 + (pid >> 14) % 50) + "." + std::to_string((pid >> 6) & 255) + ".";
    const long base = (pid & 63) << 2;
    host_address_ = subnet + std::to_string(base + 1);
    inner_address_ = subnet + std::to_string(base + 2);

    const std::vector<std::vector<std::string>> steps = {
        {"ip", "netns", "add", name_},
        {"ip", "link", "add", outer_link_, "type", "veth", "peer", "name", inner_link_},
        {"ip", "link", "set", inner_link_, "netns", name_},
        {"ip", "addr", "add", host_address_ + "/30", "dev", outer_link_},
        {"ip", "link", "set", outer_link_, "up"},
        {"ip", "netns", "exec", name_, "ip", "addr", "add", inner_address_ + "/30", "dev", inner_link_},
        {"ip", "netns", "exec", name_, "ip", "link", "set", inner_link_, "up"},
        {"ip", "netns", "exec", name_, "ip", "link", "set", "lo", "up"},
    };
    for (const auto& step : steps) {
      if (run_quietly(step) != 0) {
        refused_ = "'";
        for (const std::string& word : step) refused_ += (refused_.size() > 1 ? " " : "") + word;
        refused_ += "' failed";
        remove();
        return;
      }
    }
    made_ = true;
  }
  ~VethNamespace() { remove(); }
  VethNamespace(const VethNamespace&) = delete;
  VethNamespace& operator=(const VethNamespace&) = delete;

  bool made() const { return made_; }
  // What failed when the namespace could not be made.
  const std::string& refused() const { return refused_; }
  const std::string& name() const { return name_; }
  const std::string& host_address() const { return host_address_; }
  const std::string& inner_address() const { return inner_address_; }

 private:
  static constexpr const char* kPrefix = "halvorn-udp-";

  void remove() {
    // Deleting the namespace destroys the inner end, and with it the pair.
    run_quietly({"ip", "netns", "delete", name_});
    run_quietly({"ip", "link", "delete", outer_link_});
    made_ = false;
  }

  // Namespaces of this kind whose test process no longer runs.
  static void remove_leftovers() {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/run/netns", error)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(kPrefix, 0) != 0) continue;
      const long pid = std::atol(name.c_str() + std::char_traits<char>::length(kPrefix));
      if (pid <= 0 || (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) {
        run_quietly({"ip", "netns", "delete", name});
        run_quietly({"ip", "link", "delete", "hvu" + std::to_string(pid) + "o"});
      }
    }
  }

  bool made_ = false;
  std::string refused_;
  std::string name_;
  std::string outer_link_;
  std::string inner_link_;
  std::string host_address_;
  std::string inner_address_;
};

// The relay's rule: each datagram after the first `skip` and among the next `count` (-1: all)
// is dropped, duplicated, held back until the next one has gone (20 ms at most), or passed, and
// then delayed.
struct RelayFaults {
  double drop = 0.0;
  double duplicate = 0.0;
  double reorder = 0.0;
  double delay_ms = 0.0;
  double jitter_ms = 0.0;
  long skip = 0;
  long count = -1;
  unsigned seed = 1;
};

// The relay's counters: "forward" is towards the target, "back" towards the clients.
struct RelayStats {
  nlohmann::json counters;
  long get(const char* kind, const char* direction) const { return counters.at(kind).at(direction).get<long>(); }
  std::vector<long> dropped_indices() const { return counters.at("dropped_indices").get<std::vector<long>>(); }
  std::vector<long> duplicated_indices() const { return counters.at("duplicated_indices").get<std::vector<long>>(); }
};

// udp_relay.py between clients and target_address:target_port, inside the namespace when one is
// given. Clients send to address():port(). Ended with the object.
class UdpRelay {
 public:
  UdpRelay(const RelayFaults& faults, const std::string& target_address, std::uint16_t target_port,
           const VethNamespace* inside, const std::string& log_path)
      : address_(inside != nullptr ? inside->inner_address() : "127.0.0.1") {
    signal(SIGPIPE, SIG_IGN);  // a relay that died must fail the test, not end it
    std::vector<std::string> arguments;
    if (inside != nullptr) arguments = {"ip", "netns", "exec", inside->name()};
    const std::vector<std::string> relay = {"/usr/bin/python3",
                                            std::string(HALVORN_SOURCE_DIR) + "/tests/support/udp_relay.py",
                                            "--listen",
                                            address_,
                                            "--target",
                                            target_address + ":" + std::to_string(target_port),
                                            "--seed",
                                            std::to_string(faults.seed),
                                            "--drop",
                                            std::to_string(faults.drop),
                                            "--duplicate",
                                            std::to_string(faults.duplicate),
                                            "--reorder",
                                            std::to_string(faults.reorder),
                                            "--delay-ms",
                                            std::to_string(faults.delay_ms),
                                            "--jitter-ms",
                                            std::to_string(faults.jitter_ms),
                                            "--skip",
                                            std::to_string(faults.skip),
                                            "--count",
                                            std::to_string(faults.count),
                                            "--log",
                                            log_path};
    arguments.insert(arguments.end(), relay.begin(), relay.end());
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    int to_relay[2];
    int from_relay[2];
    if (pipe2(to_relay, O_CLOEXEC) != 0) return;
    if (pipe2(from_relay, O_CLOEXEC) != 0) {
      close(to_relay[0]);
      close(to_relay[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_relay[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_relay[1], STDOUT_FILENO);
    const int spawned = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(to_relay[0]);
    close(from_relay[1]);
    commands_ = to_relay[1];
    replies_ = from_relay[0];
    if (spawned != 0) {
      pid_ = -1;
      return;
    }
    const std::optional<std::string> ready = read_line(std::chrono::seconds(10));
    if (ready && ready->rfind("READY ", 0) == 0) port_ = static_cast<std::uint16_t>(std::stoi(ready->substr(6)));
  }

  ~UdpRelay() {
    if (commands_ >= 0) {
      command("quit");
      close(commands_);
    }
    if (pid_ > 0) {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      int status = 0;
      while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
          kill(pid_, SIGKILL);  // our own child, which did not end when told
          waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    if (replies_ >= 0) close(replies_);
  }
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  bool ready() const { return port_ != 0; }
  const std::string& address() const { return address_; }
  std::uint16_t port() const { return port_; }

  // Once `sent` datagrams have reached the relay towards the target (it waits up to 5 s for
  // them), sends whatever it holds back or delays, then its counters. Received counts compared
  // with `sent` then tell a datagram lost before the relay from one still on its way.
  std::optional<RelayStats> stats(long sent = 0) {
    if (!command("stats " + std::to_string(sent))) return std::nullopt;
    const std::optional<std::string> line = read_line(std::chrono::seconds(10));
    if (!line) return std::nullopt;
    try {
      return RelayStats{nlohmann::json::parse(*line)};
    } catch (const nlohmann::json::exception&) {
      return std::nullopt;
    }
  }

 private:
  bool command(const std::string& text) {
    const std::string line = text + "\n";
    return write(commands_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }

  // One line of the relay's standard output, waiting at most `deadline`.
  std::optional<std::string> read_line(std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (true) {
      const std::size_t newline = pending_.find('\n');
      if (newline != std::string::npos) {
        std::string line = pending_.substr(0, newline);
        pending_.erase(0, newline + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd readable{replies_, POLLIN, 0};
      if (poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = read(replies_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      pending_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  std::string address_;
  pid_t pid_ = -1;
  int commands_ = -1;
  int replies_ = -1;
  std::uint16_t port_ = 0;
  std::string pending_;
};

// The namespace when it can be made, else nothing after one line saying that the relay runs on
// loopback instead.
inline std::unique_ptr<VethNamespace> namespace_or_loopback() {
  auto made = std::make_unique<VethNamespace>();
  if (made->made()) return made;
  std::cout << "udp relay: no network namespace (" << made->refused() << "); relaying on loopback" << std::endl;
  return nullptr;
}

}  // namespace test_udp

#endif

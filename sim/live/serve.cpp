// halvorn-sim --serve: sets up the live host, binds the one method table to each server, serves
// the dashboard's files, streams the samples when asked, runs the control loop on this thread and
// takes everything down in order when the loop ends.
#include "sim/live/serve.h"

#include <malloc.h>
#include <signal.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "sim/live/host.h"
#include "sim/live/last_words.h"
#include "sim/live/methods.h"
#include "sim/physics/backend.h"
#include "sim/physics/kdl_arm.h"
#include "sim/report/summary.h"
#include "sim/task/scenario.h"
#include "tolvek_utils/http_file_server.h"
#include "tolvek_utils/json_rpc.h"
#include "tolvek_utils/json_udp.h"
#include "tolvek_utils/json_websocket_server.h"
#include "tolvek_utils/udp_stream.h"

namespace halvorn_sim {

namespace {

std::atomic<bool> g_stop_requested{false};

void request_stop(int) { g_stop_requested.store(true); }

// SIGINT and SIGTERM end the loop; the earlier handlers come back with the object.
class StopSignals {
 public:
  StopSignals() {
    g_stop_requested.store(false);
    struct sigaction action {};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &old_int_);
    sigaction(SIGTERM, &action, &old_term_);
  }
  ~StopSignals() {
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGTERM, &old_term_, nullptr);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
};

// The dashboard's files and the ports it connects to (config.json), on a port of their own.
void mount_dashboard(tolvek_utils::HttpFileServer& server, const std::string& web_dir) {
  server.mount("/", web_dir);
  // uPlot from the page's npm packages.
  server.mount("/uplot", web_dir + "/node_modules/uplot/dist");
  // three.js for the 3-D view: its module build and the add-ons (the orbit controls), which the
  // page's import map names.
  server.mount("/three/build", web_dir + "/node_modules/three/build");
  server.mount("/three/addons", web_dir + "/node_modules/three/examples/jsm");
}

// Every cycle's sample as one UDP stream frame, sent from a thread of its own: time, the seven
// torques, the six pose-error components, the desired and the measured position (20 values).
class SampleStreamer {
 public:
  SampleStreamer(const LiveChannels& channels, const std::string& host, std::uint32_t port)
      : channels_(channels), sender_(host, port) {}
  ~SampleStreamer() { stop(); }
  SampleStreamer(const SampleStreamer&) = delete;
  SampleStreamer& operator=(const SampleStreamer&) = delete;

  bool start() {
    if (!sender_.connect()) return false;
    running_.store(true);
    thread_ = std::thread([this] { run(); });
    return true;
  }
  void stop() {
    running_.store(false);
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::uint64_t next = channels_.history().count();
    std::array<double, 20> values{};
    while (running_.load()) {
      const auto& ring = channels_.history();
      next = ring.read(next, 256,
                       [this, &values](const LiveSample& s) {
                         auto at = values.begin();
                         *at++ = s.time;
                         at = std::copy(s.tau.begin(), s.tau.end(), at);
                         at = std::copy(s.pose_error.begin(), s.pose_error.end(), at);
                         at = std::copy(s.desired.begin(), s.desired.end(), at);
                         std::copy(s.measured.begin(), s.measured.end(), at);
                         sender_.send(values.data(), values.size());
                         return true;
                       })
                 .next();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  const LiveChannels& channels_;
  tolvek_utils::UDPStreamSender sender_;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

// Locks the memory mapped now (the program, the control loop's host, arm and channels, and a
// pre-faulted stretch of this thread's stack, on which the loop runs) before any server thread
// exists, so that the servers' stacks and later allocations stay out. One line says what was
// locked, or why nothing was; the run goes on either way.
class LoopMemoryLock {
 public:
  LoopMemoryLock() {
    touch_stack();
    if (mlockall(MCL_CURRENT) != 0) {
      error_ = std::strerror(errno);
      std::printf("halvorn-sim: memory not locked (%s): the control loop runs without it\n", error_.c_str());
      return;
    }
    const long kb = locked_kb();
    if (kb == 0) {
      // The sanitizers' mlockall does nothing and says it succeeded.
      munlockall();
      error_ = "mlockall locked nothing, as in a sanitizer build";
      std::printf("halvorn-sim: memory not locked (%s): the control loop runs without it\n", error_.c_str());
      return;
    }
    locked_ = true;
    std::printf(
        "halvorn-sim: memory locked before the servers started: %ld kB (the program, the control loop's data "
        "and stack)\n",
        kb);
  }
  ~LoopMemoryLock() {
    if (locked_) munlockall();
  }
  LoopMemoryLock(const LoopMemoryLock&) = delete;
  LoopMemoryLock& operator=(const LoopMemoryLock&) = delete;

  bool locked() const { return locked_; }
  const std::string& error() const { return error_; }

 private:
  // The loop's calls go deeper than this thread has been so far: map the stack they will use.
  static void touch_stack() {
    volatile char stack[256 * 1024];
    for (std::size_t i = 0; i < sizeof stack; i += 4096) stack[i] = 0;
  }
  // VmLck of /proc/self/status; -1 when it cannot be read.
  static long locked_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmLck:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
  }

  bool locked_ = false;
  std::string error_;
};

// An address as it appears in a URL or a Host header: IPv6 in brackets.
std::string url_host(const std::string& address) {
  return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

bool is_loopback(const std::string& address) { return address.rfind("127.", 0) == 0 || address == "::1"; }
bool is_wildcard(const std::string& address) { return address == "0.0.0.0" || address == "::"; }

// The names a browser uses for the host: its address, and localhost when it is a loopback one.
std::vector<std::string> host_names(const std::string& address) {
  std::vector<std::string> names = {url_host(address)};
  if (is_loopback(address)) names.push_back("localhost");
  return names;
}

// The dashboard's own origins: the only pages whose WebSocket the server accepts.
std::vector<std::string> dashboard_origins(const std::string& address, int web_port) {
  std::vector<std::string> origins;
  for (const std::string& name : host_names(address))
    origins.push_back("http://" + name + ":" + std::to_string(web_port));
  return origins;
}

// What a request's Host header may say: the host's names, with the port when it was given (a
// port the system picks is not known before the server starts; the name alone stops DNS
// rebinding all the same).
std::vector<std::string> allowed_hosts(const std::string& address, std::uint32_t port) {
  std::vector<std::string> hosts;
  for (const std::string& name : host_names(address))
    hosts.push_back(port == 0 ? name : name + ":" + std::to_string(port));
  return hosts;
}

std::string config_json(std::uint32_t rpc_port, std::uint32_t websocket_port) {
  return nlohmann::json{{"rpc_port", rpc_port},
                        {"websocket_port", websocket_port},
                        {"websocket_path", std::string("/") + kWebsocketEndpoint}}
      .dump();
}

// The line of a server that could not listen: the system's reason, when known, and the option
// that picks another port.
void print_listen_failure(const char* server, const ServeOptions& options, std::uint32_t port,
                          const std::string& reason, const char* option) {
  std::printf(
      "halvorn-sim: the %s could not listen on %s port %u: %s (choose another port with %s, 0 lets the "
      "system pick)\n",
      server, options.bind.c_str(), port, reason.empty() ? "see the line above" : reason.c_str(), option);
}

// Which browser pages and Host names the servers take. A page from another origin must not
// steer the arm: the servers take the dashboard's origin only (programs send none) and their own
// host names only (DNS rebinding), and JSON-RPC takes application/json only (no cross-origin
// POST without asking). Bound to every address the host cannot know the names it is reached by:
// any Host passes, and a page only from the dashboard's port on the very name the request used.
struct BrowserRules {
  bool hosts_checked = true;
  std::vector<std::string> origins;
};

BrowserRules browser_rules(const ServeOptions& options, std::uint32_t web_port) {
  BrowserRules rules;
  if (!is_wildcard(options.bind)) {
    rules.origins = dashboard_origins(options.bind, static_cast<int>(web_port));
    return rules;
  }
  rules.hosts_checked = false;
  rules.origins = {"http://*:" + std::to_string(web_port)};
  std::printf(
      "halvorn-sim: bound to every address: the servers accept any Host, and browser pages only from the "
      "dashboard's port on the name they reached it by; bind one address to check the Host too\n");
  return rules;
}

// Everything that serves the live host's methods and page, in the order it is taken down.
struct LiveServers {
  LiveServers(const ServeOptions& options)
      : dashboard(options.bind, options.web_port),
        rpc(options.bind, options.rpc_port),
        websocket(options.bind, options.websocket_port, kWebsocketEndpoint) {}

  tolvek_utils::HttpFileServer dashboard;
  tolvek_utils::JsonRPCServer rpc;
  tolvek_utils::JsonWebsocketServer websocket;
  std::unique_ptr<tolvek_utils::JsonUDPServer> udp;
  std::unique_ptr<SampleStreamer> streamer;
  std::string extra;  // the optional servers' part of the start line
};

// The dashboard first, so that the other servers can name the page's origin.
bool start_dashboard(const ServeOptions& options, LiveServers& servers) {
  mount_dashboard(servers.dashboard, options.web_dir);
  if (!is_wildcard(options.bind)) servers.dashboard.set_allowed_hosts(allowed_hosts(options.bind, options.web_port));
  if (!servers.dashboard.start_listening()) {
    print_listen_failure("dashboard", options, options.web_port, servers.dashboard.listen_error(), "--web-port");
    return false;
  }
  if (!std::filesystem::exists(options.web_dir + "/node_modules/uplot/dist")) {
    std::printf("halvorn-sim: %s/node_modules is missing (run npm ci there): the dashboard has no plots\n",
                options.web_dir.c_str());
  }
  return true;
}

// The one table on each method server; JSON-RPC hands the handlers positional arrays, with the
// defaults of missing named parameters filled in.
bool start_method_servers(const ServeOptions& options, const std::vector<MethodDefinition>& methods,
                          const BrowserRules& rules, LiveServers& servers) {
  tolvek_utils::JsonRPCServer& rpc = servers.rpc;
  rpc.set_fill_named_defaults(true);
  if (rules.hosts_checked) rpc.set_allowed_hosts(allowed_hosts(options.bind, options.rpc_port));
  rpc.set_allowed_origins(rules.origins);
  if (!bind_methods(methods, rpc, ArgumentForm::positional)) return false;
  if (!rpc.start_listening()) {
    print_listen_failure("JSON-RPC server", options, options.rpc_port, rpc.listen_error(), "--rpc-port");
    return false;
  }
  tolvek_utils::JsonWebsocketServer& websocket = servers.websocket;
  if (rules.hosts_checked) websocket.set_allowed_hosts(allowed_hosts(options.bind, options.websocket_port));
  websocket.set_allowed_origins(rules.origins);
  if (!bind_methods(methods, websocket, ArgumentForm::named)) return false;
  if (!websocket.start_listening()) {
    print_listen_failure("WebSocket server", options, options.websocket_port, websocket.listen_error(), "--ws-port");
    return false;
  }
  if (options.udp_port) {
    servers.udp = std::make_unique<tolvek_utils::JsonUDPServer>(*options.udp_port);
    // JSON over UDP is IPv4 only: the IPv6 wildcard means every IPv4 address to it.
    const std::string udp_address = options.bind == "::" ? "0.0.0.0" : options.bind;
    if (!servers.udp->set_bind_address(udp_address) || !bind_methods(methods, *servers.udp, ArgumentForm::named) ||
        !servers.udp->start_listening()) {
      std::printf(
          "halvorn-sim: the JSON over UDP server did not start on %s port %u (choose another with --udp-port)\n",
          udp_address.c_str(), *options.udp_port);
      return false;
    }
    servers.extra +=
        ", json-udp " + std::to_string(servers.udp->local_port()) + " (on " + servers.udp->bind_address() + ")";
  }
  return true;
}

bool start_streamer(const ServeOptions& options, const LiveChannels& channels, LiveServers& servers) {
  if (!options.stream_host) return true;
  servers.streamer = std::make_unique<SampleStreamer>(channels, *options.stream_host, options.stream_port);
  if (!servers.streamer->start()) return false;
  servers.extra += ", stream to " + *options.stream_host + ":" + std::to_string(options.stream_port);
  return true;
}

// The start line: the servers' ports before the dashboard, the optional ones after it.
void print_serving_line(const ServeOptions& options, const LiveServers& servers) {
  const std::string ports = "json-rpc " + std::to_string(servers.rpc.local_port()) + ", websocket " +
                            std::to_string(servers.websocket.local_port()) + " (path /" + kWebsocketEndpoint + "), ";
  std::printf("halvorn-sim: serving on %s: %sdashboard http://%s:%u/%s\n", options.bind.c_str(), ports.c_str(),
              options.bind.c_str(), servers.dashboard.local_port(), servers.extra.c_str());
  std::fflush(stdout);
}

void stop_servers(LiveServers& servers) {
  if (servers.streamer) servers.streamer->stop();
  if (servers.udp) servers.udp->stop_listening();
  servers.websocket.stop_listening();
  servers.rpc.stop_listening();
  servers.dashboard.stop_listening();
}

// The servers' answers of many kilobytes (histories, batches) come and go by the hundred under a
// flood. Taken from mapped pages of their own they go back to the system when freed; from the
// heap, glibc keeps their pages after the flood (and, by default, raises this threshold after the
// first such free, which moves every later one onto the heap).
void return_large_answers_to_the_system() { mallopt(M_MMAP_THRESHOLD, 128 * 1024); }

}  // namespace

int serve(const ServeOptions& options) {
  return_large_answers_to_the_system();
  Arm kinematics(options.substeps);
  const std::string name = options.scenario.empty() ? "hold" : options.scenario;
  const std::optional<Scenario> scenario = make_scenario(name, kinematics, options.conditions);
  if (!scenario) {
    std::printf("halvorn-sim: unknown scenario %s\n", name.c_str());
    return 2;
  }
  std::string physics_error;
  const std::unique_ptr<Physics> physics = make_physics(options.physics, options.substeps, scenario->scene(),
                                                        scenario->conditions().friction, physics_error);
  if (!physics) {
    std::printf("halvorn-sim: %s\n", physics_error.c_str());
    return 1;
  }
  auto channels = std::make_unique<LiveChannels>();
  LiveHost host(*scenario, !options.scenario.empty(), *physics, *channels);
  const std::vector<MethodDefinition> methods = live_methods(*channels);
  const LoopMemoryLock memory_lock;
  host.note_memory_lock(memory_lock.locked(), memory_lock.error());
  channels->set_loop_running(true);
  StopSignals signals;

  LiveServers servers(options);
  if (!start_dashboard(options, servers)) return 1;
  const BrowserRules rules = browser_rules(options, servers.dashboard.local_port());
  if (!start_method_servers(options, methods, rules, servers)) return 1;
  servers.dashboard.set_document("/config.json", "application/json",
                                 config_json(servers.rpc.local_port(), servers.websocket.local_port()));
  if (!start_streamer(options, *channels, servers)) return 1;
  print_serving_line(options, servers);

  const LiveSummary summary = host.run(g_stop_requested);
  // Every command still due is answered (the one to `stop` among them) before the servers close.
  channels->close();
  stop_servers(servers);
  write_live_summary(summary);
  return 0;
}

}  // namespace halvorn_sim

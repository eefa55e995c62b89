// halvorn-sim --serve: sets up the live host, binds the one method table to each server, serves
// the dashboard's files, streams the samples when asked, runs the control loop on this thread and
// takes everything down in order when the loop ends.
#include "sim/live/serve.h"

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

#include "sim/physics/kdl_arm.h"
#include "sim/batch/host.h"
#include "sim/live/host.h"
#include "sim/live/methods.h"
#include "sim/task/scenario.h"
#include "sim/report/summary.h"
#include "tolvek_utils/json_rpc.h"
#include "tolvek_utils/json_udp.h"
#include "tolvek_utils/json_websocket_server.h"
#include "tolvek_utils/udp_stream.h"

// Last: the resolver header it pulls in defines a macro _res, a parameter name inside Eigen.
#include <httplib.h>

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

// The dashboard's files and the ports it connects to, on a port of their own.
class Dashboard {
 public:
  explicit Dashboard(const std::string& web_dir) {
    server_.set_mount_point("/", web_dir);
    // uPlot from the page's npm packages.
    server_.set_mount_point("/uplot", web_dir + "/node_modules/uplot/dist");
    // three.js for the 3-D view: its module build and the add-ons (the orbit controls), which the
    // page's import map names.
    server_.set_mount_point("/three/build", web_dir + "/node_modules/three/build");
    server_.set_mount_point("/three/addons", web_dir + "/node_modules/three/examples/jsm");
    server_.Get("/config.json", [this](const httplib::Request&, httplib::Response& response) {
      response.set_header("Cache-Control", "no-store");
      response.set_content(config_, "application/json");
    });
  }
  ~Dashboard() { stop(); }
  Dashboard(const Dashboard&) = delete;
  Dashboard& operator=(const Dashboard&) = delete;

  // Binds; the bound port, or 0 on failure. Bound first, so that the servers can name the page's
  // origin in their allow-lists.
  int bind(const std::string& address, std::uint32_t port) {
    const int bound = port == 0 ? server_.bind_to_any_port(address)
                                : (server_.bind_to_port(address, static_cast<int>(port)) ? static_cast<int>(port) : -1);
    return bound <= 0 ? 0 : bound;
  }
  // Serves, with the servers' ports in config.json.
  void start(const std::string& config_json) {
    config_ = config_json;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  void stop() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  httplib::Server server_;
  std::string config_;  // written before start, read by the server's threads after
  std::thread thread_;
};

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

}  // namespace

int serve(const ServeOptions& options) {
  Arm kinematics(options.substeps);
  const std::string name = options.scenario.empty() ? "hold" : options.scenario;
  const std::optional<Scenario> scenario = make_scenario(name, kinematics, options.conditions);
  if (!scenario) {
    std::printf("halvorn-sim: unknown scenario %s\n", name.c_str());
    return 2;
  }
  std::string physics_error;
  const std::unique_ptr<Physics> physics =
      make_physics(options.physics, options.substeps, scenario->scene(), scenario->conditions(), physics_error);
  if (!physics) {
    std::printf("halvorn-sim: %s\n", physics_error.c_str());
    return 1;
  }
  Physics& arm = *physics;
  auto channels = std::make_unique<LiveChannels>();
  LiveHost host(*scenario, !options.scenario.empty(), arm, *channels);
  const std::vector<MethodDefinition> methods = live_methods(*channels);
  const LoopMemoryLock memory_lock;
  host.note_memory_lock(memory_lock.locked(), memory_lock.error());
  channels->set_loop_running(true);
  StopSignals signals;

  Dashboard dashboard(options.web_dir);
  const int web_port = dashboard.bind(options.bind, options.web_port);
  if (web_port == 0) {
    std::printf("halvorn-sim: the dashboard could not bind %s port %u\n", options.bind.c_str(), options.web_port);
    return 1;
  }
  // A page from another origin must not steer the arm: the WebSocket server takes the dashboard's
  // origin only (programs send none), both servers take their own host names only (DNS
  // rebinding), and JSON-RPC takes application/json only (no cross-origin POST without asking).
  // Bound to every address, the host cannot know the names it is reached by.
  const bool restrict_browsers = !is_wildcard(options.bind);
  if (!restrict_browsers) {
    std::printf(
        "halvorn-sim: bound to every address: the servers accept any Host and Origin; bind one address to "
        "restrict them to the dashboard\n");
  }

  // The one table on each server; JSON-RPC hands the handlers positional arrays, with the
  // defaults of missing named parameters filled in.
  tolvek_utils::JsonRPCServer rpc(options.bind, options.rpc_port);
  rpc.set_fill_named_defaults(true);
  if (restrict_browsers) rpc.set_allowed_hosts(allowed_hosts(options.bind, options.rpc_port));
  if (!bind_methods(methods, rpc, ArgumentForm::positional) || !rpc.start_listening()) {
    std::printf("halvorn-sim: the JSON-RPC server could not listen on %s port %u\n", options.bind.c_str(),
                options.rpc_port);
    return 1;
  }
  tolvek_utils::JsonWebsocketServer websocket(options.bind, options.websocket_port, kWebsocketEndpoint);
  if (restrict_browsers) {
    websocket.set_allowed_hosts(allowed_hosts(options.bind, options.websocket_port));
    websocket.set_allowed_origins(dashboard_origins(options.bind, web_port));
  }
  if (!bind_methods(methods, websocket, ArgumentForm::named) || !websocket.start_listening()) {
    std::printf("halvorn-sim: the WebSocket server could not listen on %s port %u\n", options.bind.c_str(),
                options.websocket_port);
    return 1;
  }
  // The servers' ports, before the dashboard in the start line, and the optional ones after it.
  std::string ports = "json-rpc " + std::to_string(rpc.local_port()) + ", websocket " +
                      std::to_string(websocket.local_port()) + " (path /" + kWebsocketEndpoint + "), ";
  std::string extra;
  std::unique_ptr<tolvek_utils::JsonUDPServer> udp;
  if (options.udp_port) {
    udp = std::make_unique<tolvek_utils::JsonUDPServer>(*options.udp_port);
    if (!bind_methods(methods, *udp, ArgumentForm::named) || !udp->start_listening()) {
      std::printf("halvorn-sim: the JSON over UDP server did not start on port %u\n", *options.udp_port);
      return 1;
    }
    extra += ", json-udp " + std::to_string(udp->local_port()) + " (every local address)";
  }

  dashboard.start(config_json(rpc.local_port(), websocket.local_port()));
  if (!std::filesystem::exists(options.web_dir + "/node_modules/uplot/dist")) {
    std::printf("halvorn-sim: %s/node_modules is missing (run npm ci there): the dashboard has no plots\n",
                options.web_dir.c_str());
  }

  std::unique_ptr<SampleStreamer> streamer;
  if (options.stream_host) {
    streamer = std::make_unique<SampleStreamer>(*channels, *options.stream_host, options.stream_port);
    if (!streamer->start()) return 1;
    extra += ", stream to " + *options.stream_host + ":" + std::to_string(options.stream_port);
  }

  std::printf("halvorn-sim: serving on %s: %sdashboard http://%s:%d/%s\n", options.bind.c_str(), ports.c_str(),
              options.bind.c_str(), web_port, extra.c_str());
  std::fflush(stdout);

  const LiveSummary summary = host.run(g_stop_requested);
  channels->set_loop_running(false);
  // Answers in flight (the one to `stop` among them) leave before the servers close.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (streamer) streamer->stop();
  if (udp) udp->stop_listening();
  websocket.stop_listening();
  rpc.stop_listening();
  dashboard.stop();
  print_live_summary(summary, std::cout);
  std::cout.flush();
  return 0;
}

}  // namespace halvorn_sim

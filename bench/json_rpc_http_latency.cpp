// Requests per second and latency of JSON-RPC calls against JsonRPCServer, driven by wrk at 1 and 8
// connections, beside a plain HTTP server with the same settings that answers the same POST with a
// constant body (the floor), and the same plain server answering through the JSON-RPC dispatcher.
// All listen on loopback on system-picked ports in the same run.
//   json_rpc_http_latency [--seconds N] [--runs R]
#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "loopback_tcp.h"
#include "tolvek_utils/json_rpc.h"

namespace {

using nlohmann::json;
namespace settings = tolvek_utils::json_rpc_http;

// What the JSON-RPC server answers to the Lua script's call; the floor sends it as a constant.
const std::string kAnswer = R"({"id":1,"jsonrpc":"2.0","result":[1.5,2.5,3.5]})";

struct Figures {
  double requests_per_second = 0;
  long p50_us = 0;
  long p99_us = 0;
  long errors = 0;
};

// Runs wrk with the Lua script against the port and reads the script's RESULT line.
bool run_wrk(std::uint16_t port, int connections, int seconds, Figures& figures) {
  const std::string script = std::string(HALVORN_BENCH_DIR) + "/json_rpc_call.lua";
  const int threads = std::min(connections, 4);
  const std::vector<std::string> arguments = {"/usr/bin/wrk",
                                              "-t",
                                              std::to_string(threads),
                                              "-c",
                                              std::to_string(connections),
                                              "-d",
                                              std::to_string(seconds) + "s",
                                              "--timeout",
                                              "2s",
                                              "-s",
                                              script,
                                              "http://127.0.0.1:" + std::to_string(port) + "/"};
  const std::string output = test_tcp::run_program(arguments).output;
  const std::size_t line = output.find("RESULT ");
  if (line == std::string::npos) {
    std::cerr << "wrk gave no result:\n" << output << std::endl;
    return false;
  }
  long requests = 0, duration_us = 0, socket_errors = 0, non2xx = 0;
  if (std::sscanf(output.c_str() + line,
                  "RESULT requests=%ld duration_us=%ld p50_us=%ld p99_us=%ld socket_errors=%ld non2xx=%ld", &requests,
                  &duration_us, &figures.p50_us, &figures.p99_us, &socket_errors, &non2xx) != 6)
    return false;
  figures.requests_per_second =
      duration_us > 0 ? static_cast<double>(requests) * 1e6 / static_cast<double>(duration_us) : 0;
  figures.errors = socket_errors + non2xx;
  return true;
}

// The floor: the HTTP library alone, with the JSON-RPC server's settings, answering a constant body.
// With `dispatch` it answers through the JSON-RPC dispatcher instead, which tells how much of the
// difference is the JSON-RPC work itself and how much the server around it.
class FloorServer {
 public:
  explicit FloorServer(bool dispatch) {
    dispatcher_.add_procedure("echo", [](const json& params) { return params; }, {});
    server_.set_tcp_nodelay(true);
    server_.set_keep_alive_max_count(settings::kKeepAliveMaxCount);
    server_.set_keep_alive_timeout(settings::kKeepAliveTimeoutSeconds);
    server_.set_read_timeout(settings::kReadTimeoutSeconds, 0);
    server_.set_write_timeout(settings::kWriteTimeoutSeconds, 0);
    server_.Post("/", [this, dispatch](const httplib::Request& request, httplib::Response& reply) {
      reply.status = 200;
      reply.set_content(dispatch ? dispatcher_.handle_request(request.body) : kAnswer, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FloorServer() {
    server_.stop();
    thread_.join();
  }
  FloorServer(const FloorServer&) = delete;
  FloorServer& operator=(const FloorServer&) = delete;
  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }

 private:
  tolvek_utils::JsonRPCDispatcher dispatcher_;
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
};

template <typename T>
T median(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 5;
  int runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--seconds") seconds = std::max(1, std::atoi(argv[i + 1]));
    if (option == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }

  tolvek_utils::JsonRPCServer server("127.0.0.1", 0);
  server.bind_method("echo", [](const json& params) { return params; }, {});
  if (!server.start_listening()) return 1;
  FloorServer floor(false);
  FloorServer dispatch_floor(true);
  const auto ours = static_cast<std::uint16_t>(server.local_port());

  // All answer the script's call alike before they are measured.
  for (const std::uint16_t port : {ours, dispatch_floor.port()}) {
    httplib::Client check("127.0.0.1", port);
    const httplib::Result answer =
        check.Post("/", R"({"id":1,"jsonrpc":"2.0","method":"echo","params":[1.5,2.5,3.5]})", "application/json");
    if (!answer || answer->body != kAnswer) {
      std::cerr << "a JSON-RPC answer differs from the floor's constant" << std::endl;
      return 1;
    }
  }

  std::cout << "nproc " << std::thread::hardware_concurrency() << ", " << runs << " runs of " << seconds
            << " s each, wrk threads = min(connections, 4)\n";
  std::cout << "floor: constant body; floor+rpc: the same HTTP server answering through the JSON-RPC dispatcher\n";
  std::cout << "run connections server         req/s   p50 us   p99 us  errors\n";
  bool ok = true;
  // Each run measures both servers back to back, the order alternating from run to run, and the
  // ratios are taken within a run: the machine's load changes between runs more than within one.
  const char* const names[] = {"floor", "json-rpc", "floor+rpc"};
  const std::uint16_t ports[] = {floor.port(), ours, dispatch_floor.port()};
  for (const int connections : {1, 8}) {
    std::vector<double> rps_ratios, p50_ratios, p99_ratios, rps_dispatch_ratios, p50_dispatch_ratios;
    for (int run = 1; run <= runs; ++run) {
      Figures figures[3];
      for (const int which : run % 2 == 1 ? std::vector<int>{0, 1, 2} : std::vector<int>{2, 1, 0}) {
        Figures& f = figures[which];
        if (!run_wrk(ports[which], connections, seconds, f)) return 1;
        std::printf("%3d %11d %-9s %10.0f %8ld %8ld %7ld\n", run, connections, names[which], f.requests_per_second,
                    f.p50_us, f.p99_us, f.errors);
        ok = ok && f.errors == 0;
      }
      const auto ratio = [](double a, double b) { return a / std::max(1.0, b); };
      rps_ratios.push_back(figures[1].requests_per_second / figures[0].requests_per_second);
      p50_ratios.push_back(ratio(static_cast<double>(figures[1].p50_us), static_cast<double>(figures[0].p50_us)));
      p99_ratios.push_back(ratio(static_cast<double>(figures[1].p99_us), static_cast<double>(figures[0].p99_us)));
      rps_dispatch_ratios.push_back(figures[1].requests_per_second / figures[2].requests_per_second);
      p50_dispatch_ratios.push_back(
          ratio(static_cast<double>(figures[1].p50_us), static_cast<double>(figures[2].p50_us)));
    }
    std::printf(
        "%d connection(s), median over %d runs of json-rpc / floor: req/s %.3f, p50 %.3f, p99 %.3f; "
        "json-rpc / floor+rpc: req/s %.3f, p50 %.3f\n",
        connections, runs, median(rps_ratios), median(p50_ratios), median(p99_ratios), median(rps_dispatch_ratios),
        median(p50_dispatch_ratios));
  }
  std::fflush(stdout);
  return ok ? 0 : 1;
}

// Requests per second and latency of JSON-RPC calls against JsonRPCServer, driven by wrk at 1, 8
// and 64 connections, beside a libjson-rpc-cpp server (on libmicrohttpd) binding the same method,
// when that library was found at build time. Both listen on loopback in the same run.
//   json_rpc_http_latency [--seconds N] [--runs R]
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "loopback_tcp.h"
#include "tolvek_utils/json_rpc.h"

#ifdef HALVORN_BENCH_WITH_JSONRPCCPP
#include <jsonrpccpp/server.h>
#include <jsonrpccpp/server/connectors/httpserver.h>
#endif

namespace {

using nlohmann::json;

// One wrk run's results for one server, filled by run_wrk. The percentiles come straight from the
// script's line, while the rate and the error count are derived from it. A nonzero error count
// lets the benchmark go on but turns its exit status to 1.
struct Figures {
  double requests_per_second = 0;
  long p50_us = 0;
  long p99_us = 0;
  long errors = 0;
};

// Runs wrk with the Lua script against the port and reads the script's RESULT line.
bool run_wrk(std::uint16_t port, int connections, int seconds, Figures& figures) {
  const std::string script = std::string(HALVORN_BENCH_DIR) + "/json_rpc_call.lua";
  // wrk refuses fewer connections than threads, so the run with 1 connection gets 1 thread, while
  // 8 and 64 connections get 4.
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
  // The marker may stand anywhere in the output, so whatever wrk prints before it does no harm.
  const std::size_t line = output.find("RESULT ");
  if (line == std::string::npos) {
    std::cerr << "wrk gave no result:\n" << output << std::endl;
    return false;
  }
  long requests = 0, duration_us = 0, socket_errors = 0, non2xx = 0;
  // Scanning stops at the first text that differs, so the script must print these six fields in
  // this order and spelling. On a false return the percentiles may already be written to figures,
  // which is then not to be used.
  if (std::sscanf(output.c_str() + line,
                  "RESULT requests=%ld duration_us=%ld p50_us=%ld p99_us=%ld socket_errors=%ld non2xx=%ld", &requests,
                  &duration_us, &figures.p50_us, &figures.p99_us, &socket_errors, &non2xx) != 6)
    return false;
  // The duration is in microseconds: 50000 requests in 5000000 us give 10000 per second. A
  // duration of zero gives a rate of 0 instead of a division by zero.
  figures.requests_per_second =
      duration_us > 0 ? static_cast<double>(requests) * 1e6 / static_cast<double>(duration_us) : 0;
  figures.errors = socket_errors + non2xx;
  return true;
}

#ifdef HALVORN_BENCH_WITH_JSONRPCCPP
// The peer: libjson-rpc-cpp's server with the same "echo" of three positional numbers.
class PeerServer : public jsonrpc::AbstractServer<PeerServer> {
 public:
  explicit PeerServer(jsonrpc::HttpServer& connector)
      : jsonrpc::AbstractServer<PeerServer>(connector, jsonrpc::JSONRPC_SERVER_V2) {
    // The tail is a variadic list of name and type pairs that nullptr must end. With parameters by
    // position, the call carries an array of three numbers and the names do not appear in it.
    bindAndAddMethod(jsonrpc::Procedure("echo", jsonrpc::PARAMS_BY_POSITION, jsonrpc::JSON_ARRAY, "a",
                                        jsonrpc::JSON_REAL, "b", jsonrpc::JSON_REAL, "c", jsonrpc::JSON_REAL, nullptr),
                     &PeerServer::echo);
  }
  // The request is the positional array itself, so copying it yields the result that answers_echo
  // compares.
  void echo(const Json::Value& request, Json::Value& response) { response = request; }
};

// A loopback port that is free now (the peer's connector takes a fixed port).
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port stays 0 and bind lets the kernel choose one; getsockname then overwrites
  // this address with the choice.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}
#endif

// The script's call by curl; true when the answer holds the echoed parameters as a result.
bool answers_echo(std::uint16_t port) {
  const std::string output =
      test_tcp::run_program({"/usr/bin/curl", "-sS", "--max-time", "5", "-H", "Content-Type: application/json",
                             "--data-binary", R"({"id":1,"jsonrpc":"2.0","method":"echo","params":[1.5,2.5,3.5]})",
                             "http://127.0.0.1:" + std::to_string(port) + "/"})
          .output;
  // With exceptions off, empty or malformed output becomes a discarded value, which is no object
  // and so gives false.
  const json answer = json::parse(output, nullptr, false);
  // A JSON-RPC error has no result, so the null default is compared and differs. The three numbers
  // are exact in binary, so plain equality is enough.
  return answer.is_object() && answer.value("result", json()) == json::array({1.5, 2.5, 3.5});
}

// Takes a copy, so sorting leaves the caller's order alone. The values must not be empty; an even
// count yields the upper middle one, as index 2 of four.
template <typename T>
T median(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The first field of /proc/loadavg is the one-minute average; the result is 0 when the file cannot
// be read.
double load_average() {
  std::ifstream file("/proc/loadavg");
  double one = 0;
  file >> one;
  return one;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 5;
  int runs = 3;
  // Options come in pairs: a last word without a value is ignored, and an unknown option is
  // skipped with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    // atoi turns a word that is no number into 0, which is raised to 1.
    if (option == "--seconds") seconds = std::max(1, std::atoi(argv[i + 1]));
    if (option == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }

  tolvek_utils::JsonRPCServer server("127.0.0.1", 0);
  server.bind_method("echo", [](const json& params) { return params; }, {});
  if (!server.start_listening()) return 1;
  std::vector<std::string> names = {"json-rpc"};
  // Parallel to names: index 0 is our server and index 1, if present, the peer. The ratios below
  // rely on these positions. The port was requested as 0, so it is read only after the server has
  // started.
  std::vector<std::uint16_t> ports = {static_cast<std::uint16_t>(server.local_port())};

#ifdef HALVORN_BENCH_WITH_JSONRPCCPP
  const std::uint16_t peer_port = free_port();
  jsonrpc::HttpServer connector(peer_port, "", "", static_cast<int>(std::thread::hardware_concurrency()));
  PeerServer peer(connector);
  if (!peer.StartListening()) {
    std::cerr << "libjson-rpc-cpp server did not start" << std::endl;
    return 1;
  }
  names.push_back("libjsonrpccpp");
  ports.push_back(peer_port);
#endif
  // Checked before measuring, since a JSON-RPC error may arrive with HTTP status 200 and would
  // then count as a good request.
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (!answers_echo(ports[i])) {
      std::cerr << names[i] << " does not answer the script's call with its parameters" << std::endl;
      return 1;
    }
  }

  std::cout << "nproc " << std::thread::hardware_concurrency() << ", load " << load_average() << ", " << runs
            << " runs of " << seconds << " s each, wrk threads = min(connections, 4)\n";
  std::cout << "run connections server             req/s   p50 us   p99 us  errors\n";
  bool ok = true;
  // Each run measures every server back to back, the order alternating from run to run, and the
  // ratios are taken within a run: the machine's load changes between runs more than within one.
  for (const int connections : {1, 8, 64}) {
    std::vector<double> rps_ratios, p50_ratios;
    std::vector<long> p99s;
    for (int run = 1; run <= runs; ++run) {
      // Indexed by server, not by turn, so figures[0] stays ours when the order is reversed.
      std::vector<Figures> figures(ports.size());
      std::vector<std::size_t> order(ports.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      // With two servers, runs 1 and 3 measure ours first and run 2 the peer first.
      if (run % 2 == 0) std::reverse(order.begin(), order.end());
      for (const std::size_t which : order) {
        Figures& f = figures[which];
        if (!run_wrk(ports[which], connections, seconds, f)) return 1;
        std::printf("%3d %11d %-14s %10.0f %8ld %8ld %7ld\n", run, connections, names[which].c_str(),
                    f.requests_per_second, f.p50_us, f.p99_us, f.errors);
        ok = ok && f.errors == 0;
      }
      p99s.push_back(figures[0].p99_us);
      if (figures.size() > 1) {
        // Ours over the peer's: 30000 against 20000 req/s gives 1.5, so above 1 is better here,
        // while below 1 is better for p50. The floor of 1.0 keeps a peer figure of 0 from dividing
        // by zero.
        rps_ratios.push_back(figures[0].requests_per_second / std::max(1.0, figures[1].requests_per_second));
        p50_ratios.push_back(static_cast<double>(figures[0].p50_us) /
                             std::max(1.0, static_cast<double>(figures[1].p50_us)));
      }
    }
    // Without a peer no ratio was collected, and median must not get an empty vector. The median
    // is taken over the runs' ratios: 1.2, 0.9 and 1.1 give 1.1.
    if (!rps_ratios.empty())
      std::printf(
          "%d connection(s), median over %d runs of json-rpc / libjsonrpccpp: req/s %.3f, p50 %.3f; "
          "json-rpc p99 %ld us\n",
          connections, runs, median(rps_ratios), median(p50_ratios), median(p99s));
    else
      std::printf("%d connection(s): json-rpc p99 %ld us (no libjson-rpc-cpp in this build)\n", connections,
                  median(p99s));
  }
  std::cout << "load at the end " << load_average() << std::endl;
#ifdef HALVORN_BENCH_WITH_JSONRPCCPP
  peer.StopListening();
#endif
  return ok ? 0 : 1;
}

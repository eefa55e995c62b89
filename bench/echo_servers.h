// What the echo servers of the servers' benchmark (server_peers.py) share: the JSON they answer,
// their thread count and how they run (print the port, serve until standard input closes).
#ifndef BENCH_ECHO_SERVERS_H
#define BENCH_ECHO_SERVERS_H

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

namespace echo_servers {

// The threads a server of the comparison runs: the cores this process may run on (as taskset
// leaves them), from 2 to 16, as our servers count them.
inline unsigned serving_threads() {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  unsigned count = 0;
  if (sched_getaffinity(0, sizeof cores, &cores) == 0) count = static_cast<unsigned>(CPU_COUNT(&cores));
  if (count == 0) count = std::thread::hardware_concurrency();
  return std::clamp(count, 2u, 16u);
}

// The WebSocket servers' JSON work: the message {"method": "echo", "request": R} is parsed and
// {"result": R} is its answer, or {"result": "...", "error": true} when it is not such a message.
inline std::string websocket_answer(const std::string& message) {
  nlohmann::json parsed = nlohmann::json::parse(message, nullptr, false);
  if (!parsed.is_object() || parsed.value("method", std::string()) != "echo" || !parsed.contains("request"))
    return nlohmann::json{{"result", "not an echo call"}, {"error", true}}.dump();
  return nlohmann::json{{"result", std::move(parsed["request"])}}.dump();
}

// Tells the script the port and the thread count, then blocks until standard input closes.
inline void serve_until_stdin_closes(unsigned port, unsigned threads) {
  std::printf("port %u threads %u\n", port, threads);
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
}

}  // namespace echo_servers

#endif

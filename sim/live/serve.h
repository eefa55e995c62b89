// halvorn-sim --serve: the live host with its method servers, its dashboard and its optional UDP
// stream, until a stop call, SIGINT or SIGTERM.
#ifndef HALVORN_SIM_LIVE_SERVE_H
#define HALVORN_SIM_LIVE_SERVE_H

#include <cstdint>
#include <optional>
#include <string>

#include "sim/task/scenario.h"

namespace halvorn_sim {

struct ServeOptions {
  std::string scenario;  // played until the first command takes over; empty: hold the start pose
  std::string bind = "127.0.0.1";
  // Ports: 0 lets the system pick; the bound ones are printed in one line at the start.
  std::uint32_t rpc_port = 8081;
  std::uint32_t websocket_port = 8082;
  std::uint32_t web_port = 8080;           // the dashboard
  std::optional<std::uint32_t> udp_port;   // JSON over UDP (IPv4), on the bind address: off unless asked
  std::optional<std::string> stream_host;  // --stream HOST:PORT
  std::uint32_t stream_port = 0;
  std::string web_dir;  // the dashboard's files
  int substeps = 2;
  std::string physics = "kdl";  // the arm's backend: "kdl" or "mujoco"
  Conditions conditions;        // the world's: friction, wipe-force's force
};

// The endpoint path of the WebSocket server and the file the dashboard reads its ports from.
constexpr const char* kWebsocketEndpoint = "live";

// Runs the live host; returns the program's exit status.
int serve(const ServeOptions& options);

}  // namespace halvorn_sim

#endif

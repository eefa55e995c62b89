// The live host's servers with clients nobody here wrote: curl for JSON-RPC, Python's websockets
// for WebSocket; every method, refused calls that change nothing, and the end of the run.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "live_helpers.h"
#include "test_support.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test_sim::distance;
using test_sim::position_of;
using test_sim::serve_arguments;
using test_sim::wait_until;

// How long a wait may take: a ThreadSanitizer build on a loaded machine starts and stops slowly.
constexpr std::chrono::seconds kPatience{30};

struct HttpAnswer {
  int status = 0;
  std::string content_type;
  std::string body;
};

// One HTTP request with curl; the body goes through a file, so no shell quoting meets it.
// `headers`: further curl -H arguments, quoted for the shell.
HttpAnswer curl(unsigned port, const std::string& body, const std::string& method = "POST",
                const std::string& headers = "-H 'Content-Type: application/json'") {
  test_support::ScratchDir dir;
  const std::string file = dir.file("body.json");
  std::ofstream(file) << body;
  const std::string command = "/usr/bin/curl -s --max-time 5 -X " + method + " " + headers + " --data-binary @" + file +
                              " -w '\n%{http_code} %{content_type}' http://127.0.0.1:" + std::to_string(port) + "/";
  HttpAnswer answer;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return answer;
  std::string output;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  pclose(pipe);
  const std::size_t last = output.rfind('\n');
  if (last == std::string::npos) return answer;
  answer.body = output.substr(0, last);
  std::istringstream tail(output.substr(last + 1));
  tail >> answer.status >> answer.content_type;
  return answer;
}

// A JSON-RPC call through curl: the whole response object.
// Methods without arguments take no named parameters: their default params are the empty array.
json rpc(unsigned port, const std::string& method, const json& params = json::array()) {
  const HttpAnswer answer =
      curl(port, json{{"jsonrpc", "2.0"}, {"id", 7}, {"method", method}, {"params", params}}.dump());
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.content_type, "application/json");
  return json::parse(answer.body, nullptr, false);
}

json rpc_result(unsigned port, const std::string& method, const json& params = json::array()) {
  const json answer = rpc(port, method, params);
  EXPECT_FALSE(answer.contains("error")) << method << " " << params << ": " << answer;
  return answer.value("result", json());
}

// A serving sim and the ports of its start line.
struct Served {
  explicit Served(std::vector<std::string> more = {}) : process(HALVORN_SIM_PATH, serve_arguments(std::move(more))) {
    const std::optional<std::string> line = process.wait_for_line("halvorn-sim: serving on", kPatience);
    if (!line) return;
    rpc_port = test_sim::ServeProcess::port_of(*line, "json-rpc");
    websocket_port = test_sim::ServeProcess::port_of(*line, "websocket");
    web_port = test_sim::ServeProcess::port_of(*line, "dashboard");
  }
  bool ok() const { return rpc_port > 0 && websocket_port > 0 && web_port > 0; }
  json state() const { return rpc_result(rpc_port, "get_state"); }

  test_sim::ServeProcess process;
  unsigned rpc_port = 0;
  unsigned websocket_port = 0;
  unsigned web_port = 0;
};

TEST(ServeOverJsonRpc, EveryMethodThroughCurl) {
  Served sim;
  ASSERT_TRUE(sim.ok()) << sim.process.output();
  ASSERT_TRUE(wait_until([&] { return sim.state().value("cycle", 0) > 10; }, kPatience));

  // Named and positional parameters; a positional call may leave out trailing defaults.
  const json history = rpc_result(sim.rpc_port, "get_history", {{"since", 2}, {"max_count", 3}});
  ASSERT_EQ(history["samples"].size(), 3u) << history;
  EXPECT_EQ(history["samples"][0]["cycle"], 2);
  EXPECT_EQ(rpc_result(sim.rpc_port, "get_history", json::array({4}))["samples"][0]["cycle"], 4);
  EXPECT_EQ(rpc_result(sim.rpc_port, "set_stiffness", {{"translational", 1500}, {"rotational", nullptr}}),
            json({{"ok", true}}));
  EXPECT_EQ(sim.state()["gains"]["stiffness"], json({1500.0, 1500.0, 1500.0, 40.0, 40.0, 40.0}));

  const json from = position_of(sim.state()["pose_desired"]);
  const json goal = {from[0].get<double>() + 0.04, from[1], from[2]};
  rpc_result(sim.rpc_port, "set_target", json::array({json::array({0.04, 0.0, 0.0}), nullptr, true}));
  EXPECT_TRUE(wait_until(
      [&] {
        const json s = sim.state();
        return !s["target_moving"].get<bool>() && distance(position_of(s["pose_measured"]), goal) < 1e-3;
      },
      kPatience));
  rpc_result(sim.rpc_port, "push", {{"force", {0, 0, 8}}, {"duration", 0.5}, {"torque", {0, 0, 0}}});
  EXPECT_EQ(sim.state()["push"][2], 8.0);
  rpc_result(sim.rpc_port, "pause");
  const json paused = sim.state();
  EXPECT_TRUE(paused["paused"].get<bool>());
  EXPECT_TRUE(wait_until(
      [&] { return sim.state()["loop_cycles"].get<long>() > paused["loop_cycles"].get<long>() + 50; }, kPatience));
  EXPECT_EQ(sim.state()["time"], paused["time"]);
  rpc_result(sim.rpc_port, "resume");
  rpc_result(sim.rpc_port, "reset");
  EXPECT_TRUE(wait_until([&] { return !sim.state()["target_moving"].get<bool>(); }, kPatience));
  rpc_result(sim.rpc_port, "circle", {{"radius", 0.02}, {"period", 2.0}});
  EXPECT_TRUE(sim.state()["target_moving"].get<bool>());

  EXPECT_EQ(rpc_result(sim.rpc_port, "stop"), json({{"ok", true}}));
  EXPECT_EQ(sim.process.wait_exit(kPatience), 0) << sim.process.output();
  EXPECT_NE(sim.process.output().find("(whole control cycles, command intake included: 0)"), std::string::npos)
      << sim.process.output();
}

TEST(ServeOverJsonRpc, RefusedCallsAnswerWithTheirErrorAndChangeNothing) {
  Served sim;
  ASSERT_TRUE(sim.ok()) << sim.process.output();
  ASSERT_TRUE(wait_until([&] { return sim.state().value("cycle", 0) > 10; }, kPatience));
  const json before = sim.state();
  const struct {
    const char* method;
    json params;
    int code;
    const char* message;
  } cases[] = {
      {"set_stiffness",
       {{"translational", "stiff"}, {"rotational", nullptr}},
       -32602,
       "translational must be a number or an array of 3 numbers"},
      {"set_stiffness", {{"translational", 100000}, {"rotational", nullptr}}, -32602, "translational must lie in"},
      // Named: a missing parameter with a default takes it; one without is refused.
      {"push", {{"force", {0, 0, 1}}}, -32602, "missing named parameter \"duration\""},
      {"set_stiffness", json::array({nullptr, 2}), -32602, "rotational must lie in [5.0,150.0]"},
      {"set_target", json::array({"north"}), -32602, "position must be an array of 3 numbers"},
      {"set_target", json::array(), -32602, "missing parameter position"},
      {"push", json::array({json::array({0, 0, 1}), 1, json::array({0, 0, 1}), 4}), -32602, "at most 3 parameter(s)"},
      {"get_history", json::array({1.5}), -32602, "since must be a whole number"},
      {"levitate", json::object(), -32601, "method not found: levitate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params.dump());
    const json answer = rpc(sim.rpc_port, c.method, c.params);
    ASSERT_TRUE(answer.contains("error")) << answer;
    EXPECT_EQ(answer["error"]["code"], c.code) << answer;
    EXPECT_NE(answer["error"]["message"].get<std::string>().find(c.message), std::string::npos) << answer;
    EXPECT_EQ(answer["id"], 7);
  }
  const json after = sim.state();
  EXPECT_EQ(after["gains"], before["gains"]);
  EXPECT_EQ(after["target"], before["target"]);
  EXPECT_EQ(after["commands"], before["commands"]);

  // What a browser page of another site could send is refused and runs nothing: a call without the
  // JSON content type (no preflight needed for text/plain), and any Host but the host's own names
  // (DNS rebinding).
  const std::string stiffer =
      json{{"jsonrpc", "2.0"}, {"id", 7}, {"method", "set_stiffness"}, {"params", {{"translational", 2000}}}}.dump();
  EXPECT_EQ(curl(sim.rpc_port, stiffer, "POST", "-H 'Content-Type: text/plain'").status, 415);
  EXPECT_EQ(
      curl(sim.rpc_port, stiffer, "POST", "-H 'Content-Type: application/json' -H 'Host: rebound.example'").status,
      403);
  EXPECT_EQ(curl(sim.rpc_port, stiffer, "POST", "-H 'Content-Type: application/json' -H 'Host: localhost'").status,
            200);
  EXPECT_EQ(sim.state()["gains"]["stiffness"][0], 2000.0);  // the one the host's own name sent
  // The JSON-RPC server keeps its 404 for GET; the page has a port of its own.
  EXPECT_EQ(curl(sim.rpc_port, "", "GET").status, 404);
  EXPECT_EQ(curl(sim.web_port, "", "GET").status, 200);
  sim.process.send_signal(SIGTERM);
  EXPECT_EQ(sim.process.wait_exit(kPatience), 0) << sim.process.output();
}

TEST(ServeOverWebsocket, PythonPeerCallsEveryMethodAndStopsTheRun) {
  Served sim;
  ASSERT_TRUE(sim.ok()) << sim.process.output();
  test_sim::ServeProcess peer("/usr/bin/python3", {std::string(HALVORN_SOURCE_DIR) + "/tests/sim/sim_live_ws_peer.py",
                                                   std::to_string(sim.websocket_port)});
  EXPECT_EQ(peer.wait_exit(60s), 0) << peer.output();
  EXPECT_EQ(sim.process.wait_exit(kPatience), 0) << sim.process.output();
}

// The host's standard output a pipe that nobody reads (after the start line): the lines of 3000
// refused calls fill it many times over, and the server answers every call all the same.
TEST(ServeOverWebsocket, AnswersWhileNobodyReadsTheHostsOutput) {
  Served sim;
  ASSERT_TRUE(sim.ok()) << sim.process.output();
  test_sim::ServeProcess peer("/usr/bin/python3", {std::string(HALVORN_SOURCE_DIR) + "/tests/sim/sim_live_ws_peer.py",
                                                   std::to_string(sim.websocket_port), "flood", "3000"});
  EXPECT_EQ(peer.wait_exit(120s), 0) << peer.output();
  sim.process.send_signal(SIGTERM);
  EXPECT_EQ(sim.process.wait_exit(kPatience), 0);
  // The pipe was full indeed: lines were dropped while nobody read.
  EXPECT_NE(sim.process.output().find(" lines dropped"), std::string::npos) << sim.process.output().size();
}

}  // namespace

// Tests of the JSON-RPC server over HTTP on loopback: curl as the peer for every answer, the life
// cycle and binding rules, one kept-alive connection for many calls, and concurrent callers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "loopback_tcp.h"
#include "stdout_capture.h"
#include "test_support.h"
#include "tolvek_utils/json_rpc.h"
#include "tsan_http_library.h"

namespace {

using nlohmann::json;
using tolvek_utils::ArgPair;
using tolvek_utils::JsonRPCClient;
using tolvek_utils::JsonRPCServer;

constexpr const char* kCurl = "/usr/bin/curl";

template <typename Call>
std::string error_text_of(Call call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<nothing raised>";
}

std::string parse_error_text(const std::string& text) {
  return error_text_of([&] { const json parsed = json::parse(text); });
}

std::string type_error_text() {
  return error_text_of([] { const std::string text = json(5).get<std::string>(); });
}

struct HttpAnswer {
  int curl_status = -1;
  std::string status;
  std::string content_type;
  std::string body;
};

// One request by curl; the body is sent byte for byte from a file.
HttpAnswer curl_request(std::uint16_t port, const std::string& verb, const std::string& path, const std::string& body) {
  test_support::ScratchDir dir;
  {
    std::ofstream out(dir.file("request"), std::ios::binary);
    out << body;
  }
  std::vector<std::string> arguments = {
      kCurl, "-sS", "--max-time", "10", "-o", dir.file("body"), "-w", "%{http_code}\n%{content_type}", "-X", verb};
  if (verb == "POST") {
    arguments.insert(arguments.end(),
                     {"-H", "Content-Type: application/json", "--data-binary", "@" + dir.file("request")});
  }
  arguments.push_back("http://127.0.0.1:" + std::to_string(port) + path);
  const test_tcp::ProgramResult result = test_tcp::run_program(arguments);
  HttpAnswer answer;
  answer.curl_status = result.status;
  const std::size_t line_end = result.output.find('\n');
  answer.status = result.output.substr(0, line_end);
  if (line_end != std::string::npos) answer.content_type = result.output.substr(line_end + 1);
  answer.body = test_support::read_file(dir.file("body"));
  return answer;
}

// A listening server on a system-picked port with methods for every kind of outcome.
class ServerFixture : public testing::Test {
 protected:
  void SetUp() override {
    const auto echo = [](const json& params) { return params; };
    ASSERT_TRUE(server.bind_method("echo", echo, {ArgPair{"a", std::nullopt}, ArgPair{"b", json(7)}}));
    ASSERT_TRUE(server.bind_method("positional", echo, {}));
    ASSERT_TRUE(server.bind_method("type_error", [](const json&) { return json(json(5).get<std::string>()); }, {}));
    ASSERT_TRUE(
        server.bind_method("std_error", [](const json&) -> json { throw std::runtime_error("disk on fire"); }, {}));
    ASSERT_TRUE(server.bind_method("odd_throw", [](const json&) -> json { throw 42; }, {}));
    ASSERT_TRUE(server.start_listening());
    port = static_cast<std::uint16_t>(server.local_port());
    ASSERT_NE(port, 0);
  }

  JsonRPCServer server{"127.0.0.1", 0};
  std::uint16_t port = 0;
};

struct HttpCase {
  const char* name;
  std::string verb;
  std::string path;
  std::string body;
  std::string status;
  std::string content_type;  // empty: not checked
  std::string answer;        // checked when content_type is set
};

std::string error_answer(const std::string& id, int code, const std::string& message) {
  return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":)" + json(message).dump() + R"(},"id":)" + id +
         R"(,"jsonrpc":"2.0"})";
}

TEST_F(ServerFixture, CurlSeesEveryAnswerByteForByte) {
  const std::string json_type = "application/json";
  const std::vector<HttpCase> cases = {
      {"positional call", "POST", "/", R"({"jsonrpc":"2.0","id":1,"method":"echo","params":[5]})", "200", json_type,
       R"({"id":1,"jsonrpc":"2.0","result":[5]})"},
      {"named in list order", "POST", "/", R"({"jsonrpc":"2.0","id":2,"method":"echo","params":{"a":1,"b":2}})", "200",
       json_type, R"({"id":2,"jsonrpc":"2.0","result":[1,2]})"},
      {"named in the other order, extra key dropped", "POST", "/",
       R"({"jsonrpc":"2.0","id":3,"method":"echo","params":{"c":3,"b":2,"a":1}})", "200", json_type,
       R"({"id":3,"jsonrpc":"2.0","result":[1,2]})"},
      {"named parameter missing despite its default", "POST", "/",
       R"({"jsonrpc":"2.0","id":4,"method":"echo","params":{"a":1}})", "200", json_type,
       error_answer("4", -32602, "invalid parameter: missing named parameter \"b\"")},
      {"no params", "POST", "/", R"({"jsonrpc":"2.0","id":"s","method":"echo"})", "200", json_type,
       R"({"id":"s","jsonrpc":"2.0","result":[]})"},
      {"params null", "POST", "/", R"({"jsonrpc":"2.0","id":5,"method":"positional","params":null})", "200", json_type,
       R"({"id":5,"jsonrpc":"2.0","result":[]})"},
      {"id null is a call", "POST", "/", R"({"jsonrpc":"2.0","id":null,"method":"positional","params":[true]})", "200",
       json_type, R"({"id":null,"jsonrpc":"2.0","result":[true]})"},
      {"lone notification", "POST", "/", R"({"jsonrpc":"2.0","method":"positional","params":[1]})", "200", json_type,
       ""},
      {"batch with a notification inside", "POST", "/",
       R"([{"jsonrpc":"2.0","id":1,"method":"positional","params":[1]},{"jsonrpc":"2.0","method":"positional"},)"
       R"({"jsonrpc":"2.0","id":2,"method":"nope"}])",
       "200", json_type,
       R"([{"id":1,"jsonrpc":"2.0","result":[1]},)" + error_answer("2", -32601, "method not found: nope") + "]"},
      {"batch of notifications only", "POST", "/",
       R"([{"jsonrpc":"2.0","method":"positional"},{"jsonrpc":"2.0","method":"nope"}])", "200", json_type, "[]"},
      {"empty batch", "POST", "/", "[]", "200", json_type, "[]"},
      {"batch member that is no object", "POST", "/", "[5]", "200", json_type,
       "[" + error_answer("null", -32600, "invalid request: missing jsonrpc field set to \"2.0\"") + "]"},
      {"not JSON", "POST", "/", R"({"jsonrpc":)", "200", json_type,
       error_answer("null", -32700, "parse error: " + parse_error_text(R"({"jsonrpc":)"))},
      {"neither object nor array", "POST", "/", "5", "200", json_type,
       error_answer("null", -32600, "invalid request: expected array or object")},
      {"jsonrpc missing", "POST", "/", R"({"id":6,"method":"positional"})", "200", json_type,
       error_answer("6", -32600, "invalid request: missing jsonrpc field set to \"2.0\"")},
      {"jsonrpc of another version", "POST", "/", R"({"jsonrpc":"1.0","id":7,"method":"positional"})", "200", json_type,
       error_answer("7", -32600, "invalid request: missing jsonrpc field set to \"2.0\"")},
      {"method not a string", "POST", "/", R"({"jsonrpc":"2.0","id":8,"method":5})", "200", json_type,
       error_answer("8", -32600, "invalid request: method field must be a string")},
      {"id of another type", "POST", "/", R"({"jsonrpc":"2.0","id":true,"method":"positional"})", "200", json_type,
       error_answer("null", -32600, "invalid request: id field must be a number, string or null")},
      {"params of another type", "POST", "/", R"({"jsonrpc":"2.0","id":9,"method":"positional","params":5})", "200",
       json_type, error_answer("9", -32600, "invalid request: params field must be an array, object or null")},
      {"invalid notification is answered", "POST", "/", R"({"jsonrpc":"2.0","method":"positional","params":"x"})",
       "200", json_type,
       error_answer("null", -32600, "invalid request: params field must be an array, object or null")},
      {"method not bound", "POST", "/", R"({"jsonrpc":"2.0","id":10,"method":"nope"})", "200", json_type,
       error_answer("10", -32601, "method not found: nope")},
      {"named parameters for a method without names", "POST", "/",
       R"({"jsonrpc":"2.0","id":11,"method":"positional","params":{"a":1}})", "200", json_type,
       error_answer("11", -32602, "invalid parameter: procedure doesn't support named parameter")},
      {"handler raises a JSON type error", "POST", "/", R"({"jsonrpc":"2.0","id":12,"method":"type_error"})", "200",
       json_type, error_answer("12", -32602, "invalid parameter: " + type_error_text())},
      {"handler raises a standard exception", "POST", "/", R"({"jsonrpc":"2.0","id":13,"method":"std_error"})", "200",
       json_type, error_answer("13", -32603, "internal server error: disk on fire")},
      {"handler raises something else", "POST", "/", R"({"jsonrpc":"2.0","id":14,"method":"odd_throw"})", "200",
       json_type, error_answer("14", -32603, "internal server error")},
      {"GET", "GET", "/", "", "404", "", ""},
      {"POST to another path", "POST", "/rpc", R"({"jsonrpc":"2.0","id":1,"method":"positional"})", "404", "", ""},
  };
  for (const HttpCase& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpAnswer answer = curl_request(port, c.verb, c.path, c.body);
    ASSERT_EQ(answer.curl_status, 0);
    EXPECT_EQ(answer.status, c.status);
    if (c.content_type.empty()) continue;
    EXPECT_EQ(answer.content_type, c.content_type);
    EXPECT_EQ(answer.body, c.answer);
  }
}

TEST(JsonRPCServerLifeCycle, StartStopRestartAndRefusals) {
  {
    JsonRPCServer out_of_range("127.0.0.1", 65536);
    test_support::StreamCapture capture;
    EXPECT_FALSE(out_of_range.start_listening());
    EXPECT_EQ(capture.text(), "Port number must be between 0 and 65535\n");
  }
  {
    JsonRPCServer never_started("127.0.0.1", 0);
    never_started.stop_listening();
    never_started.stop_listening();
    EXPECT_EQ(never_started.local_port(), 0u);
  }

  JsonRPCServer server("127.0.0.1", 0);
  ASSERT_TRUE(server.bind_method("one", [](const json&) { return json(1); }, {}));
  {
    test_support::StreamCapture capture;
    EXPECT_FALSE(server.bind_method("rpc.discover", [](const json&) { return json(); }, {}));
    EXPECT_FALSE(server.bind_method("one", [](const json&) { return json(2); }, {ArgPair{"x", std::nullopt}}));
    EXPECT_EQ(capture.text(), "");
  }
  ASSERT_TRUE(server.start_listening());
  const std::uint32_t port = server.local_port();
  ASSERT_NE(port, 0u);
  EXPECT_FALSE(server.start_listening());
  {
    test_support::StreamCapture capture;
    EXPECT_FALSE(server.bind_method("two", [](const json&) { return json(2); }, {}));
    EXPECT_EQ(capture.text(), "Cannot bind method two while the server is listening.\n");
  }
  json out;
  ASSERT_TRUE(JsonRPCClient::call_method("127.0.0.1", port, "one", nullptr, out, 2));
  EXPECT_EQ(out, json(1)) << "the first binding stays";

  // A second server cannot take the port while the first listens.
  JsonRPCServer rival("127.0.0.1", port);
  EXPECT_FALSE(rival.start_listening());

  server.stop_listening();
  EXPECT_EQ(server.local_port(), 0u);
  server.stop_listening();
  {
    test_support::StreamCapture capture;  // the refused call's line
    EXPECT_FALSE(JsonRPCClient::call_method("127.0.0.1", port, "one", nullptr, out, 2));
  }
  // Restarted on the same port right away: the old connection's TIME_WAIT does not block it.
  ASSERT_TRUE(rival.bind_method("one", [](const json&) { return json("rival"); }, {}));
  ASSERT_TRUE(rival.start_listening());
  rival.stop_listening();
  ASSERT_TRUE(server.start_listening());
  EXPECT_TRUE(JsonRPCClient::call_method("127.0.0.1", server.local_port(), "one", nullptr, out, 2));
  EXPECT_EQ(out, json(1));
}

TEST(JsonRPCServerLifeCycle, HandlerMayStopItsOwnServer) {
  JsonRPCServer server("127.0.0.1", 0);
  ASSERT_TRUE(server.bind_method("halt",
                                 [&server](const json&) {
                                   server.stop_listening();
                                   return json("halting");
                                 },
                                 {}));
  ASSERT_TRUE(server.start_listening());
  json out;
  EXPECT_TRUE(JsonRPCClient::call_method("127.0.0.1", server.local_port(), "halt", nullptr, out, 2));
  EXPECT_EQ(out, json("halting"));
  // The next start joins the stopped listener and serves again.
  ASSERT_TRUE(server.start_listening());
  EXPECT_TRUE(JsonRPCClient::call_method("127.0.0.1", server.local_port(), "halt", nullptr, out, 2));
}

TEST_F(ServerFixture, OneKeptAliveConnectionServesManyCalls) {
  JsonRPCClient client("127.0.0.1", port, 2.0);
  std::set<std::uint16_t> client_ports;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(client.send("positional", i));
    json out;
    client.get_response(out);
    ASSERT_EQ(out, json::array({i}));
    for (const test_tcp::Connection& c : test_tcp::connections_on(port))
      if (c.peer_port == port) client_ports.insert(c.local_port);
  }
  // One connection for all the calls: the server's keep-alive count did not close it on the way.
  EXPECT_EQ(client_ports.size(), 1u);

  // Both ends send without waiting for the peer's delayed acknowledgement.
  const std::vector<test_tcp::Connection> ends = test_tcp::connections_on(port);
  ASSERT_EQ(ends.size(), 2u);
  for (const test_tcp::Connection& end : ends) {
    SCOPED_TRACE(end.local_port == port ? "server end" : "client end");
    EXPECT_TRUE(end.no_delay);
  }
}

TEST(JsonRPCServerConcurrency, CallersOnSeveralThreadsGetTheirOwnAnswers) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 200;
  std::atomic<int> active{0};
  std::atomic<int> most_active{0};
  JsonRPCServer server("127.0.0.1", 0);
  ASSERT_TRUE(server.bind_method("slow_echo",
                                 [&](const json& params) {
                                   const int now = ++active;
                                   int seen = most_active.load();
                                   while (now > seen && !most_active.compare_exchange_weak(seen, now)) {
                                   }
                                   std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                   --active;
                                   return params;
                                 },
                                 {}));
  ASSERT_TRUE(server.start_listening());
  const int port = static_cast<int>(server.local_port());

  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      JsonRPCClient client("127.0.0.1", port, 2.0);
      for (int i = 0; i < kCalls; ++i) {
        const json request = {{"thread", t}, {"call", i}};
        json out;
        if (!client.send("slow_echo", request)) {
          ++wrong[t];
          continue;
        }
        client.get_response(out);
        if (out != json::array({request})) ++wrong[t];
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
  EXPECT_GT(most_active.load(), 1) << "handlers never ran at the same time";
}

}  // namespace

// Tests of JSON over UDP on loopback: server and client together, raw datagrams and socat as peers,
// answers of a fake server for the client's parsing, and a load of concurrent callers.
#include "tolvek_utils/json_udp.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "async_methods.h"
#include "loopback_udp.h"
#include "tolvek_utils/console.h"

namespace {

using nlohmann::json;
using test_udp::LoopbackSocket;
using tolvek_utils::ArgPair;
using tolvek_utils::JsonUDPClient;
using tolvek_utils::JsonUDPServer;
using tolvek_utils::ServerLimits;

// How long a test peer waits for an answer that must come: long enough for a busy machine under
// ThreadSanitizer; a passing test never waits it out.
constexpr std::chrono::seconds kAnswerWait{10};

// What was captured, once the server's queued lines have been written.
std::string captured_stdout() {
  tolvek_utils::flush_queued_lines();
  return testing::internal::GetCapturedStdout();
}

std::size_t open_descriptors() {
  std::size_t count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

// A listening server on a system-picked port with an echo and an adding method.
class ServerFixture : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.bind_method("echo", [](const json& request) { return request; }, {}));
    ASSERT_TRUE(server.bind_method(
        "add", [](const json& request) { return request.at("a").get<int>() + request.at("b").get<int>(); },
        {ArgPair{"a", std::nullopt}, ArgPair{"b", json(10)}}));
    // An echo that notes each request's token: which requests the server has had.
    ASSERT_TRUE(server.bind_method("note",
                                   [this](const json& request) {
                                     std::lock_guard<std::mutex> lock(seen_mutex);
                                     seen_tokens.insert(request.value("token", ""));
                                     return request;
                                   },
                                   {}));
    ASSERT_TRUE(server.start_listening());
    port = static_cast<std::uint16_t>(server.local_port());
    ASSERT_NE(port, 0);
  }

  // Sends text from a raw socket and returns the answer's text.
  std::string raw_call(const std::string& text) {
    LoopbackSocket peer(kAnswerWait);
    EXPECT_TRUE(peer.send_to(port, text));
    return peer.receive_text().value_or("<no answer>");
  }

  bool seen(const std::string& token) {
    std::lock_guard<std::mutex> lock(seen_mutex);
    return seen_tokens.count(token) > 0;
  }

  std::mutex seen_mutex;
  std::set<std::string> seen_tokens;
  JsonUDPServer server{0};  // last: its thread stops before the rest goes
  std::uint16_t port = 0;
};

struct CallCase {
  const char* name;
  const char* method;
  json request;
  bool result;
  json response;
  std::string output;
};

TEST_F(ServerFixture, ClientCallsTheBoundMethods) {
  const std::vector<CallCase> cases = {
      {"valid arguments", "add", {{"a", 1}, {"b", 2}}, true, {{"result", 3}}, ""},
      {"default filled in", "add", {{"a", 1}}, true, {{"result", 11}}, ""},
      {"missing argument",
       "add",
       {{"b", 2}},
       false,
       {{"result", "Could not find parameter a in request."}, {"error", true}},
       "\"Could not find parameter a in request.\"\n"},
      {"method not bound",
       "nope",
       nullptr,
       false,
       {{"result", "json websocket server: method nope not known"}, {"error", true}},
       "\"json websocket server: method nope not known\"\n"},
      {"request that is not an object",
       "echo",
       json::array({1}),
       false,
       {{"result", "Request must be a json object (can be null)."}, {"error", true}},
       "\"Request must be a json object (can be null).\"\n"},
      {"null request reaches the handler", "echo", nullptr, true, {{"result", nullptr}}, ""},
  };
  for (const CallCase& c : cases) {
    SCOPED_TRACE(c.name);
    json out = "unset";
    testing::internal::CaptureStdout();
    const bool result = JsonUDPClient::call_method("127.0.0.1", port, c.method, c.request, out, 5);
    EXPECT_EQ(captured_stdout(), c.output);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(out, c.response);
  }
}

TEST_F(ServerFixture, RawDatagramsGetTheirAnswers) {
  // Not JSON: a failure reply with the parser's message; the next datagram is served as usual.
  testing::internal::CaptureStdout();
  const json failure = json::parse(raw_call("not json"));
  const std::string printed = captured_stdout();
  EXPECT_EQ(failure.at("error"), true);
  const std::string reason = failure.at("result").get<std::string>();
  EXPECT_EQ(reason.rfind("[json.exception.parse_error.", 0), 0u) << reason;
  EXPECT_EQ(printed, reason + "\n");
  EXPECT_EQ(raw_call(R"({"method":"add","request":{"a":4,"b":5}})"), R"({"result":9})");

  // The text ends at the first zero byte.
  const std::string with_zero = std::string(R"({"method":"echo","request":{"x":1}})") + '\0' + "trailing junk";
  EXPECT_EQ(raw_call(with_zero), R"({"result":{"x":1}})");

  // A failed message check is answered with the bare reason, not JSON.
  EXPECT_EQ(raw_call(R"({"request":{}})"), "Message header does not contain <method>.");
  EXPECT_EQ(raw_call(R"({"method":5})"), "Method is not a readable string.");
  EXPECT_EQ(raw_call("[\"echo\"]"), "Message header does not contain <method>.");
}

TEST_F(ServerFixture, TwoSendersAreAnsweredEachAtItsOwnAddress) {
  LoopbackSocket first(kAnswerWait);
  LoopbackSocket second(kAnswerWait);
  ASSERT_TRUE(first.send_to(port, std::string(R"({"method":"echo","request":{"from":"first"}})")));
  ASSERT_TRUE(second.send_to(port, std::string(R"({"method":"echo","request":{"from":"second"}})")));
  EXPECT_EQ(second.receive_text(), std::optional<std::string>(R"({"result":{"from":"second"}})"));
  EXPECT_EQ(first.receive_text(), std::optional<std::string>(R"({"result":{"from":"first"}})"));
}

TEST_F(ServerFixture, SocatAsPeer) {
  const std::string command =
      "printf '%s' '{\"method\":\"add\",\"request\":{\"a\":20}}' | timeout 10 socat -t 1 - UDP4:127.0.0.1:" +
      std::to_string(port);
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string answer;
  char chunk[256];
  std::size_t n = 0;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) answer.append(chunk, n);
  EXPECT_EQ(pclose(pipe), 0);
  EXPECT_EQ(answer, R"({"result":30})");
}

// Eight callers at once, each call on a socket of its own: every answer reaches its own caller.
// A wrong answer is a fault. A call that times out is not, on its own: UDP may lose a datagram
// (the kernel drops one when a socket's or the machine's receive queue is full, as on a busy
// machine), the client does not retry, and its caller may call again; the test does so, twice at
// most, and says whether the server had seen the lost call's request.
TEST_F(ServerFixture, ConcurrentCallersEachGetTheirOwnAnswer) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 500;
  constexpr int kAttempts = 3;
  struct Caller {
    int answered = 0;
    std::vector<std::string> timed_out;  // which calls, and whether the server saw them
    std::vector<std::string> wrong;
  };
  std::vector<Caller> results(kThreads);
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      Caller& caller = results[static_cast<std::size_t>(t)];
      for (int i = 0; i < kCalls; ++i) {
        const std::string token = std::to_string(t) + "-" + std::to_string(i);
        const json request = {{"token", token}};
        for (int attempt = 1; attempt <= kAttempts; ++attempt) {
          json out = "unset";
          const bool result = JsonUDPClient::call_method("127.0.0.1", port, "note", request, out, 5);
          if (result && out == json{{"result", request}}) {
            ++caller.answered;
            break;
          }
          if (!result && out.is_null()) {
            caller.timed_out.push_back(token + " attempt " + std::to_string(attempt) +
                                       (seen(token) ? " (the server had its request)" : " (its request never came)"));
            continue;
          }
          caller.wrong.push_back(token + ": " + (result ? "true" : "false") + " with " + out.dump());
          break;
        }
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  for (int t = 0; t < kThreads; ++t) {
    const Caller& caller = results[static_cast<std::size_t>(t)];
    SCOPED_TRACE("caller " + std::to_string(t));
    EXPECT_TRUE(caller.wrong.empty()) << caller.wrong.size() << " wrong answers, the first " << caller.wrong.front();
    EXPECT_EQ(caller.answered, kCalls) << "calls without an answer after " << kAttempts << " attempts";
    if (!caller.timed_out.empty()) {
      std::string list;
      for (const std::string& call : caller.timed_out) list += "\n  " + call;
      std::cout << "caller " << t << ": " << caller.timed_out.size() << " calls timed out and were made again:" << list
                << std::endl;
    }
  }
}

TEST_F(ServerFixture, LifecycleKeepsTheRunningListener) {
  testing::internal::CaptureStdout();
  EXPECT_FALSE(server.start_listening());
  EXPECT_FALSE(server.bind_method("late", [](const json&) { return json(); }, {}));
  const std::string output = captured_stdout();
  EXPECT_NE(output.find("already listening"), std::string::npos) << output;
  EXPECT_EQ(server.local_port(), port);
  EXPECT_EQ(raw_call(R"({"method":"add","request":{"a":1}})"), R"({"result":11})");

  // A second server cannot bind the UDP port that the first holds (the port test probes TCP).
  JsonUDPServer rival(port);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(rival.start_listening());
  EXPECT_EQ(captured_stdout(), "Could not bind socket: Address already in use\n");

  const std::size_t listening = open_descriptors();
  server.stop_listening();
  server.stop_listening();
  EXPECT_EQ(open_descriptors(), listening - 1) << "the socket is closed once";
  EXPECT_EQ(server.local_port(), 0u);

  // The same object listens again, on a port the system picks anew.
  ASSERT_TRUE(server.start_listening());
  port = static_cast<std::uint16_t>(server.local_port());
  EXPECT_EQ(raw_call(R"({"method":"echo","request":{"v":7}})"), R"({"result":{"v":7}})");
}

TEST(JsonUDPServer, IdleServerAndPortOutOfRange) {
  const std::size_t before = open_descriptors();
  {
    JsonUDPServer idle(0);
    idle.stop_listening();
    idle.stop_listening();
  }
  EXPECT_EQ(open_descriptors(), before);

  JsonUDPServer too_high(70000);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(too_high.start_listening());
  const std::string output = captured_stdout();
  EXPECT_NE(output.find("Port 70000 is unavailable.\n"), std::string::npos) << output;
  EXPECT_EQ(open_descriptors(), before);
}

TEST(JsonUDPServer, HandlerThatStopsItsServerOnARequestWaitingAtStart) {
  // Requests wait in the socket from the moment it is bound, so the first handler runs while
  // start_listening may still be storing the thread's handle.
  const std::uint16_t port = test_udp::recently_free_port();
  test_udp::Sprayer sprayer(port, std::string(R"({"method":"stop"})"));
  std::atomic<int> calls{0};
  JsonUDPServer server(port);
  ASSERT_TRUE(server.bind_method("stop",
                                 [&](const json&) {
                                   if (calls.fetch_add(1) == 0) server.stop_listening();
                                   return json("stopping");
                                 },
                                 {}));

  ASSERT_TRUE(server.start_listening());
  ASSERT_TRUE(test_udp::wait_until([&] { return calls.load() > 0; }));
  EXPECT_EQ(server.local_port(), port) << "the listening thread does not close its own socket";
  server.stop_listening();
  EXPECT_EQ(calls.load(), 1) << "the loop ended after the handler that stopped it";
  EXPECT_EQ(server.local_port(), 0u);

  // The same server listens again on the same port.
  ASSERT_TRUE(server.start_listening());
  EXPECT_TRUE(test_udp::wait_until([&] { return calls.load() > 1; }));
  server.stop_listening();
}

// Where the server listens: every local address by default, or the one it is given. A datagram
// to an address the server is not bound to finds the port closed (refused), not answered.
TEST(JsonUDPServer, ListensOnTheBindAddressOnly) {
  const std::vector<std::string> others = test_udp::other_local_addresses();
  const std::string echo = R"({"method":"echo","request":{"v":1}})";
  const std::string answer = R"({"result":{"v":1}})";
  // other_answer: what a datagram to another local address of the machine gets.
  struct BindCase {
    const char* bind;  // nullptr: the default
    const char* bound;
    const char* other_answer;
  };
  const std::vector<BindCase> cases = {{nullptr, "0.0.0.0", R"({"result":{"v":1}})"},
                                       {"127.0.0.1", "127.0.0.1", "<refused>"}};
  for (const BindCase& c : cases) {
    SCOPED_TRACE(std::string("bind ") + (c.bind ? c.bind : "default"));
    JsonUDPServer server(0);
    ASSERT_TRUE(server.bind_method("echo", [](const json& request) { return request; }, {}));
    if (c.bind != nullptr) {
      ASSERT_TRUE(server.set_bind_address(c.bind));
    }
    EXPECT_EQ(server.bind_address(), c.bound);
    ASSERT_TRUE(server.start_listening());
    const auto port = static_cast<std::uint16_t>(server.local_port());
    EXPECT_EQ(test_udp::udp_bound_addresses(port), std::vector<std::string>{c.bound});
    EXPECT_EQ(test_udp::call_connected("127.0.0.1", port, echo), answer);
    if (others.empty()) continue;
    EXPECT_EQ(test_udp::call_connected(others.front(), port, echo), c.other_answer) << "sent to " << others.front();
  }
  if (others.empty()) GTEST_SKIP() << "no local IPv4 address besides loopback: the other-address rows did not run";
}

TEST(JsonUDPServer, BindAddressIsRefusedWhenNotIPv4OrWhileListening) {
  JsonUDPServer server(0);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(server.set_bind_address("localhost"));
  EXPECT_FALSE(server.set_bind_address("::1"));
  EXPECT_EQ(captured_stdout(),
            "Invalid bind address: localhost (a numeric IPv4 address is needed).\n"
            "Invalid bind address: ::1 (a numeric IPv4 address is needed).\n");
  EXPECT_EQ(server.bind_address(), "0.0.0.0") << "a refused address leaves the earlier one";
  ASSERT_TRUE(server.start_listening());
  testing::internal::CaptureStdout();
  EXPECT_FALSE(server.set_bind_address("127.0.0.1"));
  EXPECT_EQ(captured_stdout(), "Cannot change the bind address while the server is listening.\n");
  EXPECT_EQ(server.bind_address(), "0.0.0.0");
}

TEST(JsonUDPServer, ReadMessageNeverThrows) {
  JsonUDPServer server(0);
  ASSERT_TRUE(server.bind_method("echo", [](const json& request) { return request; }, {}));
  testing::internal::CaptureStdout();
  // A number beyond double range makes the parser raise out_of_range instead of a parse error.
  const json overflow = json::parse(server.read_message("[1e999]"));
  captured_stdout();
  EXPECT_EQ(overflow.at("error"), true);
  EXPECT_NE(overflow.at("result").get<std::string>().find("number overflow"), std::string::npos);

  // call_method checks the message again and answers in JSON form.
  json unchecked = json::object();
  EXPECT_EQ(json::parse(server.call_method(unchecked)),
            (json{{"result", "Message header does not contain <method>."}, {"error", true}}));
}

TEST(JsonUDPClient, LocalhostIsRefusedAndNothingIsSent) {
  json out = "unset";
  testing::internal::CaptureStdout();
  EXPECT_FALSE(JsonUDPClient::call_method("localhost", 4242, "echo", nullptr, out, 1));
  EXPECT_EQ(captured_stdout(), "Invalid address: localhost, port: 4242\n");
  EXPECT_TRUE(out.is_null());
}

TEST(JsonUDPClient, RequestThatIsNotUtf8IsRefusedWithoutThrowing) {
  LoopbackSocket silent;
  json out = "unset";
  testing::internal::CaptureStdout();
  const auto start = std::chrono::steady_clock::now();
  bool result = true;
  EXPECT_NO_THROW(result = JsonUDPClient::call_method("127.0.0.1", silent.port(), "echo", {{"s", "\xff"}}, out, 1));
  const std::string output = captured_stdout();
  EXPECT_FALSE(result);
  EXPECT_NE(output.find("type_error.316"), std::string::npos) << output;
  EXPECT_TRUE(out.is_null());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900)) << "refused before sending";
}

TEST(JsonUDPClient, TimesOutWhenNobodyAnswers) {
  LoopbackSocket silent;  // holds the port so that nothing else can answer
  json out = "unset";
  testing::internal::CaptureStdout();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(JsonUDPClient::call_method("127.0.0.1", silent.port(), "echo", nullptr, out, 1));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(captured_stdout(), "");
  EXPECT_TRUE(out.is_null());
  EXPECT_GE(elapsed, std::chrono::milliseconds(900));
  EXPECT_TRUE(silent.receive_text().has_value()) << "the request went out";
}

// A datagram from another port that reaches the client first is no answer of the server: the
// client waits on for the server's own.
TEST(JsonUDPClient, ADatagramFromAnotherPortIsNotTheAnswer) {
  LoopbackSocket fake_server(kAnswerWait);
  LoopbackSocket stranger;
  std::thread answering([&] {
    std::uint16_t client = 0;
    if (!fake_server.receive_text(&client)) return;
    stranger.send_to(client, std::string(R"({"result":"forged"})"));
    fake_server.send_to(client, std::string(R"({"result":"real"})"));
  });
  json out;
  const bool result = JsonUDPClient::call_method("127.0.0.1", fake_server.port(), "echo", nullptr, out, 5);
  answering.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(out, (json{{"result", "real"}})) << "took the stranger's datagram for the answer";
}

// A fake server that answers each request with the next of a list of fixed texts.
class FakeServer {
 public:
  explicit FakeServer(std::vector<std::string> answers)
      : thread([this, answers] {
          for (const std::string& answer : answers) {
            std::uint16_t from = 0;
            const auto request = socket.receive_text(&from);
            if (!request) return;
            requests.push_back(*request);
            socket.send_to(from, answer);
          }
        }) {}
  ~FakeServer() { join(); }
  void join() {
    if (thread.joinable()) thread.join();
  }
  std::uint16_t port() const { return socket.port(); }

  LoopbackSocket socket;
  std::vector<std::string> requests;  // read after join
  std::thread thread;
};

struct FakeAnswer {
  const char* name;
  std::string answer;
  bool result;
  json response;
  std::string output;
};

TEST(JsonUDPClient, ParsesWhateverTheServerAnswers) {
  const std::vector<FakeAnswer> cases = {
      {"a number counts as success", "42", true, json(42), ""},
      {"error with result",
       R"({"error":false,"result":[1,"x"]})",
       false,
       {{"error", false}, {"result", {1, "x"}}},
       "[1,\"x\"]\n"},
      {"error without result", R"({"error":true})", false, {{"error", true}}, "Unknown error at json websocket server"},
      {"text up to the zero byte", std::string("{\"result\":1}") + '\0' + "xx", true, {{"result", 1}}, ""},
  };
  for (const FakeAnswer& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer fake({c.answer});
    const std::size_t before = open_descriptors();
    JsonUDPClient client("127.0.0.1", fake.port(), 5);
    testing::internal::CaptureStdout();
    const bool result = client.send("m", {{"k", {true}}});
    EXPECT_EQ(captured_stdout(), c.output);
    EXPECT_EQ(result, c.result);
    json out;
    client.get_response(out);
    EXPECT_EQ(out, c.response);
    EXPECT_EQ(open_descriptors(), before) << "the client's socket is closed once the answer is in";
    fake.join();
    EXPECT_EQ(fake.requests, std::vector<std::string>{R"({"method":"m","request":{"k":[true]}})"});
  }
}

TEST(JsonUDPClient, MalformedAnswerRaisesTheParseErrorAndReleasesTheSocket) {
  FakeServer fake({"\"first\"", "Message header does not contain <method>."});
  const std::size_t before = open_descriptors();
  JsonUDPClient client("127.0.0.1", fake.port(), 5);
  ASSERT_TRUE(client.send("m", nullptr));
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_THROW(client.send("m", nullptr), json::parse_error);
  EXPECT_EQ(open_descriptors(), before);
  json out;
  client.get_response(out);
  EXPECT_EQ(out, json("first")) << "the response keeps its earlier value";
}

}  // namespace

namespace {

// Asynchronous methods: every kind of completion gets the reply a synchronous handler would have
// given; a call that never completes gets the failure reply after the call time-out, and its late
// completion reaches nobody, not even the next caller.
TEST(JsonUDPServerAsync, EveryKindOfCompletion) {
  test_support::AsyncMethods methods;  // outlives the server, whose thread calls into it
  JsonUDPServer server(0);
  ServerLimits limits;
  // The call time-out bounds the completions from other threads too: a thread started there by a
  // sanitizer build on a busy machine can take longer than a few hundred milliseconds to run.
  limits.call_timeout = std::chrono::milliseconds(2000);
  server.set_limits(limits);
  EXPECT_EQ(server.limits().call_timeout, limits.call_timeout);
  ASSERT_TRUE(methods.bind(server));
  testing::internal::CaptureStdout();
  EXPECT_FALSE(server.bind_async_method("now", [](const json&, tolvek_utils::MethodCompletion) {}, {}));
  EXPECT_FALSE(server.bind_method("never", [](const json&) { return json(); }, {}));
  captured_stdout();
  ASSERT_TRUE(server.start_listening());
  const std::uint16_t port = static_cast<std::uint16_t>(server.local_port());

  const auto unknown = json{{"result", "json websocket server: method nothing_here not known"}, {"error", true}}.dump();
  for (const auto& c : test_support::AsyncMethods::cases(limits.call_timeout, unknown)) {
    SCOPED_TRACE(c.what);
    LoopbackSocket peer(kAnswerWait);
    ASSERT_TRUE(peer.send_to(port, json{{"method", c.method}, {"request", c.request}}.dump()));
    EXPECT_EQ(peer.receive_text().value_or("<no answer>"), c.reply);
  }
  ASSERT_EQ(methods.late_calls(), 1u);
  methods.complete_the_late_calls(json("late"));
  json out;
  EXPECT_TRUE(JsonUDPClient::call_method("127.0.0.1", port, "now", {{"fresh", true}}, out, 5));
  EXPECT_EQ(out, (json{{"result", {{"fresh", true}}}}));
  server.stop_listening();
  // read_message waits the same way, outside the listening thread.
  EXPECT_EQ(server.read_message(R"({"method":"elsewhere","request":{"x":1}})"), R"({"result":{"doubled":2}})");
  tolvek_utils::flush_queued_lines();
}

// Nesting at the depth limit is served; one level deeper, and far deeper, gets the parse error,
// with the server still serving.
TEST_F(ServerFixture, NestingBeyondTheLimitGetsTheParseError) {
  const auto nested = [](std::size_t depth) {
    return R"({"method":"echo","request":{"v":)" + std::string(depth - 2, '[') + std::string(depth - 2, ']') + "}}";
  };
  const std::string at_limit = raw_call(nested(64));
  EXPECT_EQ(json::parse(at_limit).at("result").at("v").size(), 1u) << at_limit;
  for (std::size_t depth : {std::size_t{65}, std::size_t{2000}}) {
    SCOPED_TRACE(depth);
    const json reply = json::parse(raw_call(nested(depth)));
    EXPECT_EQ(reply.at("error"), true);
    EXPECT_EQ(reply.at("result").get<std::string>().rfind("[json.exception.parse_error.", 0), 0u);
  }
  // Far deeper than a datagram carries: the same answer without a crash.
  const json deep = json::parse(server.read_message(nested(100000)));
  EXPECT_EQ(deep.at("error"), true);
  EXPECT_EQ(raw_call(R"({"method":"add","request":{"a":1}})"), R"({"result":11})");
  tolvek_utils::flush_queued_lines();
}

}  // namespace

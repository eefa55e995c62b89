// Tests of the JSON-RPC server over HTTP on loopback: curl as the peer for every answer, the life
// cycle and binding rules, one kept-alive connection for many calls, and concurrent callers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "async_methods.h"
#include "loopback_tcp.h"
#include "raw_http_client.h"
#include "stdout_capture.h"
#include "test_support.h"
#include "tolvek_utils/json_rpc.h"

namespace {

using nlohmann::json;
using tolvek_utils::ArgPair;
using tolvek_utils::JsonRPCClient;
using tolvek_utils::JsonRPCServer;

// Named by its full path, so which curl runs does not depend on the environment's search path.
constexpr const char* kCurl = "/usr/bin/curl";

// Turns an exception into its text, so that an expected message can be built from the same library
// call that fails inside the server. Only exceptions derived from std::exception are caught;
// others pass through. When the call returns normally the marker text comes back, which matches no
// server message and so makes the comparing expectation fail visibly.
template <typename Call>
std::string error_text_of(Call call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<nothing raised>";
}

// The wording and position in nlohmann's parse errors depend on the library release, so the
// expected text is produced by parsing the same input here. The argument must be the very body
// that the case sends, since the message reports where the parsing stopped.
std::string parse_error_text(const std::string& text) {
  return error_text_of([&] { const json parsed = json::parse(text); });
}

// Performs the same failing conversion as the "type_error" handler of the fixture, a number read
// as a string. The two expressions have to stay alike, or the expected message and the served one
// drift apart.
std::string type_error_text() {
  return error_text_of([] { const std::string text = json(5).get<std::string>(); });
}

// What one run of curl gave. The exit status starts at -1, so an answer that was never filled in
// cannot pass for success, and the HTTP status stays as the text curl prints, "200" for example.
struct HttpAnswer {
  int curl_status = -1;
  std::string status;
  std::string content_type;
  std::string body;
};

// One request by curl; the body is sent byte for byte from a file.
HttpAnswer curl_request(std::uint16_t port, const std::string& verb, const std::string& path, const std::string& body) {
  // Holds both the request body and the file curl writes the answer to, so it has to live until
  // read_file has run at the end of the function.
  test_support::ScratchDir dir;
  {
    // The inner scope closes the stream, and thereby flushes it, before curl opens the file.
    // Without it curl could read an empty or partial body.
    std::ofstream out(dir.file("request"), std::ios::binary);
    out << body;
  }
  // With -o the answer's body goes to a file, which leaves the -w text with status and content
  // type in the program's output. -sS hides the progress meter but keeps error messages, and
  // --max-time 10 ends a run against a server that never answers.
  std::vector<std::string> arguments = {
      kCurl, "-sS", "--max-time", "10", "-o", dir.file("body"), "-w", "%{http_code}\n%{content_type}", "-X", verb};
  if (verb == "POST") {
    // --data-binary keeps line ends, which curl's plain --data strips when it reads from a file.
    // Any verb other than POST sends neither a body nor a content type.
    arguments.insert(arguments.end(),
                     {"-H", "Content-Type: application/json", "--data-binary", "@" + dir.file("request")});
  }
  arguments.push_back("http://127.0.0.1:" + std::to_string(port) + path);
  const test_tcp::ProgramResult result = test_tcp::run_program(arguments);
  HttpAnswer answer;
  answer.curl_status = result.status;
  // For "200\napplication/json" the line end is at 3, giving the status "200" and the rest as
  // content type. If there is no line end, substr takes the whole output as status and the content
  // type stays empty.
  const std::size_t line_end = result.output.find('\n');
  answer.status = result.output.substr(0, line_end);
  if (line_end != std::string::npos) answer.content_type = result.output.substr(line_end + 1);
  answer.body = test_support::read_file(dir.file("body"));
  return answer;
}

// A listening server on a system-picked port with methods for every kind of outcome.
class ServerFixture : public testing::Test {
 protected:
  // The methods are bound before the start because a listening server refuses new bindings. The
  // port is read after it because 0 in the constructor lets the system choose, and the choice is
  // known only once the server listens.
  void SetUp() override {
    // Returning the parameters untouched makes the server's own preparation visible: named
    // {"a":1,"b":2} comes back as [1,2], absent or null parameters as [].
    const auto echo = [](const json& params) { return params; };
    // The 7 given for "b" is there to show that it is not filled in: a call that names only "a" is
    // expected to fail with -32602 and not to yield [1,7].
    ASSERT_TRUE(server.bind_method("echo", echo, {ArgPair{"a", std::nullopt}, ArgPair{"b", json(7)}}));
    ASSERT_TRUE(server.bind_method("positional", echo, {}));
    ASSERT_TRUE(server.bind_method("type_error", [](const json&) { return json(json(5).get<std::string>()); }, {}));
    ASSERT_TRUE(
        server.bind_method("std_error", [](const json&) -> json { throw std::runtime_error("disk on fire"); }, {}));
    // An int is not a std::exception, so there is no what() to report. The matching case expects
    // the bare "internal server error" without any detail after it.
    ASSERT_TRUE(server.bind_method("odd_throw", [](const json&) -> json { throw 42; }, {}));
    ASSERT_TRUE(server.start_listening());
    port = static_cast<std::uint16_t>(server.local_port());
    ASSERT_NE(port, 0);
  }

  // GoogleTest builds a new fixture object for each test, so every test using it gets its own
  // server, its own port and fresh bindings.
  JsonRPCServer server{"127.0.0.1", 0};
  std::uint16_t port = 0;
};

// One row of the table: what curl sends and what must come back. The expected answer is compared
// as text, so key order and spacing count as well as the values.
struct HttpCase {
  const char* name;
  std::string verb;
  std::string path;
  std::string body;
  std::string status;
  std::string content_type;  // empty: not checked
  std::string answer;        // checked when content_type is set
};

// Builds the error text in the order nlohmann writes it, with object keys sorted: error, id,
// jsonrpc, and code before message. The id is pasted in raw, so pass 4 as "4" and a missing id as
// "null"; a string id would have to bring its own quotes. The message goes through dump(), which
// adds quotes and escapes those inside it.
std::string error_answer(const std::string& id, int code, const std::string& message) {
  return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":)" + json(message).dump() + R"(},"id":)" + id +
         R"(,"jsonrpc":"2.0"})";
}

// Protocol errors travel with HTTP status 200 and a JSON-RPC error object; among these cases only
// a wrong verb or path gets a 404. A lone notification has an empty body, yet a batch made up of
// notifications gives "[]".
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
    // A failed curl run leaves nothing meaningful to compare, so the test ends here. The checks
    // after it are EXPECTs, so one wrong answer does not hide the results of the later cases.
    ASSERT_EQ(answer.curl_status, 0);
    EXPECT_EQ(answer.status, c.status);
    if (c.content_type.empty()) continue;
    EXPECT_EQ(answer.content_type, c.content_type);
    EXPECT_EQ(answer.body, c.answer);
  }
}

TEST(JsonRPCServerLifeCycle, StartStopRestartAndRefusals) {
  {
    // 65536 is one more than a 16-bit port can hold. The constructor accepts it and the start
    // reports it, so the capture only has to be in place before start_listening.
    JsonRPCServer out_of_range("127.0.0.1", 65536);
    test_support::StreamCapture capture;
    EXPECT_FALSE(out_of_range.start_listening());
    EXPECT_EQ(capture.text(), "Port number must be between 0 and 65535\n");
  }
  {
    JsonRPCServer never_started("127.0.0.1", 0);
    // Stopping a server that never ran, and stopping it again, must do nothing, and the port keeps
    // reading as 0.
    never_started.stop_listening();
    never_started.stop_listening();
    EXPECT_EQ(never_started.local_port(), 0u);
  }

  JsonRPCServer server("127.0.0.1", 0);
  ASSERT_TRUE(server.bind_method("one", [](const json&) { return json(1); }, {}));
  {
    test_support::StreamCapture capture;
    // JSON-RPC reserves method names that begin with "rpc.". This refusal and the duplicate below
    // it print nothing, unlike the attempt to bind while listening, which prints a line.
    EXPECT_FALSE(server.bind_method("rpc.discover", [](const json&) { return json(); }, {}));
    // The duplicate differs in both handler and parameter list. The later call passes no
    // parameters and expects 1, so a binding that had been replaced would show up in the result.
    EXPECT_FALSE(server.bind_method("one", [](const json&) { return json(2); }, {ArgPair{"x", std::nullopt}}));
    EXPECT_EQ(capture.text(), "");
  }
  ASSERT_TRUE(server.start_listening());
  const std::uint32_t port = server.local_port();
  ASSERT_NE(port, 0u);
  // A second start is refused without disturbing the running listener; the call further down still
  // succeeds on the port saved before this line.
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
  // The rival binds the same fixed port, so its start has to fail here and succeed later with the
  // same object: a failed start must leave the server able to try again.
  EXPECT_FALSE(rival.start_listening());

  server.stop_listening();
  // The server forgets its port on a stop, which is why the number was saved earlier. The refused
  // call below and the rival both need the old value.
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
  // This server was built with port 0, so a restart may get a different port and local_port() has
  // to be asked again. The binding of "one" survives the stop, so the result is still 1 without
  // binding anew.
  ASSERT_TRUE(server.start_listening());
  EXPECT_TRUE(JsonRPCClient::call_method("127.0.0.1", server.local_port(), "one", nullptr, out, 2));
  EXPECT_EQ(out, json(1));
}

TEST(JsonRPCServerLifeCycle, HandlerMayStopItsOwnServer) {
  JsonRPCServer server("127.0.0.1", 0);
  ASSERT_TRUE(server.bind_method("halt",
                                 [&server](const json&) {
                                   // The stop is called from inside the handler, so it cannot wait
                                   // for this handler to finish. The handler's return value must
                                   // still reach the caller, as the check for "halting" shows.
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
  // This second call stops the server from within once more, so the test also ends with a server
  // whose destructor has to cope with that state.
  EXPECT_TRUE(JsonRPCClient::call_method("127.0.0.1", server.local_port(), "halt", nullptr, out, 2));
}

TEST_F(ServerFixture, OneKeptAliveConnectionServesManyCalls) {
  JsonRPCClient client("127.0.0.1", port, 2.0);
  // Each TCP connection of the client has its own local port, so the number of distinct ports
  // counts the connections used. A reconnect on the way would add a second one.
  std::set<std::uint16_t> client_ports;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(client.send("positional", i));
    json out;
    client.get_response(out);
    // A single value that is no array is sent as a one-element list: 5 arrives as [5] and is
    // echoed that way.
    ASSERT_EQ(out, json::array({i}));
    // The list holds both ends of a loopback connection. The client's end is the one whose peer
    // port is the server's port, so only its local port goes into the set.
    for (const test_tcp::Connection& c : test_tcp::connections_on(port))
      if (c.peer_port == port) client_ports.insert(c.local_port);
  }
  // One connection for all the calls: the server's keep-alive count did not close it on the way.
  EXPECT_EQ(client_ports.size(), 1u);

  // Both ends send without waiting for the peer's delayed acknowledgement.
  const std::vector<test_tcp::Connection> ends = test_tcp::connections_on(port);
  // Client and server run on the same machine, so one connection shows up as two entries, one for
  // each end.
  ASSERT_EQ(ends.size(), 2u);
  for (const test_tcp::Connection& end : ends) {
    SCOPED_TRACE(end.local_port == port ? "server end" : "client end");
    EXPECT_TRUE(end.no_delay);
  }
}

// Eight threads with a client each make 200 calls. Two things are checked: every answer belongs to
// the call that was sent, and at least two handlers were running at the same moment at some time.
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
                                   // Raises the maximum without a lock. A failed exchange loads
                                   // the current value into seen, and the loop ends once that is
                                   // not below now. With now 3 and seen 1, if another thread
                                   // stores 4 first, the exchange fails, seen becomes 4, and 3 > 4
                                   // stops the loop with the larger value kept.
                                   while (now > seen && !most_active.compare_exchange_weak(seen, now)) {
                                   }
                                   // Keeps the handler in progress long enough for others to
                                   // start. Without the pause each call could end before the next
                                   // begins, and the check on most_active would depend on luck.
                                   std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                   --active;
                                   return params;
                                 },
                                 {}));
  ASSERT_TRUE(server.start_listening());
  const int port = static_cast<int>(server.local_port());

  // Each thread writes only its own element, so no lock is needed. The sums are read after the
  // joins, which make the writes visible here.
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop variable changes while the threads start. Everything
    // else is captured by reference and stays alive, since the threads are joined in this
    // function.
    callers.emplace_back([&, t] {
      JsonRPCClient client("127.0.0.1", port, 2.0);
      for (int i = 0; i < kCalls; ++i) {
        // The pair of thread and call number is unique over all 1600 calls, so an answer delivered
        // to the wrong caller or out of turn cannot match.
        const json request = {{"thread", t}, {"call", i}};
        json out;
        // After a failed send there is no answer to fetch, so the call counts as wrong and
        // get_response is skipped.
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

namespace hardened {

using test_tcp::post_request;
using test_tcp::RawClient;
using tolvek_utils::MethodCompletion;
using tolvek_utils::ServerLimits;

// Pastes its pieces together without escaping: params must already be JSON text and the method
// must need no escapes. That is what lets the tests send bracket towers or exact sizes;
// call_text("echo", "[3]") ends in "params":[3]}.
std::string call_text(const std::string& method, const std::string& params = "[]", int id = 1) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","params":)" + params + "}";
}

// Without a line end, find gives npos and the whole text is returned, so an empty response yields
// an empty line that fails the comparison instead of throwing.
std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }
// Everything after the first blank line, whose four bytes are skipped. A response whose header
// never ended gives an empty body.
std::string body_of(const std::string& response) {
  const std::size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

// One request on a fresh connection; the whole answer (the server closes after refusals, and
// the request asks it to close otherwise).
std::string one_exchange(std::uint16_t port, const std::string& request) {
  RawClient client("127.0.0.1", port);
  // These are EXPECTs because GoogleTest's ASSERT macros return without a value and so cannot be
  // used in a function that returns a string. A failed connection is recorded and the function
  // still runs to its end.
  EXPECT_TRUE(client.connected());
  EXPECT_TRUE(client.send(request));
  return client.receive_until_closed();
}

// Puts the field directly behind the request line, ahead of the other fields. The text must
// contain a line end: with npos the sum would wrap to 1 and split the first word. Taking the
// request by value leaves the caller's copy unchanged.
std::string closing(std::string request) { return request.insert(request.find("\r\n") + 2, "Connection: close\r\n"); }

// Waits up to 30 s for a condition: what a server does at once can take seconds under
// ThreadSanitizer on a busy machine (5 s was not always enough for a write time-out's count).
template <typename Condition>
bool eventually(Condition condition) {
  // The steady clock is used because a change of the system time must not shorten or stretch the
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The condition is tested before the deadline, so it runs at least once, and a condition that
  // becomes true during the last sleep still counts. It may run many times, so callers must pass
  // something that can be repeated.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A completion that arrives just before the host stops the server from outside (the answer to a
// call that stops the host, say) still reaches its caller: it leaves before the connections close.
TEST(JsonRPCServerStop, AnAnswerGivenJustBeforeAStopFromOutsideReachesItsCaller) {
  // The order of sending and closing is a race between threads, which a single round could win by
  // chance, so the exchange is repeated with a new server each time.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    test_support::AsyncMethods methods;  // outlives the server, whose threads call into it
    JsonRPCServer server("127.0.0.1", 0);
    ASSERT_TRUE(methods.bind(server));
    ASSERT_TRUE(server.start_listening());
    RawClient client("127.0.0.1", static_cast<std::uint16_t>(server.local_port()));
    ASSERT_TRUE(client.send(post_request(call_text("never", "[]", 7))));
    // The completion can only be given once the server has taken the call in. Completing earlier
    // would find no waiting call and the answer would never come.
    ASSERT_TRUE(eventually([&] { return methods.late_calls() == 1; }));
    methods.complete_the_late_calls(json("bye"));
    // Called right after the completion, with no wait between them, since a pause would let the
    // answer leave by itself and prove nothing about the stop.
    server.stop_listening();
    const std::string received = client.receive_until_closed();
    EXPECT_NE(received.find(R"({"id":7,"jsonrpc":"2.0","result":"bye"})"), std::string::npos) << received;
  }
}

// A server with small limits, so that each is easy to pass.
class LimitedServer : public testing::Test {
 protected:
  void SetUp() override {
    // The sizes are chosen so that a case can pass one limit while keeping the others. A 2000-byte
    // field breaks the header limit of 1024 but not the message limit of 4096, and a short request
    // for 5000 bytes breaks only the answer limit of 2048.
    limits.max_message_bytes = 4096;
    limits.max_header_bytes = 1024;
    limits.max_batch = 10;
    limits.max_answer_bytes = 2048;
    limits.idle_timeout = std::chrono::milliseconds(300);
    limits.read_timeout = std::chrono::milliseconds(300);
    limits.write_timeout = std::chrono::milliseconds(300);
    limits.call_timeout = std::chrono::milliseconds(300);
    // Set before the start, so the limits are in force for the first connection.
    server.set_limits(limits);
    ASSERT_TRUE(server.bind_method("echo", [](const json& p) { return p; }, {}));
    // The caller picks the size of the answer: [2000] gives 2000 letters, which with the frame
    // around them stay just under the 2048 bytes allowed for an answer.
    ASSERT_TRUE(
        server.bind_method("big", [](const json& p) { return std::string(p.at(0).get<std::size_t>(), 'x'); }, {}));
    // Returns the new count, so a test can see the order in which calls ran, and the counter
    // itself shows whether a refused request ran anything.
    ASSERT_TRUE(server.bind_method("count", [this](const json&) { return ++calls; }, {}));
    // Completes before the handler returns, on the same thread. Asynchronous methods must cope
    // with that as well as with a completion that comes later from elsewhere.
    ASSERT_TRUE(server.bind_async_method(
        "async_big",
        [](const json& p, MethodCompletion done) { done(std::string(p.at(0).get<std::size_t>(), 'x'), nullptr); }, {}));
    ASSERT_TRUE(server.start_listening());
    port = static_cast<std::uint16_t>(server.local_port());
  }

  // A call answered rightly; the client's 10 s leave room for a server that a sanitizer build on a
  // busy machine slows down while it drops a misbehaving peer (its failure line says which).
  bool still_serves() {
    json out;
    return JsonRPCClient::call_method("127.0.0.1", port, "echo", 1, out, 10) && out == json::array({1});
  }

  ServerLimits limits;
  JsonRPCServer server{"127.0.0.1", 0};
  std::uint16_t port = 0;
  // Atomic because handlers of different connections may run on different threads while the test
  // reads the value.
  std::atomic<int> calls{0};
};

TEST_F(LimitedServer, EveryLimitGetsItsAnswerAndTheServerGoesOn) {
  EXPECT_EQ(server.limits().max_batch, 10u);
  std::string batch = "[";
  // Eleven members, one more than max_batch allows. The comma goes in front of every member but
  // the first, since i is 0 only there.
  for (int i = 0; i < 11; ++i) batch += (i ? "," : "") + call_text("count", "[]", i);
  batch += "]";
  struct Case {
    const char* name;
    std::string request;
    std::string status;
    int code;  // the JSON-RPC error code of the answer; 0: a result; 1: no JSON body
  };
  // The request object is itself one level, so 63 brackets make 64 levels and pass, while 64
  // brackets make 65 and are refused as a parse error. The case with 2000 opening and 2000 closing
  // brackets adds 50 bytes of frame to 4000, and 4050 is still under the message limit, so it is
  // the depth that is refused.
  const Case cases[] = {
      {"nesting at the limit", post_request(call_text("echo", std::string(63, '[') + std::string(63, ']'))),
       "HTTP/1.1 200 OK", 0},
      {"nesting beyond the limit", post_request(call_text("echo", std::string(64, '[') + std::string(64, ']'))),
       "HTTP/1.1 200 OK", -32700},
      {"nesting far beyond the limit", post_request(call_text("echo", std::string(2000, '[') + std::string(2000, ']'))),
       "HTTP/1.1 200 OK", -32700},
      {"batch over the limit runs nothing", post_request(batch), "HTTP/1.1 200 OK", -32600},
      {"answer over the limit", post_request(call_text("big", "[5000]")), "HTTP/1.1 200 OK", -32603},
      {"body over the limit", post_request(call_text("echo", "[\"" + std::string(5000, 'x') + "\"]")),
       "HTTP/1.1 413 Payload Too Large", 1},
      {"header over the limit",
       "POST / HTTP/1.1\r\nHost: h\r\nX-Long: " + std::string(2000, 'x') +
           "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n[]",
       "HTTP/1.1 431 Request Header Fields Too Large", 1},
      {"malformed request line", "NOT HTTP\r\n\r\n", "HTTP/1.1 400 Bad Request", 1},
      {"text/plain, as a page may send cross-origin", post_request(call_text("count"), "127.0.0.1", "text/plain"),
       "HTTP/1.1 415 Unsupported Media Type", 1},
      {"form data", post_request(call_text("count"), "127.0.0.1", "application/x-www-form-urlencoded"),
       "HTTP/1.1 415 Unsupported Media Type", 1},
      {"JSON with a charset", post_request(call_text("echo"), "127.0.0.1", "application/json; charset=utf-8"),
       "HTTP/1.1 200 OK", 0},
      {"preflight",
       "OPTIONS / HTTP/1.1\r\nHost: h\r\nOrigin: http://elsewhere.example\r\n"
       "Access-Control-Request-Method: POST\r\n\r\n",
       "HTTP/1.1 404 Not Found", 1},
      {"a transfer coding the server cannot undo",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
       "2\r\n[]\r\n0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented", 1},
      {"chunked alone is read",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
       "Transfer-Encoding: chunked\r\n\r\n" +
           [] {
             // A chunk starts with its length in hexadecimal. This body has 53 bytes, so the size
             // line reads 35; the chunk of size 0 after it ends the message.
             const std::string body = call_text("echo", "[3]");
             char size[16];
             std::snprintf(size, sizeof size, "%zx", body.size());
             return std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
           }(),
       "HTTP/1.1 200 OK", 0},
      {"two Host fields",
       "POST / HTTP/1.1\r\nHost: h\r\nHost: other\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n[]",
       "HTTP/1.1 400 Bad Request", 1},
      {"absolute-form target",
       [] {
         // The body is built first because Content-Length has to match its size. HTTP/1.1 lets a
         // client send the full address as the request target, and the server has to take the path
         // from it.
         const std::string body = call_text("echo", "[4]");
         return "POST http://127.0.0.1:9/ HTTP/1.1\r\nHost: 127.0.0.1:9\r\nContent-Type: application/json\r\n"
                "Content-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body;
       }(),
       "HTTP/1.1 200 OK", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Asking for a close lets receive_until_closed return as soon as the answer is complete,
    // instead of waiting for the idle time-out after each successful call.
    const std::string response = one_exchange(port, closing(c.request));
    EXPECT_EQ(status_line(response), c.status) << response.substr(0, 300);
    // Checked for every response, the preflight's included. Without such a field a browser does
    // not let a page of another origin read the answer, nor send JSON after the preflight.
    EXPECT_EQ(response.find("Access-Control-Allow"), std::string::npos);
    if (c.code == 1) continue;
    const json answer = json::parse(body_of(response));
    if (c.code == 0)
      EXPECT_TRUE(answer.contains("result")) << answer;
    else
      EXPECT_EQ(answer.at("error").at("code"), c.code) << answer;
    EXPECT_TRUE(still_serves());
  }
  // "count" is named by the oversized batch and by the two requests with a wrong content type, so
  // a zero here shows that all three were turned away before any method ran.
  EXPECT_EQ(calls.load(), 0) << "a refused request ran a method";
  // Cases without a JSON body leave the loop before its own check, so this one covers the server
  // after the refusals at HTTP level.
  EXPECT_TRUE(still_serves());
}

TEST_F(LimitedServer, SilentSlowAndNonReadingPeersAreDropped) {
  {
    // Connects and sends nothing, so only the idle time-out of 300 ms can end this connection.
    RawClient silent("127.0.0.1", port);
    (void)silent.receive_until_closed();
    EXPECT_TRUE(silent.closed()) << "an idle connection stays open";
  }
  {
    // A request that never finishes, a header line every 50 ms.
    RawClient slow("127.0.0.1", port);
    // The blank line that ends a header is never sent. Since a new line comes about every 50 ms, a
    // time-out restarted by each arriving byte would not fire; the 300 ms have to count for the
    // request as a whole, which ends it after about six lines.
    ASSERT_TRUE(slow.send("POST / HTTP/1.1\r\nHost: h\r\n"));
    for (int i = 0; i < 100 && !slow.closed(); ++i) {
      // A failed send also means that the server has closed the connection, so the loop ends and
      // the check below decides.
      if (!slow.send("X-Drip: " + std::to_string(i) + "\r\n")) break;
      (void)slow.receive(1, std::chrono::milliseconds(50));
    }
    (void)slow.receive_until_closed();
    EXPECT_TRUE(slow.closed()) << "a dripping request is read for ever";
  }
  EXPECT_TRUE(still_serves());
}

// Pipelined calls whose answers are never read: the write time-out ends the connection and the
// unanswered call is counted, whether the answers far exceed the socket buffers or would all fit
// in the kernel's send buffer (which grows to megabytes), where no write of the server would ever
// block unless it bounds what waits there unsent. The calls go on being sent as the server takes
// them in, so that its writes stall however large the kernel lets the buffers grow.
TEST_F(LimitedServer, PipelinedCallsOfAPeerThatNeverReadsEndAtTheWriteTimeout) {
  struct Case {
    const char* name;
    int calls;                  // of "big" with [2000]: some 2.1 kB of answer each
    bool small_receive_window;  // the peer's, so that the answers stall soon
  };
  const Case cases[] = {
      {"5000 calls, some 10 MB of answers, into a small receive window", 5000, true},
      {"500 calls, some 1 MB of answers, that the kernel's send buffer would take", 500, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter belongs to the server and runs on over both cases, so each case compares with
    // the value at its own start and not with zero.
    const std::uint64_t before = server.unanswered_requests();
    RawClient deaf("127.0.0.1", port);
    ASSERT_TRUE(deaf.connected());
    // Must come before any answer arrives, so that the small window is what the server's first
    // writes meet.
    if (c.small_receive_window) deaf.shrink_receive_buffer();
    std::string requests;
    for (int i = 0; i < c.calls; ++i) requests += post_request(call_text("big", "[2000]", i));
    std::size_t sent = 0;
    EXPECT_TRUE(eventually([&] {
      // Sends on from the current offset and adds what was taken. The client must not block here:
      // once the server's writes stall it may stop reading, and a blocking send would then hang
      // before the counter is looked at.
      sent += deaf.send_what_fits(requests, sent);
      return server.unanswered_requests() > before;
    })) << "timed out: the unread answers' connection was not ended and counted within 30 s ("
        << sent << " of " << requests.size() << " bytes of calls sent)";
    EXPECT_TRUE(still_serves());
  }
}

TEST_F(LimitedServer, PipelinedAndHalfClosedRequestsAreAllAnsweredInOrder) {
  RawClient client("127.0.0.1", port);
  // All three requests leave in one send, so the server finds the second and third already waiting
  // behind the first.
  ASSERT_TRUE(client.send(post_request(call_text("count", "[]", 1)) + post_request(call_text("count", "[]", 2)) +
                          post_request(call_text("count", "[]", 3))));
  // Ends only the client's sending side. The server sees the end of input but must still answer
  // the calls it has received before it closes.
  client.half_close();
  const std::string received = client.receive_until_closed();
  EXPECT_TRUE(client.closed());
  std::vector<json> answers;
  // Cuts the stream into bodies: each begins after a blank line and ends where the next "HTTP/1.1"
  // starts, or at the end of the text for the last. This works because the answers of "count"
  // contain neither mark.
  for (std::size_t at = 0; (at = received.find("\r\n\r\n", at)) != std::string::npos;) {
    at += 4;
    const std::size_t end = received.find("HTTP/1.1", at);
    answers.push_back(json::parse(received.substr(at, end == std::string::npos ? std::string::npos : end - at)));
  }
  ASSERT_EQ(answers.size(), 3u) << received;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(answers[i].at("id"), i + 1);
    // Each call returns the running count, so the results match the ids only if the calls ran one
    // after another in the order they were sent.
    EXPECT_EQ(answers[i].at("result"), i + 1) << "run in the order sent";
  }
  EXPECT_EQ(server.unanswered_requests(), 0u);
}

// A client that asks before sending its body is told to go on only when its header passes the
// checks; otherwise it gets the refusal at once, without "100 Continue", and the connection closes.
TEST_F(LimitedServer, AClientThatAsksBeforeSendingItsBodyIsToldToGoOnOnlyWhenItMay) {
  const std::string body = call_text("echo", "[7]");
  struct Case {
    const char* name;
    std::string head;    // request line and the fields before Expect
    std::string status;  // of the final answer
  };
  const Case cases[] = {
      {"a call", "POST / HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n", "HTTP/1.1 200 OK"},
      {"another path", "POST /other HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n",
       "HTTP/1.1 404 Not Found"},
      {"another content type", "POST / HTTP/1.1\r\nHost: h\r\nContent-Type: text/plain\r\n",
       "HTTP/1.1 415 Unsupported Media Type"},
  };
  const std::string go_on = "HTTP/1.1 100 Continue\r\n\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client("127.0.0.1", port);
    // Only the header goes out, with the length of a body that has not been sent. The server has
    // to decide from the header alone.
    ASSERT_TRUE(
        client.send(c.head + "Expect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
    const bool allowed = c.status == "HTTP/1.1 200 OK";
    if (!allowed) {
      // The refusal has to be complete without the body ever being sent. Its first line must be
      // the final status, so an interim 100 in front of it would fail the comparison.
      const std::string answer = client.receive_until_closed();
      EXPECT_EQ(status_line(answer), c.status) << answer;
      EXPECT_TRUE(client.closed()) << "the unread body would be taken for the next request";
      continue;
    }
    // The interim answer must arrive alone, while the server still waits for the body. Only then
    // is the body sent, and the final answer follows on the same connection.
    EXPECT_EQ(client.receive(go_on.size()), go_on);
    ASSERT_TRUE(client.send(body));
    const std::string answer = client.receive(1);
    EXPECT_EQ(status_line(answer), c.status);
    EXPECT_NE(answer.find(R"("result":[7])"), std::string::npos) << answer;
  }
}

// A batch answer of exactly max_answer_bytes (2048 here) is answered whole; one that would pass
// it answers the members that fit, and refuses the member that passes it (it ran) and the rest
// (not run), each with its own id. The same for synchronous and asynchronous methods.
TEST_F(LimitedServer, BatchAnswersAtAndAcrossTheAnswerLimit) {
  // {"id":N,"jsonrpc":"2.0","result":"x..."}: 35 bytes, the id's digits and the text.
  const auto member_bytes = [](int id, std::size_t text) { return 35 + std::to_string(id).size() + text; };
  // Checks the formula against a written-out member before anything is built on it: 35 bytes of
  // frame, one digit and 1000 letters make 1036.
  ASSERT_EQ(member_bytes(1, 1000),
            std::string(R"({"id":1,"jsonrpc":"2.0","result":")" + std::string(1000, 'x') + R"("})").size());
  // Two members, brackets and a comma: 1 + 1036 + 1 + 1009 + 1 = 2048 bytes.
  const std::size_t fits = limits.max_answer_bytes - 3 - member_bytes(1, 1000) - member_bytes(2, 0);
  for (const char* big : {"big", "async_big"}) {
    struct Case {
      const char* name;
      std::string batch;
      std::vector<int> results;  // ids answered with their result, in order
      std::vector<int> refused;  // ids answered with -32603, in order
    };
    const auto member = [&](int id, std::size_t text) { return call_text(big, "[" + std::to_string(text) + "]", id); };
    // The second case adds one letter and so would reach 2049 bytes. In the third, the second
    // member alone needs 1536 bytes on top of 1036; the short "count" behind it would be small
    // enough, but after the cut it must not run.
    const Case cases[] = {
        {"exactly the limit", "[" + member(1, 1000) + "," + member(2, fits) + "]", {1, 2}, {}},
        {"one byte over", "[" + member(1, 1000) + "," + member(2, fits + 1) + "]", {1}, {2}},
        {"cut in the middle",
         "[" + member(1, 1000) + "," + member(2, 1500) + "," + call_text("count", "[]", 3) + "]",
         {1},
         {2, 3}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(big) + ": " + c.name);
      const std::string response = one_exchange(port, closing(post_request(c.batch)));
      ASSERT_EQ(status_line(response), "HTTP/1.1 200 OK") << response.substr(0, 300);
      const std::string body = body_of(response);
      // The refusals are part of the body too, so they also have to fit within the limit and not
      // be added on top of it.
      EXPECT_LE(body.size(), limits.max_answer_bytes);
      const json answer = json::parse(body);
      ASSERT_TRUE(answer.is_array()) << body.substr(0, 300);
      std::vector<int> results;
      std::vector<int> refused;
      for (const json& m : answer) {
        // Sorting the ids into two lists in the order of arrival checks both which members were
        // refused and that the answers kept the order of the batch.
        if (m.contains("result")) results.push_back(m.at("id").get<int>());
        if (m.contains("error")) {
          EXPECT_EQ(m.at("error").at("code"), -32603) << m;
          refused.push_back(m.at("id").get<int>());
        }
      }
      EXPECT_EQ(results, c.results) << body.substr(0, 300);
      EXPECT_EQ(refused, c.refused) << body.substr(0, 300);
      // Only the case cut in the middle has two refusals. The caller must be able to tell them
      // apart: repeating a call that already ran may have a second effect, while one that was not
      // run can simply be sent again.
      if (c.refused.size() == 2) {
        EXPECT_NE(answer[1].dump().find("the call ran"), std::string::npos) << answer[1];
        EXPECT_NE(answer[2].dump().find("not run"), std::string::npos) << answer[2];
      }
    }
  }
  EXPECT_EQ(calls.load(), 0) << "a member after the cut ran";
}

TEST_F(LimitedServer, ConnectionsBeyondTheCapAreRefusedWith503) {
  JsonRPCServer capped("127.0.0.1", 0);
  // Starts from the default limits and not from the fixture's, so that the short time-outs of 300
  // ms do not drop the three waiting connections before the fourth one comes.
  ServerLimits few;
  few.max_connections = 3;
  capped.set_limits(few);
  ASSERT_TRUE(capped.bind_method("echo", [](const json& p) { return p; }, {}));
  ASSERT_TRUE(capped.start_listening());
  const auto capped_port = static_cast<std::uint16_t>(capped.local_port());
  // Held by pointer so that this one connection can be closed early with reset() while the other
  // two stay open.
  auto first = std::make_unique<RawClient>("127.0.0.1", capped_port);
  RawClient second("127.0.0.1", capped_port);
  RawClient third("127.0.0.1", capped_port);
  // Each of the three is served (so the server has taken it in) before the fourth comes.
  for (RawClient* c : {first.get(), &second, &third}) {
    ASSERT_TRUE(c->send(post_request(call_text("echo"))));
    EXPECT_EQ(c->receive(12).substr(0, 12), "HTTP/1.1 200");
  }
  RawClient fourth("127.0.0.1", capped_port);
  // The fourth client sends nothing at all, so the 503 has to come from the connection itself and
  // not in answer to a request.
  EXPECT_EQ(status_line(fourth.receive_until_closed()), "HTTP/1.1 503 Service Unavailable");
  EXPECT_TRUE(fourth.closed());
  first.reset();
  json out;
  // The server needs a moment to notice that the first client has gone, so early attempts may
  // still be refused. The capture keeps the lines printed by those failed calls out of the test's
  // output.
  EXPECT_TRUE(eventually([&] {
    test_support::StreamCapture quiet;
    return JsonRPCClient::call_method("127.0.0.1", capped_port, "echo", 1, out, 2);
  }));
}

TEST(JsonRPCServerAllowedHosts, OnlyListedHostsAreServed) {
  JsonRPCServer server("127.0.0.1", 0);
  server.set_allowed_hosts({"localhost", "127.0.0.1:1234", "[::1]"});
  ASSERT_TRUE(server.bind_method("echo", [](const json& p) { return p; }, {}));
  ASSERT_TRUE(server.start_listening());
  const auto port = static_cast<std::uint16_t>(server.local_port());
  struct Case {
    std::string host;
    std::string status;
  };
  const Case cases[] = {
      {"localhost", "HTTP/1.1 200 OK"},
      {"localhost:8080", "HTTP/1.1 200 OK"},
      {"LocalHost", "HTTP/1.1 200 OK"},
      {"127.0.0.1:1234", "HTTP/1.1 200 OK"},
      {"[::1]:9", "HTTP/1.1 200 OK"},
      {"127.0.0.1:4321", "HTTP/1.1 403 Forbidden"},
      {"127.0.0.1", "HTTP/1.1 403 Forbidden"},
      {"attacker.example", "HTTP/1.1 403 Forbidden"},
      {"localhost.attacker.example", "HTTP/1.1 403 Forbidden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(status_line(one_exchange(port, closing(post_request(call_text("echo"), c.host)))), c.status);
  }
  // HTTP/1.0 permits a request without Host, so a server with a host list has to refuse its
  // absence too. No close field is added because HTTP/1.0 connections end after the answer by
  // default.
  EXPECT_EQ(status_line(
                one_exchange(port, "POST / HTTP/1.0\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n[]")),
            "HTTP/1.0 403 Forbidden")
      << "no Host at all";
}

TEST(JsonRPCServerStop, EndsOnlyItsOwnConnections) {
  JsonRPCServer v4("127.0.0.1", 0);
  ASSERT_TRUE(v4.bind_method("who", [](const json&) { return "v4"; }, {}));
  ASSERT_TRUE(v4.start_listening());
  const auto port = static_cast<std::uint16_t>(v4.local_port());
  // Takes the same port number on the IPv6 loopback address. A stop that picked the connections to
  // end by port number alone would also hit those of this server.
  JsonRPCServer v6("::1", port);
  ASSERT_TRUE(v6.bind_method("who", [](const json&) { return "v6"; }, {}));
  if (!v6.start_listening()) GTEST_SKIP() << "no IPv6 loopback here";

  RawClient kept("::1", port);
  ASSERT_TRUE(kept.connected());
  ASSERT_TRUE(kept.send(post_request(call_text("who"), "[::1]")));
  EXPECT_NE(kept.receive(1).find(R"("result":"v6")"), std::string::npos);
  RawClient other("127.0.0.1", port);
  // The exchange makes sure that the first server has taken this connection in before it is
  // stopped.
  ASSERT_TRUE(other.send(post_request(call_text("who"))));
  EXPECT_NE(other.receive(1).find(R"("result":"v4")"), std::string::npos);

  v4.stop_listening();
  (void)other.receive_until_closed();
  EXPECT_TRUE(other.closed()) << "the stopped server's own connection stays open";
  // Sent on the connection opened before the other server stopped, so an answer shows that it was
  // left untouched and not merely that a new one can be made.
  ASSERT_TRUE(kept.send(post_request(call_text("who", "[]", 2), "[::1]")));
  const std::string second = kept.receive(1);
  EXPECT_NE(second.find(R"("result":"v6")"), std::string::npos) << second;
  EXPECT_FALSE(kept.closed());
}

TEST(JsonRPCServerStop, ALongBatchStopsBetweenItsCalls) {
  JsonRPCServer server("127.0.0.1", 0);
  std::atomic<int> ran{0};
  // One hundred members of 20 ms each would take 2 s, which leaves ample room for the stop to fall
  // in the middle.
  ASSERT_TRUE(server.bind_method("slow",
                                 [&](const json&) {
                                   ++ran;
                                   std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                   return 0;
                                 },
                                 {}));
  ASSERT_TRUE(server.start_listening());
  std::string batch = "[";
  for (int i = 0; i < 100; ++i) batch += (i ? "," : "") + call_text("slow", "[]", i);
  batch += "]";
  RawClient client("127.0.0.1", static_cast<std::uint16_t>(server.local_port()));
  ASSERT_TRUE(client.send(post_request(batch)));
  // The stop must meet a batch that has begun. Without this wait it could come before the first
  // member, and the test would show nothing about stopping between calls.
  ASSERT_TRUE(eventually([&] { return ran.load() > 0; }));
  server.stop_listening();
  // Taken once the stop has returned. The last check compares with it again after the connection
  // has closed, so a member that was still running or started later would be noticed.
  const int after_stop = ran.load();
  EXPECT_LT(after_stop, 100) << "the stop waited for the whole batch";
  // The batch is one HTTP request, so it counts once, however many of its members were left over.
  EXPECT_EQ(server.unanswered_requests(), 1u) << "the cut batch is counted";
  (void)client.receive_until_closed();
  EXPECT_TRUE(client.closed());
  EXPECT_EQ(ran.load(), after_stop) << "the batch went on after the stop";
}

TEST(JsonRPCServerAsync, CompletionsFromAnotherThreadLateAndNever) {
  JsonRPCServer server("127.0.0.1", 0);
  ServerLimits limits;
  // The call time-out bounds the completions from other threads too: a thread started there by a
  // sanitizer build on a busy machine can take longer than a few hundred milliseconds to run.
  limits.call_timeout = std::chrono::milliseconds(2000);
  server.set_limits(limits);
  // The handlers run on the server's threads while the test reads the same lists, so every access
  // to held, and each addition to workers, takes this lock.
  std::mutex mutex;
  std::vector<MethodCompletion> held;
  std::vector<std::thread> workers;
  ASSERT_TRUE(server.bind_async_method("worker",
                                       [&](const json& request, MethodCompletion done) {
                                         std::lock_guard<std::mutex> lock(mutex);
                                         // The request is copied because the reference ends with
                                         // the handler, and the completion is moved so that the
                                         // thread owns it. The handler returns at once and the
                                         // answer comes from the new thread.
                                         workers.emplace_back([request, done = std::move(done)] {
                                           done(json{{"done", request}}, nullptr);
                                         });
                                       },
                                       {ArgPair{"x", std::nullopt}}));
  ASSERT_TRUE(server.bind_async_method("held",
                                       [&](const json&, MethodCompletion done) {
                                         std::lock_guard<std::mutex> lock(mutex);
                                         held.push_back(std::move(done));
                                       },
                                       {}));
  // A completion carries either a result or an exception. The exception is reported just like one
  // thrown by a synchronous handler, as -32603 with its text.
  ASSERT_TRUE(server.bind_async_method("fails",
                                       [](const json&, MethodCompletion done) {
                                         done(nullptr, std::make_exception_ptr(std::runtime_error("arm not ready")));
                                       },
                                       {}));
  // Asynchronous methods share the rules for names with the synchronous ones: a name already bound
  // and the reserved "rpc." prefix are refused.
  EXPECT_FALSE(server.bind_async_method("held", [](const json&, MethodCompletion) {}, {}));
  EXPECT_FALSE(server.bind_async_method("rpc.x", [](const json&, MethodCompletion) {}, {}));
  ASSERT_TRUE(server.start_listening());
  const auto port = server.local_port();

  json out;
  ASSERT_TRUE(JsonRPCClient::call_method("127.0.0.1", port, "worker", 5, out, 10));
  // The argument 5 is sent as the list [5], so the expected value is {"done":[5]}.
  EXPECT_EQ(out, json({{"done", {5}}}));
  {
    test_support::StreamCapture capture;
    EXPECT_FALSE(JsonRPCClient::call_method("127.0.0.1", port, "fails", 0, out, 10));
    EXPECT_EQ(capture.text(), "-32603: internal server error: arm not ready\n");
  }
  {
    test_support::StreamCapture capture;
    // The client waits up to 10 s and the server's call time-out is 2 s, so the message comes from
    // the server and not from the client giving up.
    EXPECT_FALSE(JsonRPCClient::call_method("127.0.0.1", port, "held", 0, out, 10));
    EXPECT_EQ(capture.text(), "-32603: internal server error: call timed out\n");
  }
  // The late completion is dropped; the server goes on.
  {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(held.size(), 1u);
    held.front()(json("late"), nullptr);
  }
  ASSERT_TRUE(JsonRPCClient::call_method("127.0.0.1", port, "worker", 6, out, 10));
  EXPECT_EQ(out, json({{"done", {6}}}));
  // A completion that outlives the server finds nothing to answer.
  {
    test_support::StreamCapture capture;
    EXPECT_FALSE(JsonRPCClient::call_method("127.0.0.1", port, "held", 0, out, 10));
  }
  server.stop_listening();
  {
    std::lock_guard<std::mutex> lock(mutex);
    held.back()(json("after the stop"), nullptr);
    held.clear();
  }
  // Every thread has to be joined before the vector goes, since destroying a joinable std::thread
  // ends the program. No lock is taken because the server has stopped and no handler adds workers
  // any more.
  for (std::thread& worker : workers) worker.join();
}

TEST(JsonRPCServerLoad, BusyAndSilentConnectionsLeaveRoomForANewCall) {
  JsonRPCServer server("127.0.0.1", 0);
  ServerLimits limits;
  // Leaves room for all who connect: 20 busy clients, 1000 silent ones and the newcomer make 1021,
  // so a refusal cannot come from the connection cap.
  limits.max_connections = 1100;
  server.set_limits(limits);
  ASSERT_TRUE(server.bind_method("echo", [](const json& p) { return p; }, {}));
  ASSERT_TRUE(server.start_listening());
  const auto port = static_cast<std::uint16_t>(server.local_port());

  std::atomic<bool> stop{false};
  std::atomic<int> busy_calls{0};
  std::vector<std::thread> busy;
  for (int i = 0; i < 20; ++i) {
    busy.emplace_back([&] {
      JsonRPCClient client("127.0.0.1", port, 5.0);
      // Each client sends its next call as soon as the last one has succeeded, so these
      // connections nearly always have work ready for the server.
      while (!stop.load())
        if (client.send("echo", 1)) ++busy_calls;
    });
  }
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 1000; ++i) {
    silent.push_back(std::make_unique<RawClient>("127.0.0.1", port));
    ASSERT_TRUE(silent.back()->connected());
  }
  ASSERT_TRUE(eventually([&] { return busy_calls.load() > 100; }));
  // A newcomer is answered while the others go on. A server that waited on the silent ones would
  // free a slot only at their 30 s idle deadline, and one that served the busy ones first would
  // never answer it; 10 s is a third of the first and ample for a sanitizer build on a busy machine.
  const auto started = std::chrono::steady_clock::now();
  RawClient newcomer("127.0.0.1", port);
  ASSERT_TRUE(newcomer.connected()) << "refused: the newcomer could not connect";
  // The request asks for a close, so the read below ends with the answer and the measured time is
  // that of the answer, not of the 10 s limit.
  ASSERT_TRUE(newcomer.send(closing(post_request(call_text("echo", R"(["newcomer"])")))));
  const std::string answer = newcomer.receive_until_closed(std::chrono::seconds(10));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_FALSE(answer.empty()) << "timed out: no answer to the newcomer within 10 s";
  EXPECT_NE(answer.find(R"("result":["newcomer"])"), std::string::npos)
      << "wrong answer to the newcomer after " << took << " s: " << answer;
  stop = true;
  for (std::thread& t : busy) t.join();
}

// A connection whose peer has gone frees its slot at once, whatever still holds the completion of
// its call: with two slots, peers that leave during a call, or after it timed out, leave room.
TEST(JsonRPCServerAsync, APeerThatLeftHoldsNoSlot) {
  struct Case {
    const char* name;
    std::chrono::milliseconds call_timeout;
  };
  // With 30 s the calls are still running when the peers leave. With 100 ms they time out while
  // the peers are connected, so the slot has to be freed after an answer that the completion did
  // not give.
  for (const Case& c : {Case{"left while the call runs", std::chrono::seconds(30)},
                        Case{"left after the call timed out", std::chrono::milliseconds(100)}}) {
    SCOPED_TRACE(c.name);
    JsonRPCServer server("127.0.0.1", 0);
    ServerLimits limits;
    limits.max_connections = 2;
    limits.call_timeout = c.call_timeout;
    server.set_limits(limits);
    std::mutex mutex;
    std::vector<MethodCompletion> held;
    ASSERT_TRUE(server.bind_async_method("held",
                                         [&](const json&, MethodCompletion done) {
                                           std::lock_guard<std::mutex> lock(mutex);
                                           held.push_back(std::move(done));
                                         },
                                         {}));
    ASSERT_TRUE(server.bind_method("echo", [](const json& p) { return p; }, {}));
    ASSERT_TRUE(server.start_listening());
    const auto port = static_cast<std::uint16_t>(server.local_port());
    {
      RawClient a("127.0.0.1", port);
      RawClient b("127.0.0.1", port);
      ASSERT_TRUE(a.send(post_request(call_text("held"))));
      ASSERT_TRUE(b.send(post_request(call_text("held"))));
      // Two held completions show that both calls have started and both slots are taken; leaving
      // earlier could end a connection before its handler was ever reached.
      ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return held.size() == 2;
      }));
      // Only the case with the short time-out gets an answer. Both errors are read before the
      // peers leave, which puts their leaving after the time-out.
      if (c.call_timeout < std::chrono::seconds(1)) {
        EXPECT_NE(a.receive(1).find("call timed out"), std::string::npos);
        EXPECT_NE(b.receive(1).find("call timed out"), std::string::npos);
      }
    }
    // Both completions held, both peers gone: a newcomer is served, not refused with 503.
    json out;
    EXPECT_TRUE(eventually([&] {
      test_support::StreamCapture quiet;
      return JsonRPCClient::call_method("127.0.0.1", port, "echo", 1, out, 2);
    })) << "the slots are still held";
    server.stop_listening();
    std::lock_guard<std::mutex> lock(mutex);
    // The completions stayed alive throughout, and giving them after the stop must have no effect.
    // The lock is free to take here because no handler is running any more.
    for (MethodCompletion& done : held) done(json("late"), nullptr);
  }
}

// The answers of all connections share one budget: peers that do not read their big answers fill
// it, a further call is then not run and gets -32603 "server busy" with its own id, and once they
// are gone the server answers again.
TEST(JsonRPCServerLoad, AnswersOfManyConnectionsShareOneBudget) {
  JsonRPCServer server("127.0.0.1", 0);
  ServerLimits limits;
  // The limit for one answer equals the shared budget, so a single 8 MiB answer is within its own
  // limit and only the sum over the connections can cause a refusal.
  limits.max_answer_bytes = std::size_t{16} << 20;
  limits.max_buffered_answer_bytes = std::size_t{16} << 20;
  limits.max_connections = 64;
  server.set_limits(limits);
  std::atomic<int> counted{0};
  // Larger than the socket buffers the kernel takes from a peer that does not read (4 MiB at most).
  ASSERT_TRUE(server.bind_method("big", [](const json&) { return std::string(std::size_t{8} << 20, 'x'); }, {}));
  ASSERT_TRUE(server.bind_method("count", [&](const json&) { return ++counted; }, {}));
  ASSERT_TRUE(server.start_listening());
  const auto port = static_cast<std::uint16_t>(server.local_port());

  // Each deaf peer asks for an 8 MiB answer and never reads it; the kernel takes part of each.
  std::vector<std::unique_ptr<RawClient>> deaf;
  bool busy = false;
  std::string refusal;
  for (int i = 0; i < 16 && !busy; ++i) {
    deaf.push_back(std::make_unique<RawClient>("127.0.0.1", port));
    // A small receive buffer makes the kernel take less of the answer, so more of it stays in the
    // server and counts against the budget.
    deaf.back()->shrink_receive_buffer();
    ASSERT_TRUE(deaf.back()->send(post_request(call_text("big"))));
    if (i < 3) continue;  // four such answers fill 16 MiB whatever the kernel buffers
    // Probes with a small call on a fresh connection. After four deaf peers, at least 4 MiB of
    // each 8 MiB answer is still in the server, 16 MiB in all; more peers are added if the server
    // has not yet got that far.
    refusal = body_of(one_exchange(port, closing(post_request(call_text("count", "[]", 77)))));
    busy = refusal.find("server busy") != std::string::npos;
  }
  ASSERT_TRUE(busy) << "16 unread answers of 8 MiB never filled a budget of 16 MiB";
  const json answer = json::parse(refusal);
  EXPECT_EQ(answer.at("id"), 77);
  EXPECT_EQ(answer.at("error").at("code"), -32603);
  // Probes sent before the budget was full may have run, so the count is noted here and only has
  // to grow afterwards.
  const int counted_before = counted.load();
  // Closes all the deaf connections at once; the server has to drop their unsent answers and give
  // the bytes back to the budget.
  deaf.clear();
  json out;
  EXPECT_TRUE(eventually([&] {
    test_support::StreamCapture quiet;
    return JsonRPCClient::call_method("127.0.0.1", port, "count", 0, out, 2);
  })) << "timed out: the budget was not given back within 30 s of the deaf peers leaving";
  EXPECT_GT(counted.load(), counted_before);
}

// A long batch yields between its members: behind connections whose batches each take seconds,
// a call on a fresh connection is answered in a fraction of that.
TEST(JsonRPCServerLoad, ACallIsNotQueuedBehindWholeBatches) {
  JsonRPCServer server("127.0.0.1", 0);
  std::atomic<bool> stop{false};
  std::atomic<int> ran{0};
  // 20 ms of wall-clock time per member, however slow the machine: a batch of 100 takes 2 s.
  ASSERT_TRUE(server.bind_method("work",
                                 [&](const json&) {
                                   ++ran;
                                   const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
                                   // Spins instead of sleeping, so the handler keeps its thread
                                   // busy for the whole time. The stop flag ends the spin early,
                                   // so the end of the test need not wait for members in progress.
                                   while (!stop.load() && std::chrono::steady_clock::now() < until) {
                                   }
                                   return 0;
                                 },
                                 {}));
  ASSERT_TRUE(server.bind_method("echo", [](const json& p) { return p; }, {}));
  ASSERT_TRUE(server.start_listening());
  const auto port = static_cast<std::uint16_t>(server.local_port());
  std::string batch = "[";
  for (int i = 0; i < 100; ++i) batch += (i ? "," : "") + call_text("work", "[]", i);
  batch += "]";
  std::vector<std::unique_ptr<RawClient>> heavy;
  for (int i = 0; i < 8; ++i) {
    heavy.push_back(std::make_unique<RawClient>("127.0.0.1", port));
    ASSERT_TRUE(heavy.back()->send(post_request(batch)));
  }
  // Sixteen members started show that work on the batches is well under way before the newcomer
  // connects.
  ASSERT_TRUE(eventually([&] { return ran.load() >= 16; }));
  // Without a step per member the newcomer would wait for whole batches: 2 s each.
  json out;
  // The limit of 1 s is half of one batch's 2 s, so waiting for even one whole batch from its
  // start would fail the call.
  EXPECT_TRUE(JsonRPCClient::call_method("127.0.0.1", port, "echo", "newcomer", out, 1))
      << "a call on a fresh connection waited a second behind the batches";
  // Set before the stop so that the handlers now running return at once.
  stop = true;
  server.stop_listening();
}

// Origins: none (a program) always passes; a listed origin passes; "http://*:PORT" admits a page
// on that port of the very name the request was sent to, "http://*" a page of the request's own
// Host; any other origin gets 403.
TEST(JsonRPCServerAllowedOrigins, PagesOfOtherOriginsAreRefused) {
  struct Case {
    std::string host;
    std::string origin;  // empty: no Origin field
    std::string status;
  };
  const std::string forbidden = "HTTP/1.1 403 Forbidden";
  const std::string ok = "HTTP/1.1 200 OK";
  const struct {
    std::vector<std::string> origins;
    std::vector<Case> cases;
  } lists[] = {
      {{"http://*:8080"},
       {{"127.0.0.1:5000", "", ok},
        {"127.0.0.1:5000", "http://127.0.0.1:8080", ok},
        {"robot.lan:5000", "http://robot.lan:8080", ok},
        {"ROBOT.lan:5000", "http://robot.LAN:8080", ok},
        {"[::1]:5000", "http://[::1]:8080", ok},
        {"robot.lan:5000", "http://attacker.example:8080", forbidden},
        {"robot.lan:5000", "http://robot.lan:8081", forbidden},
        {"robot.lan:5000", "http://robot.lan", forbidden},
        {"robot.lan:5000", "https://robot.lan:8080", forbidden},
        {"robot.lan:5000", "null", forbidden},
        {"robot.lan:5000", "http://robot.lan:8080/path", forbidden},
        {"", "http://robot.lan:8080", forbidden}}},
      {{"http://*"},
       {{"robot.lan:5000", "http://robot.lan:5000", ok},
        {"robot.lan", "http://robot.lan", ok},
        {"robot.lan:5000", "http://robot.lan:8080", forbidden}}},
      {{"http://localhost:8080"},
       {{"localhost:5000", "http://localhost:8080", ok},
        {"localhost:5000", "http://LOCALHOST:8080", ok},
        {"localhost:5000", "http://localhost", forbidden}}},
  };
  for (const auto& list : lists) {
    // Each list gets its own server, so no origin admitted by an earlier list can carry over into
    // the next.
    JsonRPCServer server("127.0.0.1", 0);
    server.set_allowed_origins(list.origins);
    ASSERT_TRUE(server.bind_method("echo", [](const json& p) { return p; }, {}));
    ASSERT_TRUE(server.start_listening());
    const auto port = static_cast<std::uint16_t>(server.local_port());
    for (const Case& c : list.cases) {
      SCOPED_TRACE(list.origins.front() + " | Host " + c.host + " | Origin " + c.origin);
      std::string request = post_request(call_text("echo"), c.host);
      // Added directly behind the request line, and only when the case names an origin, since an
      // absent field and an empty one are different requests.
      if (!c.origin.empty()) request.insert(request.find("\r\n") + 2, "Origin: " + c.origin + "\r\n");
      EXPECT_EQ(status_line(one_exchange(port, closing(request))), c.status);
    }
  }
}

// A port in use is reported with the system's reason.
TEST(JsonRPCServerLifeCycle, APortInUseSaysWhy) {
  JsonRPCServer first("127.0.0.1", 0);
  ASSERT_TRUE(first.start_listening());
  JsonRPCServer second("127.0.0.1", first.local_port());
  EXPECT_FALSE(second.start_listening());
  // The expected text is taken from strerror at run time, because its wording differs between
  // systems.
  EXPECT_EQ(second.listen_error(), std::strerror(EADDRINUSE));
  // The failure belongs to the second server alone; one that started properly has no error text.
  EXPECT_TRUE(first.listen_error().empty());
}

}  // namespace hardened

}  // namespace

// Tests of the JSON-RPC client over HTTP on loopback: what it sends, how it reads every kind of
// answer from a raw TCP stand-in, its failures against no server and a real server's errors, and
// that a call leaves no connection or thread behind.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include "loopback_tcp.h"
#include "misbehaving_http_peer.h"
#include "stdout_capture.h"
#include "tolvek_utils/json_rpc.h"

namespace {

using nlohmann::json;
using test_tcp::RawHttpPeer;
using tolvek_utils::JsonRPCClient;
using tolvek_utils::JsonRPCServer;

// The transport failures in this file share this text: a status other than 200, a connection
// closed without an answer, no listener, a missed deadline and an oversized answer. The newline
// belongs to it because the captured output is compared whole.
const std::string kConnectorLine = "-32003: client connector error, received status != 200\n";

// Takes the message from the JSON library itself, so the expected line for a malformed answer
// follows the library's wording. Text that does parse yields a placeholder, which makes the
// comparison fail visibly.
std::string parse_error_text(const std::string& text) {
  try {
    const json parsed = json::parse(text);
  } catch (const json::exception& e) {
    return e.what();
  }
  return "<parsed>";
}

// A loopback port that nothing listens on (bound once by the system, then released).
std::uint16_t unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Value initialisation leaves the port zero, which asks the system to pick a free one at bind.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // The length goes in as the room available; the call then overwrites the address with the bound
  // one, including the chosen port.
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// One client makes both calls, so the second also shows that the id stays 0 from call to call. The
// peer holds a single scripted reply, and the test relies on it serving both requests.
TEST(JsonRPCClient, SendsOneCallWithIdZeroAndTheRequestAsItsOnlyParameter) {
  RawHttpPeer peer({test_tcp::http_reply("200 OK", R"({"id":0,"jsonrpc":"2.0","result":{"ok":true}})")});
  JsonRPCClient client("127.0.0.1", peer.port(), 2.0);
  // The keys are given as b, a but the expected body has a first, because the library's default
  // object type keeps its keys sorted. A null request still counts as a parameter: it is sent as
  // [null], not as an empty list.
  const json requests[] = {json{{"b", 1}, {"a", {2, 3}}}, json(nullptr)};
  for (const json& request : requests) {
    ASSERT_TRUE(client.send("move", request));
    json out;
    client.get_response(out);
    EXPECT_EQ(out, json({{"ok", true}}));
  }
  const std::vector<RawHttpPeer::Request> received = peer.requests();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].body, R"({"id":0,"jsonrpc":"2.0","method":"move","params":[{"a":[2,3],"b":1}]})");
  EXPECT_EQ(received[1].body, R"({"id":0,"jsonrpc":"2.0","method":"move","params":[null]})");
  for (const RawHttpPeer::Request& request : received) {
    // A reverse search limited to position 0 can match only at the start, so this is a prefix
    // test.
    EXPECT_EQ(request.head.rfind("POST / HTTP/1.1\r\n", 0), 0u) << request.head;
    // The leading line break ties the match to the start of a header line; the open end lets a
    // suffix such as a charset pass.
    EXPECT_NE(request.head.find("\r\nContent-Type: application/json"), std::string::npos) << request.head;
  }
}

struct AnswerCase {
  const char* name;
  std::string reply;
  std::string line;
};

// Each case makes a good call and then a bad one on the same client. The bad one must return
// false, print exactly one line, and leave the stored result of the good call readable.
TEST(JsonRPCClient, ReportsEveryUnusableAnswerAsOneLineAndKeepsTheLastResult) {
  // Error data is appended in compact form: code -32000, message busy and data {"x":[1]} print as
  // -32000: busy, data: {"x":[1]}. A result counts only beside an id, so a result without one gets
  // the same line as no result. An error code of 5 is refused because it is not negative.
  const std::vector<AnswerCase> cases = {
      {"status 404", test_tcp::http_reply("404 Not Found", ""), kConnectorLine},
      {"status 500 with a valid body", test_tcp::http_reply("500 Internal Server Error", R"({"id":0,"result":1})"),
       kConnectorLine},
      {"connection closed without an answer", "", kConnectorLine},
      {"not JSON", test_tcp::http_reply("200 OK", "hello"),
       "-32700: invalid JSON response from server: " + parse_error_text("hello") + "\n"},
      {"error with data",
       test_tcp::http_reply("200 OK", R"({"error":{"code":-32000,"data":{"x":[1]},"message":"busy"},"id":0})"),
       "-32000: busy, data: {\"x\":[1]}\n"},
      {"error without data",
       test_tcp::http_reply("200 OK", R"({"error":{"code":-32601,"message":"method not found: m"},"id":0})"),
       "-32601: method not found: m\n"},
      {"no result", test_tcp::http_reply("200 OK", R"({"id":0,"jsonrpc":"2.0"})"),
       "-32603: invalid server response: neither \"result\" nor \"error\" fields found with an \"id\"\n"},
      {"result without id", test_tcp::http_reply("200 OK", R"({"jsonrpc":"2.0","result":1})"),
       "-32603: invalid server response: neither \"result\" nor \"error\" fields found with an \"id\"\n"},
      {"an array", test_tcp::http_reply("200 OK", "[]"),
       "-32603: invalid server response: neither \"result\" nor \"error\" fields found with an \"id\"\n"},
      {"error code not a number", test_tcp::http_reply("200 OK", R"({"error":{"code":"x","message":"m"},"id":0})"),
       "-32603: invalid error response: \"code\" (negative number) and \"message\" (string) are required\n"},
      {"error code not negative", test_tcp::http_reply("200 OK", R"({"error":{"code":5,"message":"m"},"id":0})"),
       "-32603: invalid error response: \"code\" (negative number) and \"message\" (string) are required\n"},
      {"error message missing", test_tcp::http_reply("200 OK", R"({"error":{"code":-1},"id":0})"),
       "-32603: invalid error response: \"code\" (negative number) and \"message\" (string) are required\n"},
      {"error not an object", test_tcp::http_reply("200 OK", R"({"error":"bad","id":0})"),
       "-32603: invalid error response: \"code\" (negative number) and \"message\" (string) are required\n"},
  };
  const std::string first = test_tcp::http_reply("200 OK", R"({"id":0,"jsonrpc":"2.0","result":"first result"})");
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpPeer peer({first, c.reply});
    // A fresh peer and client for each case keep a result stored by one case from satisfying the
    // next.
    JsonRPCClient client("127.0.0.1", peer.port(), 2.0);
    ASSERT_TRUE(client.send("m", 0));
    {
      // Created after the good call, so the text holds only what the failing call printed.
      test_support::StreamCapture capture;
      EXPECT_FALSE(client.send("m", 1));
      EXPECT_EQ(capture.text(), c.line);
    }
    json out;
    client.get_response(out);
    EXPECT_EQ(out, json("first result"));
  }
}

TEST(JsonRPCClient, AgainstNoServerFailsWithTheConnectorLineAndDeliversNull) {
  const std::uint16_t port = unused_port();
  const std::size_t descriptors = test_tcp::open_descriptors();
  // A value that is not null, so the null check below can pass only if the failed call overwrote
  // it. This differs from a client object, whose last result survives a failure.
  json out = "stale";
  {
    test_support::StreamCapture capture;
    EXPECT_FALSE(JsonRPCClient::call_method("127.0.0.1", port, "m", 1, out, 1));
    EXPECT_EQ(capture.text(), kConnectorLine);
  }
  EXPECT_TRUE(out.is_null());
  // An unchanged count shows that the failed attempt closed the socket it opened.
  EXPECT_EQ(test_tcp::open_descriptors(), descriptors);
}

// A real server: its results and its error answers, and a call that leaves nothing behind.
class ClientAgainstServer : public testing::Test {
 protected:
  void SetUp() override {
    // The procedure returns its whole parameter list. The client wraps a request in a one-element
    // list, so echoing x gives [x].
    ASSERT_TRUE(server.bind_method("echo", [](const json& params) { return params; }, {}));
    ASSERT_TRUE(server.start_listening());
    // Read only after listening has begun, because the server is created with port 0 and the
    // system picks the real one.
    port = static_cast<std::uint16_t>(server.local_port());
  }

  JsonRPCServer server{"127.0.0.1", 0};
  std::uint16_t port = 0;
};

TEST_F(ClientAgainstServer, CallMethodDeliversTheResultAndLeavesNoConnectionOrThread) {
  // The server's worker pool is complete once it has served a call.
  json first;
  ASSERT_TRUE(JsonRPCClient::call_method("127.0.0.1", port, "echo", 0, first, 2));
  // Taken after the first call, so threads the server starts to serve it are already in the
  // baseline.
  const int threads = test_tcp::thread_count();
  const json requests[] = {json{{"x", 1.5}}, json(nullptr), json::array({1, 2})};
  for (const json& request : requests) {
    json out;
    ASSERT_TRUE(JsonRPCClient::call_method("127.0.0.1", port, "echo", request, out, 2));
    // The wrapping applies to a list as well: the request [1,2] comes back as [[1,2]].
    EXPECT_EQ(out, json::array({request}));
  }
  EXPECT_EQ(test_tcp::thread_count(), threads);
  // Server and client share this process, so both ends of a connection could be listed. An entry
  // whose peer port is the server's is the client's end.
  for (const test_tcp::Connection& c : test_tcp::connections_on(port))
    EXPECT_NE(c.peer_port, port) << "a client socket is still connected";
}

TEST_F(ClientAgainstServer, ServerErrorIsReportedAndTheLastResultStays) {
  JsonRPCClient client("127.0.0.1", port, 2.0);
  ASSERT_TRUE(client.send("echo", "kept"));
  {
    test_support::StreamCapture capture;
    EXPECT_FALSE(client.send("nope", 1));
    EXPECT_EQ(capture.text(), "-32601: method not found: nope\n");
  }
  json out;
  client.get_response(out);
  EXPECT_EQ(out, json::array({"kept"}));
}

TEST_F(ClientAgainstServer, PortBeyondTheRangeReachesNothing) {
  // 65536 more than the server's port would wrap around onto it.
  json out;
  test_support::StreamCapture capture;
  // With a server port of 40000 the argument is 105536, which cut to 16 bits is 40000 again. The
  // server is running, so a client that truncated the number would succeed here.
  EXPECT_FALSE(JsonRPCClient::call_method("127.0.0.1", port + 65536u, "echo", 1, out, 1));
  EXPECT_EQ(capture.text(), kConnectorLine);
}

// The first call leaves the client holding a connection to a server that then stops. The next send
// must succeed at the first try, without the caller handling the lost connection.
TEST_F(ClientAgainstServer, ReconnectsWhenTheServerClosedTheKeptAliveConnection) {
  JsonRPCClient client("127.0.0.1", port, 2.0);
  ASSERT_TRUE(client.send("echo", 1));
  server.stop_listening();
  // Takes over the same port, so the old server has to stop first. Its echo gives a different
  // result, which proves who answered the second call.
  JsonRPCServer successor("127.0.0.1", port);
  ASSERT_TRUE(successor.bind_method("echo", [](const json&) { return json("successor"); }, {}));
  ASSERT_TRUE(successor.start_listening());
  ASSERT_TRUE(client.send("echo", 2));
  json out;
  client.get_response(out);
  EXPECT_EQ(out, json("successor"));
}

namespace misbehaving {

using test_tcp::MisbehavingHttpPeer;
using test_tcp::Misbehaviour;

TEST(JsonRPCClient, GivesUpOnAMisbehavingServerWithinItsDeadlineAndBoundedMemory) {
  struct Case {
    const char* name;
    Misbehaviour how;
  };
  const Case cases[] = {
      {"never answers", Misbehaviour::kNeverAnswers},
      {"drips its answer", Misbehaviour::kDrips},
      {"sends an endless chunked body", Misbehaviour::kEndlessChunkedBody},
      {"sends a 1 GB body", Misbehaviour::kHugeBody},
  };
  // 1 MiB, far below the 1 GB body, so that the size limit can end that case and the endless one.
  constexpr std::size_t kLimit = std::size_t{1} << 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MisbehavingHttpPeer peer(c.how);
    JsonRPCClient client("127.0.0.1", peer.port(), 1.0);
    client.set_max_answer_bytes(kLimit);
    test_support::StreamCapture capture;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.send("m", 1));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(capture.text(), kConnectorLine);
    // A bound that catches a client that waits for the server rather than its deadline; the
    // precision of the deadline itself is measured in bench/.
    EXPECT_LT(took, std::chrono::milliseconds(2500));
    // The read buffer and the body string (which may double its capacity as it grows).
    EXPECT_LE(client.peak_buffered_bytes(), 3 * kLimit + 65536) << "answer held in memory";
  }
}

TEST(JsonRPCClient, AnswerAtTheSizeLimitIsTakenAndBeyondItRefused) {
  const std::string body = R"({"id":0,"jsonrpc":"2.0","result":")" + std::string(1000, 'a') + R"("})";
  const std::string reply = test_tcp::http_reply("200 OK", body);
  struct Case {
    std::size_t limit;
    bool taken;
  };
  // The body is 1036 bytes long, so a limit of 1035 is too small for it alone. The accepted limit
  // is twice the whole reply and leaves room for the headers, so neither case depends on whether
  // headers are counted.
  const Case cases[] = {{reply.size() * 2, true}, {body.size() - 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    RawHttpPeer peer({reply});
    JsonRPCClient client("127.0.0.1", peer.port(), 2.0);
    client.set_max_answer_bytes(c.limit);
    EXPECT_EQ(client.get_max_answer_bytes(), c.limit);
    test_support::StreamCapture capture;
    EXPECT_EQ(client.send("m", 1), c.taken);
    EXPECT_EQ(capture.text(), c.taken ? "" : kConnectorLine);
  }
}

TEST(JsonRPCClient, AnswerNestedBeyondTheDepthLimitIsAParseError) {
  // The enclosing answer object adds one more level to these 100000.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  RawHttpPeer peer({test_tcp::http_reply("200 OK", R"({"id":0,"jsonrpc":"2.0","result":)" + deep + "}")});
  JsonRPCClient client("127.0.0.1", peer.port(), 2.0);
  test_support::StreamCapture capture;
  EXPECT_FALSE(client.send("m", 1));
  // Only the prefix is compared, since the parser's own message follows it. The code shows that
  // the answer arrived and was refused as JSON, not as a transport failure.
  EXPECT_EQ(capture.text().rfind("-32700: invalid JSON response from server: ", 0), 0u) << capture.text();
}

}  // namespace misbehaving

}  // namespace

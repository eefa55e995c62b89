// Tests of JSON over WebSocket on loopback: the server against a raw peer that speaks the protocol
// byte by byte, the client against the server, Python's websockets as a peer in both directions,
// and a load of concurrent connections.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "async_methods.h"
#include "loopback_tcp.h"
#include "loopback_udp.h"
#include "tolvek_utils/console.h"
#include "tolvek_utils/json_websocket_client.h"
#include "tolvek_utils/json_websocket_server.h"

namespace {

using nlohmann::json;
using tolvek_utils::ArgPair;
using tolvek_utils::JsonWebsocketClient;
using tolvek_utils::JsonWebsocketServer;
using tolvek_utils::ServerLimits;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using test_tcp::open_descriptors;
using test_udp::wait_until;

// ---------------------------------------------------------------------------------------------
// Helpers

// Captures std::cout for its lifetime; safe against writes from the server's threads as long as
// the server is started after it and stopped before it ends.
class OutputCapture {
 public:
  OutputCapture() : old_(std::cout.rdbuf(&buffer_)) {}
  // The queued lines are written first: the console's writer thread must not meet the swap.
  ~OutputCapture() {
    tolvek_utils::flush_queued_lines();
    std::cout.rdbuf(old_);
  }
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  std::string text() {
    tolvek_utils::flush_queued_lines();
    std::lock_guard<std::mutex> lock(buffer_.mutex);
    return buffer_.bytes;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(buffer_.mutex);
    buffer_.bytes.clear();
  }
  std::size_t count(const std::string& needle) {
    const std::string all = text();
    std::size_t n = 0;
    for (std::size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
    return n;
  }
  bool wait_for(const std::string& needle, milliseconds deadline = milliseconds(5000)) {
    const auto end = Clock::now() + deadline;
    while (text().find(needle) == std::string::npos) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
  }

 private:
  struct LockedBuffer : std::streambuf {
    std::mutex mutex;
    std::string bytes;
    int_type overflow(int_type c) override {
      std::lock_guard<std::mutex> lock(mutex);
      if (!traits_type::eq_int_type(c, traits_type::eof())) bytes.push_back(traits_type::to_char_type(c));
      return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      std::lock_guard<std::mutex> lock(mutex);
      bytes.append(s, static_cast<std::size_t>(n));
      return n;
    }
  };
  LockedBuffer buffer_;
  std::streambuf* old_;
};

// The process's thread count. ThreadSanitizer starts a thread of its own with the first thread the
// program makes; one made and joined first keeps that thread out of the differences.
std::size_t thread_count() {
  static const bool warmed_up = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)warmed_up;
  return static_cast<std::size_t>(test_tcp::thread_count());
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A TCP socket bound to a free loopback port; listening only when asked, so that without it a
// connect to the port is refused.
class TcpPort {
 public:
  explicit TcpPort(bool listening) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    if (listening) ::listen(fd_, 4);
  }
  ~TcpPort() { ::close(fd_); }
  TcpPort(const TcpPort&) = delete;
  TcpPort& operator=(const TcpPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

struct Frame {
  std::uint8_t first_byte = 0;  // FIN, reserved bits and opcode
  std::string payload;
};

// A WebSocket peer written against the protocol itself: the upgrade request as text, masked
// client frames, server frames read byte by byte. Every receive waits at most `timeout`.
class RawPeer {
 public:
  explicit RawPeer(std::uint16_t port, milliseconds timeout = milliseconds(5000)) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const sockaddr_in to = loopback(port);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  }
  ~RawPeer() { ::close(fd_); }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  bool connected() const { return connected_; }

  // Sends the upgrade request for the path and returns the response head ("" when none came).
  std::string upgrade(const std::string& path) {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!write_all(request)) return "";
    std::string head;
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
      char c;
      if (::recv(fd_, &c, 1, 0) != 1) return head;
      head.push_back(c);
    }
    return head;
  }
  // Upgrades on the path and tells whether the server switched protocols with the right key.
  bool open(const std::string& path) {
    const std::string head = upgrade(path);
    // The accept key of the sample nonce above, as worked out in RFC 6455, section 1.3.
    return head.rfind("HTTP/1.1 101", 0) == 0 && head.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=") != std::string::npos;
  }

  // One masked client frame; `declared` overrides the length in the header (to break off a frame).
  bool send_frame(std::uint8_t first_byte, const std::string& payload, std::optional<std::uint64_t> declared = {}) {
    const std::uint64_t length = declared.value_or(payload.size());
    std::string frame(1, static_cast<char>(first_byte));
    if (length < 126) {
      frame.push_back(static_cast<char>(0x80 | length));
    } else if (length <= 0xffff) {
      frame.push_back(static_cast<char>(0x80 | 126));
      for (int shift = 8; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((length >> shift) & 0xff));
    } else {
      frame.push_back(static_cast<char>(0x80 | 127));
      for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((length >> shift) & 0xff));
    }
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    frame.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    return write_all(frame);
  }
  bool send_text(const std::string& text) { return send_frame(0x81, text); }

  // One server frame, or nothing when the connection ended or the time-out passed.
  std::optional<Frame> read_frame() {
    std::uint8_t header[2];
    if (!read_exact(header, 2)) return std::nullopt;
    if ((header[1] & 0x80) != 0) return std::nullopt;  // a server never masks
    std::uint64_t length = header[1] & 0x7f;
    const int extra = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (extra > 0) {
      std::uint8_t bytes[8];
      if (!read_exact(bytes, static_cast<std::size_t>(extra))) return std::nullopt;
      length = 0;
      for (int i = 0; i < extra; ++i) length = (length << 8) | bytes[i];
    }
    Frame frame;
    frame.first_byte = header[0];
    frame.payload.resize(static_cast<std::size_t>(length));
    if (length > 0 && !read_exact(reinterpret_cast<std::uint8_t*>(frame.payload.data()), frame.payload.size()))
      return std::nullopt;
    return frame;
  }
  // The payload of the next frame, which must be one whole text frame.
  std::string read_text() {
    const std::optional<Frame> frame = read_frame();
    if (!frame) return "<no frame>";
    if (frame->first_byte != 0x81) return "<frame with first byte " + std::to_string(frame->first_byte) + ">";
    return frame->payload;
  }
  // True when the server ends the connection (end of stream or reset) within the time-out.
  bool sees_end() {
    char buffer[256];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }
  // The closing handshake with status 1000: true when the server answers the close and ends the connection.
  bool close() {
    if (!send_frame(0x88, std::string("\x03\xe8", 2))) return false;
    const std::optional<Frame> answer = read_frame();
    return answer && answer->first_byte == 0x88 && answer->payload.substr(0, 2) == std::string("\x03\xe8", 2) &&
           sees_end();
  }
  // Ends the connection with a reset instead of an orderly close.
  void reset() {
    linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  bool write_all(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool read_exact(std::uint8_t* out, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n = ::recv(fd_, out + got, size - got, 0);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }

  int fd_ = -1;
  std::uint16_t port_;
  bool connected_ = false;
};

const std::string kPeerScript = std::string(HALVORN_SOURCE_DIR) + "/tests/tolvek_utils/websocket_peer.py";

// ---------------------------------------------------------------------------------------------
// The server

// A listening server on 127.0.0.1, a system-picked port and the endpoint "echo", with output
// captured for the server's whole life.
class ServerTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.bind_method("echo", [](const json& request) { return request; }, {}));
    ASSERT_TRUE(server.bind_method(
        "add", [](const json& request) { return request.at("a").get<int>() + request.at("b").get<int>(); },
        {ArgPair{"a", std::nullopt}, ArgPair{"b", json(10)}}));
    ASSERT_TRUE(server.bind_method("answer", [](const json&) { return json(42); }, {}));
    // Sleeps for request["ms"] milliseconds, then returns request["tag"].
    ASSERT_TRUE(server.bind_method("slow",
                                   [](const json& request) {
                                     std::this_thread::sleep_for(milliseconds(request.at("ms").get<int>()));
                                     return request.at("tag");
                                   },
                                   {ArgPair{"tag", json(nullptr)}}));
    ServerLimits limits;
    limits.read_timeout = milliseconds(1000);
    server.set_limits(limits);
    threads_before_start = thread_count();
    ASSERT_TRUE(server.start_listening());
    port = static_cast<std::uint16_t>(server.local_port());
    ASSERT_NE(port, 0);
  }

  OutputCapture output;  // before the server: outlives its threads
  JsonWebsocketServer server{"127.0.0.1", 0, "echo"};
  std::uint16_t port = 0;
  std::size_t threads_before_start = 0;
};

TEST_F(ServerTest, EndpointPathIsARegularExpressionMatchedWhole) {
  struct Case {
    const char* path;
    bool reaches;
  };
  const Case cases[] = {
      {"/echo", true},    {"/echo/", true},  {"/echo?token=7", true}, {"/other", false},
      {"/echo/x", false}, {"/echoo", false}, {"/xecho", false},       {"/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    RawPeer peer(port);
    ASSERT_TRUE(peer.connected());
    const std::string head = peer.upgrade(c.path);
    if (c.reaches) {
      EXPECT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
      EXPECT_NE(head.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << head;
      ASSERT_TRUE(peer.send_text(R"({"method":"answer"})"));
      EXPECT_EQ(peer.read_text(), R"({"result":42})");
    } else {
      EXPECT_EQ(head.rfind("HTTP/1.1 404", 0), 0u) << head;
      EXPECT_TRUE(peer.sees_end());
    }
  }
  // A pattern character in the endpoint text acts as one: "a.b" also matches "/axb".
  JsonWebsocketServer dotted("127.0.0.1", 0, "a.b");
  ASSERT_TRUE(dotted.start_listening());
  RawPeer peer(static_cast<std::uint16_t>(dotted.local_port()));
  EXPECT_TRUE(peer.open("/axb"));
}

TEST_F(ServerTest, AnswersEveryMessageOnOneConnectionInOneTextFrame) {
  struct Case {
    const char* name;
    std::string message;
    json reply;
  };
  const std::vector<Case> cases = {
      {"call", R"({"method":"add","request":{"a":1,"b":2}})", {{"result", 3}}},
      {"default filled in", R"({"method":"add","request":{"a":1}})", {{"result", 11}}},
      {"missing argument",
       R"({"method":"add","request":{"b":2}})",
       {{"result", "Could not find parameter a in request."}, {"error", true}}},
      {"method not bound", R"({"method":"nope"})", {{"result", "Method nope not known."}, {"error", true}}},
      {"no method key", R"([1])", {{"result", "Message header does not contain <method>."}, {"error", true}}},
      {"method not a string", R"({"method":5})", {{"result", "Method is not a readable string."}, {"error", true}}},
      {"request not an object",
       R"({"method":"echo","request":[1]})",
       {{"result", "Request must be a json object (can be null)."}, {"error", true}}},
      {"unicode passes through",
       R"({"method":"echo","request":{"w":"\u00e9t\u00e9"}})",
       {{"result", {{"w", "\xc3\xa9t\xc3\xa9"}}}}},
  };
  RawPeer peer(port);
  ASSERT_TRUE(peer.open("/echo"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(peer.send_text(c.message));
    EXPECT_EQ(peer.read_text(), c.reply.dump());
  }

  // Text that is not JSON: the parser's message as the result, and the connection stays open.
  output.clear();
  ASSERT_TRUE(peer.send_text("not json"));
  const json reply = json::parse(peer.read_text());
  ASSERT_TRUE(reply.is_object());
  EXPECT_EQ(reply.value("error", false), true);
  const std::string reason = reply.value("result", "");
  EXPECT_EQ(reason.rfind("[json.exception.parse_error.101]", 0), 0u) << reason;
  EXPECT_NE(output.text().find(reason + "\n"), std::string::npos);
  ASSERT_TRUE(peer.send_text(R"({"method":"answer"})"));
  EXPECT_EQ(peer.read_text(), R"({"result":42})");

  // A message in fragments and a binary message are answered like any text.
  ASSERT_TRUE(peer.send_frame(0x01, R"({"method":"ad)"));
  ASSERT_TRUE(peer.send_frame(0x80, R"(d","request":{"a":5}})"));
  EXPECT_EQ(peer.read_text(), R"({"result":15})");
  ASSERT_TRUE(peer.send_frame(0x82, R"({"method":"answer"})"));
  EXPECT_EQ(peer.read_text(), R"({"result":42})");

  // A large message (no size limit) comes back whole, in one frame.
  const std::string big(300000, 'q');
  ASSERT_TRUE(peer.send_text(json{{"method", "echo"}, {"request", {{"s", big}}}}.dump()));
  const json expected = {{"result", {{"s", big}}}};
  EXPECT_EQ(peer.read_text(), expected.dump());

  // A ping is answered with a pong carrying its payload.
  ASSERT_TRUE(peer.send_frame(0x89, "are you there"));
  const std::optional<Frame> pong = peer.read_frame();
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->first_byte, 0x8a);
  EXPECT_EQ(pong->payload, "are you there");

  // The closing handshake: the server echoes the close and ends the connection, silently.
  EXPECT_TRUE(peer.close());
  EXPECT_EQ(output.count("Server: Error"), 0u) << output.text();
}

TEST_F(ServerTest, PipelinedMessagesAreAnsweredInOrder) {
  RawPeer peer(port);
  ASSERT_TRUE(peer.open("/echo"));
  // The first takes longer than the second: answered in order all the same.
  ASSERT_TRUE(peer.send_text(R"({"method":"slow","request":{"ms":150,"tag":"first"}})"));
  ASSERT_TRUE(peer.send_text(R"({"method":"slow","request":{"ms":0,"tag":"second"}})"));
  ASSERT_TRUE(peer.send_text(R"({"method":"answer"})"));
  EXPECT_EQ(peer.read_text(), R"({"result":"first"})");
  EXPECT_EQ(peer.read_text(), R"({"result":"second"})");
  EXPECT_EQ(peer.read_text(), R"({"result":42})");
}

TEST_F(ServerTest, PeerVanishingMidMessageCostsOneLineAndNothingElse) {
  struct Case {
    const char* name;
    bool with_reset;
  };
  for (const Case c : {Case{"orderly close", false}, Case{"reset", true}}) {
    SCOPED_TRACE(c.name);
    output.clear();
    {
      RawPeer peer(port);
      ASSERT_TRUE(peer.open("/echo"));
      // The header promises 100 bytes; 10 come, then the peer is gone.
      ASSERT_TRUE(peer.send_frame(0x81, R"({"method":)", 100));
      if (c.with_reset) peer.reset();
    }
    const std::string start = "Server: Error in connection 0x";
    ASSERT_TRUE(wait_until([&] {
      const std::string text = output.text();
      const std::size_t at = text.find(start);
      return at != std::string::npos && text.find('\n', at) != std::string::npos;
    }));
    // The rest of the line: ". Error: category:number, error message: text"
    const std::string text = output.text();
    const std::size_t at = text.find(start);
    const std::string line = text.substr(at, text.find('\n', at) - at);
    EXPECT_NE(line.find(". Error: "), std::string::npos) << line;
    EXPECT_NE(line.find(", error message: "), std::string::npos) << line;
    RawPeer next(port);
    ASSERT_TRUE(next.open("/echo"));
    ASSERT_TRUE(next.send_text(R"({"method":"answer"})"));
    EXPECT_EQ(next.read_text(), R"({"result":42})");
    EXPECT_TRUE(next.close());
    EXPECT_EQ(output.count("Server: Error"), 1u) << output.text();
  }
}

TEST_F(ServerTest, PortProbeAndHandshakeTimeout) {
  // A connection that closes before sending anything (a port probe) leaves no line.
  { RawPeer probe(port); }
  // A connection that sends nothing is ended by the handshake time-out (the fixture's read
  // time-out, 1 s) with a line.
  RawPeer silent(port, milliseconds(8000));
  ASSERT_TRUE(silent.connected());
  EXPECT_TRUE(silent.sees_end());
  ASSERT_TRUE(output.wait_for("Server: Error in connection"));
  EXPECT_EQ(output.count("Server: Error in connection"), 1u) << output.text();
}

TEST_F(ServerTest, StartStopAndRestart) {
  // Started twice: refused, and the running server goes on serving.
  EXPECT_FALSE(server.start_listening());
  EXPECT_EQ(server.local_port(), port);
  EXPECT_FALSE(server.bind_method("late", [](const json&) { return json(); }, {}));
  EXPECT_FALSE(server.check_if_method_exists("late"));

  // Stopping with a client connected ends that client's connection.
  RawPeer peer(port);
  ASSERT_TRUE(peer.open("/echo"));
  ASSERT_TRUE(peer.send_text(R"({"method":"answer"})"));
  EXPECT_EQ(peer.read_text(), R"({"result":42})");
  EXPECT_EQ(thread_count(), threads_before_start + 10);
  server.stop_listening();
  EXPECT_TRUE(peer.sees_end());
  EXPECT_EQ(server.local_port(), 0u);
  EXPECT_EQ(thread_count(), threads_before_start);
  RawPeer refused(port);
  EXPECT_FALSE(refused.connected());
  server.stop_listening();  // a second stop: nothing to do

  // Restarted, with a method bound in between.
  EXPECT_TRUE(server.bind_method("late", [](const json&) { return json("late"); }, {}));
  ASSERT_TRUE(server.start_listening());
  RawPeer again(static_cast<std::uint16_t>(server.local_port()));
  ASSERT_TRUE(again.open("/echo/"));
  ASSERT_TRUE(again.send_text(R"({"method":"late"})"));
  EXPECT_EQ(again.read_text(), R"({"result":"late"})");
  EXPECT_EQ(output.count("Server: Error"), 0u) << output.text();
}

TEST(JsonWebsocketServerStart, FailuresWriteOneLineAndLeaveNoThread) {
  OutputCapture output;
  const std::size_t threads_before = thread_count();

  // Never started: stopping returns at once.
  JsonWebsocketServer idle("127.0.0.1", 0, "echo");
  idle.stop_listening();

  // The port test: something listens on the port.
  TcpPort taken(true);
  JsonWebsocketServer on_taken("127.0.0.1", taken.port(), "echo");
  EXPECT_FALSE(on_taken.start_listening());
  EXPECT_EQ(output.text(), "Port " + std::to_string(taken.port()) + " is unavailable.\n");

  // Only the low 16 bits of the port count.
  output.clear();
  JsonWebsocketServer wrapped("127.0.0.1", 65536u + taken.port(), "echo");
  EXPECT_FALSE(wrapped.start_listening());
  EXPECT_EQ(output.text(), "Port " + std::to_string(taken.port()) + " is unavailable.\n");

  // Binding fails in the listener thread: its line, and start_listening reports the failure.
  struct Case {
    const char* address;
    const char* line_start;
  };
  for (const Case c : {Case{"not-an-address", "make_address: "}, Case{"192.0.2.1", "bind: "}}) {
    SCOPED_TRACE(c.address);
    output.clear();
    JsonWebsocketServer server(c.address, 0, "echo");
    EXPECT_FALSE(server.start_listening());
    EXPECT_EQ(output.text().rfind(c.line_start, 0), 0u) << output.text();
    EXPECT_EQ(output.count("\n"), 1u) << output.text();
    EXPECT_EQ(server.local_port(), 0u);
  }

  // An endpoint that is no regular expression cannot match anything.
  output.clear();
  JsonWebsocketServer broken("127.0.0.1", 0, "(");
  EXPECT_FALSE(broken.start_listening());
  EXPECT_EQ(output.text().rfind("Endpoint is not a valid regular expression: ", 0), 0u) << output.text();

  EXPECT_EQ(thread_count(), threads_before);
}

TEST(JsonWebsocketServerStart, AnEmptyAddressListensOnEveryIpv4Address) {
  JsonWebsocketServer server("", 0, "api");
  ASSERT_TRUE(server.bind_method("answer", [](const json&) { return json(42); }, {}));
  ASSERT_TRUE(server.start_listening());
  RawPeer peer(static_cast<std::uint16_t>(server.local_port()));
  ASSERT_TRUE(peer.open("/api"));
  ASSERT_TRUE(peer.send_text(R"({"method":"answer"})"));
  EXPECT_EQ(peer.read_text(), R"({"result":42})");
}

TEST(JsonWebsocketServerStop, AHandlerMayStopItsOwnServer) {
  JsonWebsocketServer server("127.0.0.1", 0, "echo");
  ASSERT_TRUE(server.bind_method("quit",
                                 [&server](const json&) {
                                   server.stop_listening();
                                   return json("bye");
                                 },
                                 {}));
  ASSERT_TRUE(server.start_listening());
  RawPeer peer(static_cast<std::uint16_t>(server.local_port()));
  ASSERT_TRUE(peer.open("/echo"));
  ASSERT_TRUE(peer.send_text(R"({"method":"quit"})"));
  // The loop stops after the handler; the host's next call joins the threads and closes the rest.
  EXPECT_TRUE(peer.sees_end());
  ASSERT_TRUE(server.start_listening());
  RawPeer again(static_cast<std::uint16_t>(server.local_port()));
  EXPECT_TRUE(again.open("/echo"));
}

TEST_F(ServerTest, ConcurrentConnectionsEachGetTheirOwnAnswers) {
  constexpr int kConnections = 16;
  constexpr int kCalls = 200;
  std::mutex threads_mutex;
  std::set<std::thread::id> handler_threads;
  JsonWebsocketServer tagged("127.0.0.1", 0, "load");
  ASSERT_TRUE(tagged.bind_method("tag",
                                 [&](const json& request) {
                                   {
                                     std::lock_guard<std::mutex> lock(threads_mutex);
                                     handler_threads.insert(std::this_thread::get_id());
                                   }
                                   return json{{"connection", request.at("connection")}, {"call", request.at("call")}};
                                 },
                                 {}));
  ASSERT_TRUE(tagged.start_listening());
  const auto load_port = static_cast<std::uint16_t>(tagged.local_port());

  std::atomic<int> correct{0};
  std::vector<std::thread> peers;
  for (int connection = 0; connection < kConnections; ++connection) {
    peers.emplace_back([&, connection] {
      RawPeer peer(load_port);
      if (!peer.open("/load")) return;
      for (int call = 0; call < kCalls; ++call) {
        const json request = {{"connection", connection}, {"call", call}};
        if (!peer.send_text(json{{"method", "tag"}, {"request", request}}.dump())) return;
        if (peer.read_text() == json{{"result", request}}.dump()) ++correct;
      }
      peer.close();
    });
  }
  for (std::thread& peer : peers) peer.join();
  EXPECT_EQ(correct.load(), kConnections * kCalls);
  EXPECT_GE(handler_threads.size(), 2u);
  EXPECT_LE(handler_threads.size(), 10u);

  // Our own client from several threads at once, one connection per call.
  std::atomic<int> answered{0};
  std::vector<std::thread> callers;
  for (int caller = 0; caller < 8; ++caller) {
    callers.emplace_back([&, caller] {
      for (int call = 0; call < 20; ++call) {
        json out;
        const json request = {{"connection", caller}, {"call", call}};
        if (JsonWebsocketClient::call_method("127.0.0.1", load_port, "load", "tag", request, out, 5.0) &&
            out == json{{"result", request}})
          ++answered;
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(answered.load(), 8 * 20);
  tagged.stop_listening();
}

// Python's websockets as the peer: a call, two pipelined calls, text that is not JSON, a close
// while the request is being answered, and a peer gone in the middle of a frame.
TEST_F(ServerTest, PythonWebsocketsClient) {
  const test_tcp::ProgramResult python = test_tcp::run_program(
      {"/usr/bin/python3", kPeerScript, "client", "ws://127.0.0.1:" + std::to_string(port) + "/echo"});
  EXPECT_EQ(python.status, 0) << python.output;
  EXPECT_NE(python.output.find("client scenarios passed"), std::string::npos) << python.output;
  ASSERT_TRUE(output.wait_for("Server: Error in connection"));
  RawPeer peer(port);
  ASSERT_TRUE(peer.open("/echo"));
  ASSERT_TRUE(peer.send_text(R"({"method":"answer"})"));
  EXPECT_EQ(peer.read_text(), R"({"result":42})");
  EXPECT_EQ(output.count("Server: Error in connection"), 1u) << output.text();
}

// ---------------------------------------------------------------------------------------------
// The client

TEST_F(ServerTest, ClientCalls) {
  struct Case {
    const char* name;
    const char* method;
    json request;
    bool result;
    json response;
    std::string printed;
  };
  const std::vector<Case> cases = {
      {"answer 42", "answer", nullptr, true, {{"result", 42}}, ""},
      {"arguments", "add", {{"a", 1}, {"b", 2}}, true, {{"result", 3}}, ""},
      {"method not bound",
       "nope",
       nullptr,
       false,
       {{"result", "Method nope not known."}, {"error", true}},
       "\"Method nope not known.\"\n"},
      {"missing argument",
       "add",
       json::object(),
       false,
       {{"result", "Could not find parameter a in request."}, {"error", true}},
       "\"Could not find parameter a in request.\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    output.clear();
    JsonWebsocketClient client("127.0.0.1", port, "echo");
    EXPECT_EQ(client.send(c.method, c.request, 5.0), c.result);
    json response;
    client.get_response(response);
    EXPECT_EQ(response, c.response);
    EXPECT_EQ(output.text(), c.printed);
  }

  // call_method hands over the error response too; a second send on one client starts afresh.
  json out;
  EXPECT_FALSE(JsonWebsocketClient::call_method("localhost", port, "echo", "nope", nullptr, out, 5.0));
  EXPECT_EQ(out, json({{"result", "Method nope not known."}, {"error", true}}));
  JsonWebsocketClient client("127.0.0.1", port, "echo");
  EXPECT_FALSE(client.send("nope", nullptr, 5.0));
  EXPECT_TRUE(client.send("answer", nullptr, 5.0));
}

TEST(JsonWebsocketClient, NoServerFailsAtOnceWhateverTheTimeout) {
  TcpPort closed(false);  // bound, not listening: a connect is refused
  for (const double timeout : {10.0, -1.0}) {
    SCOPED_TRACE(timeout);
    OutputCapture output;
    JsonWebsocketClient client("127.0.0.1", closed.port(), "echo");
    const auto start = Clock::now();
    EXPECT_FALSE(client.send("answer", nullptr, timeout));
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 2.0);
    EXPECT_EQ(output.text(), "json websocket client: Error: system:111, error message: Connection refused\n");
    json response;
    client.get_response(response);
    EXPECT_TRUE(response.is_null());
  }
  OutputCapture output;
  JsonWebsocketClient unresolvable("no-such-host.invalid", 80, "echo");
  EXPECT_FALSE(unresolvable.send("answer", nullptr, 10.0));
  EXPECT_EQ(output.text().rfind("json websocket client: Error: ", 0), 0u) << output.text();
}

TEST_F(ServerTest, ClientTimeouts) {
  // 0.5 s against a handler that takes 2 s: false after about half a second, nothing kept.
  {
    JsonWebsocketClient client("127.0.0.1", port, "echo");
    output.clear();
    const auto start = Clock::now();
    EXPECT_FALSE(client.send("slow", {{"ms", 2000}, {"tag", "late"}}, 0.5));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_GT(seconds, 0.45);
    EXPECT_LT(seconds, 1.5);
    json response;
    client.get_response(response);
    EXPECT_TRUE(response.is_null());
    EXPECT_EQ(output.count("json websocket client"), 0u) << output.text();
  }
  // A time-out of 0 times out before anything can happen.
  {
    JsonWebsocketClient client("127.0.0.1", port, "echo");
    EXPECT_FALSE(client.send("answer", nullptr, 0.0));
  }
  // A negative time-out waits as long as the answer takes.
  {
    JsonWebsocketClient client("127.0.0.1", port, "echo");
    const auto start = Clock::now();
    EXPECT_TRUE(client.send("slow", {{"ms", 700}, {"tag", "patient"}}, -1.0));
    EXPECT_GT(std::chrono::duration<double>(Clock::now() - start).count(), 0.65);
    json response;
    client.get_response(response);
    EXPECT_EQ(response, json({{"result", "patient"}}));
  }
}

TEST_F(ServerTest, CallMethodLeavesNoThreadAndNoConnection) {
  json out;
  ASSERT_TRUE(JsonWebsocketClient::call_method("127.0.0.1", port, "echo", "answer", nullptr, out, 5.0));
  const std::size_t threads = thread_count();
  const std::size_t descriptors = open_descriptors();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(JsonWebsocketClient::call_method("127.0.0.1", port, "echo", "add", {{"a", i}}, out, 5.0));
    EXPECT_EQ(out, json({{"result", i + 10}}));
    EXPECT_EQ(thread_count(), threads);
  }
  // The server's side of the last connections may still be closing, and so may the first one's when
  // the baseline was taken: no more descriptors than then, where 20 leaked connections would add 20 or more.
  EXPECT_TRUE(wait_until([&] { return open_descriptors() <= descriptors; })) << open_descriptors();
}

// Asynchronous methods: every kind of completion gets the reply a synchronous handler would have
// given; one that never completes gets the failure reply after the call time-out; the answers of
// one connection keep their order.
TEST(JsonWebsocketServerAsync, EveryKindOfCompletionInOrder) {
  OutputCapture output;
  test_support::AsyncMethods methods;  // outlives the server, whose threads call into it
  JsonWebsocketServer server("127.0.0.1", 0, "echo");
  ServerLimits limits;
  limits.call_timeout = milliseconds(200);
  server.set_limits(limits);
  ASSERT_TRUE(methods.bind(server));
  ASSERT_TRUE(server.start_listening());
  const std::uint16_t port = static_cast<std::uint16_t>(server.local_port());
  EXPECT_FALSE(server.bind_async_method("late", [](const json&, tolvek_utils::MethodCompletion) {}, {}));

  const auto unknown = json{{"result", "Method nothing_here not known."}, {"error", true}}.dump();
  const auto cases = test_support::AsyncMethods::cases(limits.call_timeout, unknown);
  RawPeer peer(port);
  ASSERT_TRUE(peer.open("/echo"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(peer.send_text(json{{"method", c.method}, {"request", c.request}}.dump()));
    EXPECT_EQ(peer.read_text(), c.reply);
  }
  // All sent before the first is answered: the answers come in the order sent.
  for (const auto& c : cases) ASSERT_TRUE(peer.send_text(json{{"method", c.method}, {"request", c.request}}.dump()));
  for (const auto& c : cases) EXPECT_EQ(peer.read_text(), c.reply) << c.what;
  // The late completions reach nobody; the connection goes on with its own answers.
  EXPECT_EQ(methods.late_calls(), 2u);
  methods.complete_the_late_calls(json("late"));
  ASSERT_TRUE(peer.send_text(R"({"method":"now","request":{"k":7}})"));
  EXPECT_EQ(peer.read_text(), R"({"result":{"k":7}})");
  EXPECT_TRUE(peer.close());
  // answer_message waits for the completion.
  EXPECT_EQ(server.answer_message(R"({"method":"elsewhere"})"), R"({"result":{"doubled":42}})");
}

// Calls that wait for their completion hold no event-loop thread: with more of them pending than
// there are threads, another connection is still answered. Stopping the server with calls pending,
// then completing them, touches nothing of the stopped server.
TEST(JsonWebsocketServerAsync, PendingCallsHoldNoThread) {
  OutputCapture output;
  test_support::AsyncMethods methods;
  JsonWebsocketServer server("127.0.0.1", 0, "echo");
  ServerLimits limits;
  limits.call_timeout = std::chrono::seconds(60);
  server.set_limits(limits);
  ASSERT_TRUE(methods.bind(server));
  ASSERT_TRUE(server.bind_method("answer", [](const json&) { return json(42); }, {}));
  ASSERT_TRUE(server.start_listening());
  const std::uint16_t port = static_cast<std::uint16_t>(server.local_port());

  std::vector<std::unique_ptr<RawPeer>> waiting;
  for (int i = 0; i < 12; ++i) {
    waiting.push_back(std::make_unique<RawPeer>(port));
    ASSERT_TRUE(waiting.back()->open("/echo"));
    ASSERT_TRUE(waiting.back()->send_text(R"({"method":"never"})"));
  }
  ASSERT_TRUE(wait_until([&] { return methods.late_calls() == 12; }));
  json out;
  EXPECT_TRUE(JsonWebsocketClient::call_method("127.0.0.1", port, "echo", "answer", nullptr, out, 5.0));
  EXPECT_EQ(out, json({{"result", 42}}));
  server.stop_listening();
  for (auto& peer : waiting) EXPECT_TRUE(peer->sees_end());
  methods.complete_the_late_calls(json("after the stop"));
}

// Python's websockets as the server: answers the client does not get from JsonWebsocketServer.
TEST(JsonWebsocketClient, AnswersOfAnotherServer) {
  struct Case {
    const char* name;
    const char* answer;
    bool result;
    json response;
    std::string printed_start;
  };
  const std::vector<Case> cases = {
      {"plain result", R"({"result":[1,2]})", true, {{"result", {1, 2}}}, ""},
      {"error without result",
       R"({"error":false})",
       false,
       {{"error", false}},
       "Unknown error at json websocket server"},
      {"not JSON", "certainly not json", false, nullptr, "json websocket client: Answer is not JSON: "},
      {"no answer, normal close", "", false, nullptr, "json websocket client: Error: boost.beast.websocket:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FILE* peer = ::popen(("/usr/bin/python3 " + kPeerScript + " server '" + c.answer + "'").c_str(), "r");
    ASSERT_NE(peer, nullptr);
    char line[64] = {0};
    ASSERT_NE(std::fgets(line, sizeof line, peer), nullptr);  // the port, once the server listens
    const std::uint32_t peer_port = static_cast<std::uint32_t>(std::stoul(line));
    std::string printed;
    bool result;
    json response;
    {
      OutputCapture output;
      JsonWebsocketClient client("127.0.0.1", peer_port, "any");
      result = client.send("m", {{"x", 1}}, 10.0);
      client.get_response(response);
      printed = output.text();
    }
    std::string rest;
    for (std::size_t n; (n = std::fread(line, 1, sizeof line, peer)) > 0;) rest.append(line, n);
    EXPECT_EQ(::pclose(peer), 0) << rest;
    EXPECT_EQ(rest, "received {\"method\":\"m\",\"request\":{\"x\":1}} on /any\n");
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(response, c.response);
    EXPECT_EQ(printed.rfind(c.printed_start, 0), 0u) << printed;
    if (c.printed_start.empty()) {
      EXPECT_EQ(printed, "");
    }
  }
}

}  // namespace

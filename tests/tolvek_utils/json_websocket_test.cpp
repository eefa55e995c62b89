// Tests of JSON over WebSocket on loopback: the server against a raw peer that speaks the protocol
// byte by byte, the client against the server, Python's websockets as a peer in both directions,
// and a load of concurrent connections.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

// GCC 12 with the sanitizers warns of an uninitialised optional inside Beast's HTTP parser, a
// false alarm in the library's own code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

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

// The server's event-loop threads: one per core this process may run on, from 2 to 16.
std::size_t serving_threads() {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  if (sched_getaffinity(0, sizeof cores, &cores) != 0) return 0;
  return std::clamp<std::size_t>(static_cast<std::size_t>(CPU_COUNT(&cores)), 2, 16);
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
  // `host` replaces the Host value; `extra` holds further header lines, each ending in CRLF.
  std::string upgrade(const std::string& path, const std::string& extra = "", const std::string& host = "") {
    const std::string request = "GET " + path +
                                " HTTP/1.1\r\nHost: " + (host.empty() ? "127.0.0.1:" + std::to_string(port_) : host) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
                                extra + "\r\n";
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
  // Makes the kernel hold little of what the server sends, before connecting.
  int descriptor() const { return fd_; }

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

// A peer that leaves in the middle of a message, by an orderly close or a reset, has only left:
// no line is printed, and the server serves the next connection.
TEST_F(ServerTest, PeerVanishingMidMessageLeavesNoLine) {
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
    RawPeer next(port);
    ASSERT_TRUE(next.open("/echo"));
    ASSERT_TRUE(next.send_text(R"({"method":"answer"})"));
    EXPECT_EQ(next.read_text(), R"({"result":42})");
    EXPECT_TRUE(next.close());
    EXPECT_EQ(output.count("Server: Error"), 0u) << output.text();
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
  EXPECT_EQ(thread_count(), threads_before_start + serving_threads());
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
  // The console's writer thread belongs to the process, not to a server: start it before counting.
  tolvek_utils::flush_queued_lines();
  const std::size_t threads_before = thread_count();

  // Never started: stopping returns at once.
  JsonWebsocketServer idle("127.0.0.1", 0, "echo");
  idle.stop_listening();

  // The port test: something listens on the port.
  TcpPort taken(true);
  JsonWebsocketServer on_taken("127.0.0.1", taken.port(), "echo");
  EXPECT_FALSE(on_taken.start_listening());
  EXPECT_EQ(output.text(), "Port " + std::to_string(taken.port()) + " is unavailable.\n");
  EXPECT_EQ(on_taken.listen_error(), std::strerror(EADDRINUSE));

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
    // The reason, for the host's own line: the system's text after the operation.
    EXPECT_FALSE(server.listen_error().empty());
    EXPECT_NE(output.text().find(server.listen_error()), std::string::npos) << output.text();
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

// A handler that stops its server ends the connections that wait for a message at once; a call
// under way on another connection still gets its answer, and then its connection ends too.
TEST(JsonWebsocketServerStop, AStopFromAHandlerLetsTheCallsUnderWayAnswer) {
  test_support::AsyncMethods methods;  // outlives the server, whose threads call into it
  JsonWebsocketServer server("127.0.0.1", 0, "echo");
  ASSERT_TRUE(methods.bind(server));
  ASSERT_TRUE(server.bind_method("quit",
                                 [&server](const json&) {
                                   server.stop_listening();
                                   return json("bye");
                                 },
                                 {}));
  ASSERT_TRUE(server.start_listening());
  const auto port = static_cast<std::uint16_t>(server.local_port());
  RawPeer calling(port);
  ASSERT_TRUE(calling.open("/echo"));
  ASSERT_TRUE(calling.send_text(R"({"method":"never"})"));
  ASSERT_TRUE(wait_until([&] { return methods.late_calls() == 1; }));
  RawPeer idle(port);
  ASSERT_TRUE(idle.open("/echo"));
  RawPeer quitting(port);
  ASSERT_TRUE(quitting.open("/echo"));
  ASSERT_TRUE(quitting.send_text(R"({"method":"quit"})"));
  EXPECT_EQ(quitting.read_text(), R"({"result":"bye"})");
  EXPECT_TRUE(quitting.sees_end());
  EXPECT_TRUE(idle.sees_end());
  RawPeer late(port);
  EXPECT_FALSE(late.open("/echo")) << "no connection is accepted after the stop";
  methods.complete_the_late_calls(json("done"));
  EXPECT_EQ(calling.read_text(), R"({"result":"done"})");
  EXPECT_TRUE(calling.sees_end());
  server.stop_listening();
  EXPECT_EQ(server.local_port(), 0u);
}

// A completion that arrives just before the host stops the server from outside (the answer to a
// call that stops the host, say) still reaches its caller: it leaves before the connections close.
TEST(JsonWebsocketServerStop, AnAnswerGivenJustBeforeAStopFromOutsideReachesItsCaller) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    test_support::AsyncMethods methods;  // outlives the server, whose threads call into it
    JsonWebsocketServer server("127.0.0.1", 0, "echo");
    ASSERT_TRUE(methods.bind(server));
    ASSERT_TRUE(server.start_listening());
    RawPeer peer(static_cast<std::uint16_t>(server.local_port()));
    ASSERT_TRUE(peer.open("/echo"));
    ASSERT_TRUE(peer.send_text(R"({"method":"never"})"));
    ASSERT_TRUE(wait_until([&] { return methods.late_calls() == 1; }));
    methods.complete_the_late_calls(json("bye"));
    server.stop_listening();
    EXPECT_EQ(peer.read_text(), R"({"result":"bye"})");
  }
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
  EXPECT_LE(handler_threads.size(), serving_threads());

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
// while the request is being answered, and a peer gone in the middle of a frame. Peers that
// leave, however abruptly, are no error: the console stays quiet and the server serves on.
TEST_F(ServerTest, PythonWebsocketsClient) {
  const test_tcp::ProgramResult python = test_tcp::run_program(
      {"/usr/bin/python3", kPeerScript, "client", "ws://127.0.0.1:" + std::to_string(port) + "/echo"});
  EXPECT_EQ(python.status, 0) << python.output;
  EXPECT_NE(python.output.find("client scenarios passed"), std::string::npos) << python.output;
  RawPeer peer(port);
  ASSERT_TRUE(peer.open("/echo"));
  ASSERT_TRUE(peer.send_text(R"({"method":"answer"})"));
  EXPECT_EQ(peer.read_text(), R"({"result":42})");
  EXPECT_EQ(output.count("Server: Error"), 0u) << output.text();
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
    // At once: well before the 10 s time-out, with room for a loaded sanitizer build.
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_LT(took, 5.0) << "a refused connect took " << took << " s to fail";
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
  // 0.5 s against a handler that takes 4 s: false after about half a second (a client that
  // waited for the answer would take 4 s; 3 s leaves a loaded sanitizer build room), nothing kept.
  {
    JsonWebsocketClient client("127.0.0.1", port, "echo");
    output.clear();
    const auto start = Clock::now();
    EXPECT_FALSE(client.send("slow", {{"ms", 4000}, {"tag", "late"}}, 0.5));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_GT(seconds, 0.45) << "timed out early";
    EXPECT_LT(seconds, 3.0) << "the time-out of 0.5 s took " << seconds << " s";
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
    // A call starts no thread of its own; a thread it left behind would keep the count up.
    EXPECT_TRUE(wait_until([&] { return thread_count() == threads; })) << thread_count() << " vs " << threads;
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
  // The call time-out bounds the completions from other threads too: a thread started there by a
  // sanitizer build on a busy machine can take longer than a few hundred milliseconds to run.
  limits.call_timeout = milliseconds(2000);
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

// ---------------------------------------------------------------------------------------------
// Limits, time-outs and allow-lists

// A server on 127.0.0.1 (or the given address) with methods "answer" (42), "echo" and "big" (a
// text of request["n"] bytes, counted), the given limits and allow-lists.
class LimitedServer {
 public:
  explicit LimitedServer(const ServerLimits& limits, const std::vector<std::string>& origins = {},
                         const std::vector<std::string>& hosts = {}, const std::string& address = "127.0.0.1",
                         std::uint32_t port = 0)
      : server(address, port, "echo") {
    server.set_limits(limits);
    server.set_allowed_origins(origins);
    server.set_allowed_hosts(hosts);
    server.bind_method("answer", [](const json&) { return json(42); }, {});
    server.bind_method("echo", [](const json& request) { return request; }, {});
    server.bind_method("big",
                       [this](const json& request) {
                         ++big_calls;
                         return json(std::string(request.at("n").get<std::size_t>(), 'x'));
                       },
                       {});
    started = server.start_listening();
  }
  std::uint16_t port() const { return static_cast<std::uint16_t>(server.local_port()); }
  // True when a fresh connection gets its answer.
  bool serves() {
    RawPeer peer(port());
    if (!peer.open("/echo") || !peer.send_text(R"({"method":"answer"})")) return false;
    return peer.read_text() == R"({"result":42})";
  }

  JsonWebsocketServer server;
  std::atomic<int> big_calls{0};
  bool started = false;
};

std::string nested_request(std::size_t depth) {
  // {"method":"echo","request":{"v":[[...]]}}: the arrays add depth - 2 levels to the two objects.
  return R"({"method":"echo","request":{"v":)" + std::string(depth - 2, '[') + std::string(depth - 2, ']') + "}}";
}

// An echo request of exactly `bytes` bytes.
std::string sized_request(std::size_t bytes) {
  const std::string head = R"({"method":"echo","request":{"s":")";
  const std::string tail = "\"}}";
  return head + std::string(bytes - head.size() - tail.size(), 'y') + tail;
}

// Each limit on what a message may be: within it the message is served, beyond it the peer gets
// the clear answer (the parse error, the failure answer, close status 1009) and the server goes
// on serving.
TEST(JsonWebsocketServerLimits, MessagesAtAndBeyondEachLimit) {
  OutputCapture output;
  enum class Expect { result, parse_error, failure, closed_too_big };
  struct Case {
    const char* what;
    void (*set)(ServerLimits&);
    std::string message;
    Expect expect;
    std::string text;  // the exact result or failure reason
  };
  const auto none = [](ServerLimits&) {};
  const auto small_messages = [](ServerLimits& l) { l.max_message_bytes = 1000; };
  const auto small_answers = [](ServerLimits& l) { l.max_answer_bytes = 100; };
  const auto shallow = [](ServerLimits& l) { l.max_depth = 8; };
  const std::vector<Case> cases = {
      {"nesting at the default limit", none, nested_request(64), Expect::result, ""},
      {"one level beyond the default limit", none, nested_request(65), Expect::parse_error, ""},
      {"nested 100000 deep", none, nested_request(100000), Expect::parse_error, ""},
      {"nesting at a set limit", shallow, nested_request(8), Expect::result, ""},
      {"beyond a set limit", shallow, nested_request(9), Expect::parse_error, ""},
      {"message at the size limit", small_messages, sized_request(1000), Expect::result, ""},
      {"message over the size limit", small_messages, sized_request(1001), Expect::closed_too_big, ""},
      {"message over the default 1 MiB", none,
       R"({"method":"echo","request":{"s":")" + std::string(std::size_t{1} << 20, 'y') + "\"}}", Expect::closed_too_big,
       ""},
      {"answer at the size limit", small_answers, R"({"method":"big","request":{"n":87}})", Expect::result, ""},
      {"answer over the size limit", small_answers, R"({"method":"big","request":{"n":88}})", Expect::failure,
       "Answer of 101 bytes exceeds the limit of 100 bytes."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServerLimits limits;
    c.set(limits);
    LimitedServer server(limits);
    ASSERT_TRUE(server.started);
    RawPeer peer(server.port());
    ASSERT_TRUE(peer.open("/echo"));
    const bool sent = peer.send_text(c.message);
    if (c.expect == Expect::closed_too_big) {
      // Refused from the frame header: the close frame may overtake the rest of the message,
      // whose sending then fails on the closed connection.
      const std::optional<Frame> close = peer.read_frame();
      if (close || sent) {
        ASSERT_TRUE(close.has_value());
        EXPECT_EQ(close->first_byte, 0x88);
        EXPECT_EQ(close->payload.substr(0, 2), std::string("\x03\xf1", 2)) << "status 1009, message too big";
      }
    } else {
      ASSERT_TRUE(sent);
      const std::string text = peer.read_text();
      ASSERT_EQ(text.front(), '{') << text;
      const json reply = json::parse(text);
      if (c.expect == Expect::result) {
        EXPECT_EQ(reply.count("error"), 0u) << reply.dump().substr(0, 200);
        if (reply.at("result").is_string()) {
          EXPECT_EQ(reply.dump().size(), limits.max_answer_bytes);
        }
      } else {
        EXPECT_EQ(reply.at("error"), true);
        const std::string reason = reply.at("result").get<std::string>();
        if (c.expect == Expect::parse_error) {
          EXPECT_EQ(reason.rfind("[json.exception.parse_error.", 0), 0u) << reason;
        } else {
          EXPECT_EQ(reason, c.text);
        }
        // The connection goes on.
        ASSERT_TRUE(peer.send_text(R"({"method":"answer"})"));
        EXPECT_EQ(peer.read_text(), R"({"result":42})");
      }
    }
    EXPECT_TRUE(server.serves());
  }
}

// The connection beyond the cap gets HTTP 503 at its handshake; once one closes, a new one gets in.
TEST(JsonWebsocketServerLimits, ConnectionsBeyondTheCapAreRefused) {
  OutputCapture output;
  ServerLimits limits;
  limits.max_connections = 3;
  LimitedServer server(limits);
  ASSERT_TRUE(server.started);
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int i = 0; i < 3; ++i) {
    peers.push_back(std::make_unique<RawPeer>(server.port()));
    ASSERT_TRUE(peers.back()->open("/echo"));
  }
  {
    RawPeer refused(server.port());
    EXPECT_EQ(refused.upgrade("/echo").rfind("HTTP/1.1 503", 0), 0u);
    EXPECT_TRUE(refused.sees_end());
  }
  // As many refusals under way as the cap (peers that send no handshake): the next connection
  // is closed at once, without an answer. On a server of its own, where no earlier refusal may
  // still be ending.
  {
    ServerLimits one;
    one.max_connections = 1;
    LimitedServer small(one);
    ASSERT_TRUE(small.started);
    RawPeer admitted(small.port());
    ASSERT_TRUE(admitted.open("/echo"));
    RawPeer silent(small.port());
    ASSERT_TRUE(silent.connected());
    RawPeer dropped(small.port());
    EXPECT_EQ(dropped.upgrade("/echo"), "");
  }
  // The admitted ones still work; one leaves and makes room.
  ASSERT_TRUE(peers[0]->send_text(R"({"method":"answer"})"));
  EXPECT_EQ(peers[0]->read_text(), R"({"result":42})");
  EXPECT_TRUE(peers[0]->close());
  peers[0].reset();  // the server's side ends once the peer's end is closed too
  EXPECT_TRUE(wait_until([&] { return server.serves(); }));
}

// Each time-out ends a connection that waits too long: before its handshake (read), between
// messages (idle), and a peer that answers no ping; a peer that answers each ping stays.
TEST(JsonWebsocketServerLimits, TimeOutsEndWaitingConnections) {
  OutputCapture output;
  enum class Scenario { silent_before_handshake, idle_after_handshake, no_pong, pongs };
  struct Case {
    const char* what;
    Scenario scenario;
    void (*set)(ServerLimits&);
  };
  const std::vector<Case> cases = {
      {"read time-out before the handshake", Scenario::silent_before_handshake,
       [](ServerLimits& l) { l.read_timeout = milliseconds(200); }},
      {"idle time-out after the handshake", Scenario::idle_after_handshake,
       [](ServerLimits& l) { l.idle_timeout = milliseconds(200); }},
      {"ping unanswered", Scenario::no_pong, [](ServerLimits& l) { l.ping_interval = milliseconds(200); }},
      {"pings answered", Scenario::pongs, [](ServerLimits& l) { l.ping_interval = milliseconds(200); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServerLimits limits;
    c.set(limits);
    LimitedServer server(limits);
    ASSERT_TRUE(server.started);
    RawPeer peer(server.port());
    ASSERT_TRUE(peer.connected());
    switch (c.scenario) {
      case Scenario::silent_before_handshake:
        EXPECT_TRUE(peer.sees_end());
        break;
      case Scenario::idle_after_handshake: {
        ASSERT_TRUE(peer.open("/echo"));
        const std::optional<Frame> close = peer.read_frame();
        ASSERT_TRUE(close.has_value());
        EXPECT_EQ(close->first_byte, 0x88);
        EXPECT_EQ(close->payload.substr(0, 2), std::string("\x03\xe9", 2)) << "status 1001, going away";
        break;
      }
      case Scenario::no_pong: {
        ASSERT_TRUE(peer.open("/echo"));
        const std::optional<Frame> ping = peer.read_frame();
        ASSERT_TRUE(ping.has_value());
        EXPECT_EQ(ping->first_byte, 0x89);
        // Unanswered, the server gives up on the peer: it may send a close frame, then ends.
        for (std::optional<Frame> frame = peer.read_frame(); frame; frame = peer.read_frame())
          EXPECT_NE(frame->first_byte, 0x81) << "no answer was asked for";
        break;
      }
      case Scenario::pongs: {
        // Three pings, each answered: the connection outlives twice the interval several times
        // over and still answers.
        ASSERT_TRUE(peer.open("/echo"));
        for (int i = 0; i < 3; ++i) {
          const std::optional<Frame> ping = peer.read_frame();
          ASSERT_TRUE(ping.has_value()) << "ping " << i;
          ASSERT_EQ(ping->first_byte, 0x89) << "ping " << i;
          ASSERT_TRUE(peer.send_frame(0x8a, ping->payload));
        }
        ASSERT_TRUE(peer.send_text(R"({"method":"answer"})"));
        EXPECT_EQ(peer.read_text(), R"({"result":42})");
        break;
      }
    }
    EXPECT_TRUE(server.serves());
  }
}

// A peer that sends requests and never reads: the server answers one message at a time, so it
// holds one answer at most, and the write time-out then drops the peer. Counted in answers made,
// each of the same size: far fewer than the requests sent.
TEST(JsonWebsocketServerLimits, PeerThatNeverReadsCostsOneAnswer) {
  OutputCapture output;
  ServerLimits limits;
  limits.write_timeout = milliseconds(300);
  LimitedServer server(limits);
  ASSERT_TRUE(server.started);
  constexpr int kRequests = 200;
  constexpr std::size_t kAnswerBytes = std::size_t{1} << 20;
  {
    RawPeer peer(server.port(), milliseconds(10000));
    int small = 4096;
    ::setsockopt(peer.descriptor(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(peer.open("/echo"));
    const std::string request = R"({"method":"big","request":{"n":)" + std::to_string(kAnswerBytes) + "}}";
    for (int i = 0; i < kRequests; ++i)
      if (!peer.send_text(request)) break;  // the server may already have dropped the peer
    ASSERT_TRUE(output.wait_for("did not take its answer in time"));
    // What the kernel's buffers hold plus the one answer in progress: a handful of answers, not 200.
    EXPECT_LE(server.big_calls.load(), 8) << "answers made for a peer that reads none";
  }
  EXPECT_TRUE(server.serves());
}

// The allow-lists: a listed or absent Origin passes, another Origin or a Host not listed gets 403.
TEST(JsonWebsocketServerLimits, OriginAndHostAllowLists) {
  OutputCapture output;
  struct Case {
    const char* what;
    std::vector<std::string> origins;
    std::vector<std::string> hosts;
    std::string origin;  // "" sends no Origin
    std::string host;    // "" sends 127.0.0.1:<port>
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"no lists, any origin", {}, {}, "http://elsewhere.example", "", true},
      {"listed origin", {"http://localhost:8080"}, {}, "http://localhost:8080", "", true},
      {"listed origin, other case", {"http://LocalHost:8080"}, {}, "HTTP://localhost:8080", "", true},
      {"no Origin (a program)", {"http://localhost:8080"}, {}, "", "", true},
      {"other origin", {"http://localhost:8080"}, {}, "http://evil.example", "", false},
      {"listed origin on another port", {"http://localhost:8080"}, {}, "http://localhost:8081", "", false},
      {"origin with the default port left out", {"http://localhost"}, {}, "http://localhost", "", true},
      {"host listed without a port: any port", {}, {"127.0.0.1"}, "", "", true},
      {"host listed with its port", {}, {"localhost:1234"}, "", "localhost:1234", true},
      {"host listed with another port", {}, {"localhost:1234"}, "", "localhost:1235", false},
      {"rebound name", {}, {"localhost", "127.0.0.1"}, "", "attacker.example:80", false},
      {"IPv6 host in brackets", {}, {"[::1]"}, "", "[::1]:9000", true},
      {"both lists, both right", {"http://app"}, {"app"}, "http://app", "app", true},
      {"both lists, origin wrong", {"http://app"}, {"app"}, "http://other", "app", false},
      // Bound to every address: a page of the dashboard's port on the name the handshake used.
      {"same name, page port", {"http://*:8080"}, {}, "http://robot.lan:8080", "robot.lan:9000", true},
      {"same name, other page port", {"http://*:8080"}, {}, "http://robot.lan:8081", "robot.lan:9000", false},
      {"another name, page port", {"http://*:8080"}, {}, "http://evil.example:8080", "robot.lan:9000", false},
      {"no Origin, any name", {"http://*:8080"}, {}, "", "anything.example:9000", true},
      {"own Host as origin", {"http://*"}, {}, "http://robot.lan:9000", "robot.lan:9000", true},
      {"own name, other port", {"http://*"}, {}, "http://robot.lan:8080", "robot.lan:9000", false},
      {"the origin null", {"http://*:8080"}, {}, "null", "robot.lan:9000", false},
      // The one parser's edges: whitespace, an unbracketed IPv6 Host, an empty name.
      {"spaces around the Host", {}, {"localhost"}, "", " localhost:1 ", true},
      {"unbracketed IPv6 Host", {}, {"::1"}, "", "::1", false},
      {"unbracketed IPv6 entry", {}, {"::1"}, "", "[::1]:80", true},
      {"empty Host name", {}, {"localhost"}, "", ":80", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LimitedServer server(ServerLimits{}, c.origins, c.hosts);
    ASSERT_TRUE(server.started);
    RawPeer peer(server.port());
    const std::string head = peer.upgrade("/echo", c.origin.empty() ? "" : "Origin: " + c.origin + "\r\n", c.host);
    if (c.accepted) {
      EXPECT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
      ASSERT_TRUE(peer.send_text(R"({"method":"answer"})"));
      EXPECT_EQ(peer.read_text(), R"({"result":42})");
    } else {
      EXPECT_EQ(head.rfind("HTTP/1.1 403", 0), 0u) << head;
      EXPECT_TRUE(peer.sees_end());
    }
  }
}

// Peers nobody here wrote: curl's cross-origin handshake gets 403; Python's websockets with the
// listed origin and our client (which sends none) get their answers.
TEST(JsonWebsocketServerLimits, AllowListsAgainstOtherPeers) {
  OutputCapture output;
  LimitedServer server(ServerLimits{}, {"http://good.example"}, {"127.0.0.1"});
  ASSERT_TRUE(server.started);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/echo";
  const auto run = [](const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    if (pipe == nullptr) return out;
    char chunk[256];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
    ::pclose(pipe);
    return out;
  };
  const std::string curl =
      "curl -s -o /dev/null -w '%{http_code}' --max-time 5 -H 'Connection: Upgrade' "
      "-H 'Upgrade: websocket' -H 'Sec-WebSocket-Version: 13' "
      "-H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' ";
  EXPECT_EQ(run(curl + "-H 'Origin: http://evil.example' " + url), "403");
  EXPECT_EQ(run(curl + "-H 'Origin: http://good.example' -H 'Host: rebound.example' " + url), "403");
  const std::string python =
      "/usr/bin/python3 -c 'import asyncio, websockets\n"
      "async def main():\n"
      "    async with websockets.connect(\"ws://127.0.0.1:" +
      std::to_string(server.port()) +
      "/echo\", origin=\"http://good.example\", open_timeout=5) as ws:\n"
      "        await ws.send(\"{\\\"method\\\":\\\"answer\\\"}\")\n"
      "        print(await asyncio.wait_for(ws.recv(), 5))\n"
      "asyncio.run(main())'";
  EXPECT_EQ(run(python), "{\"result\":42}\n");
  json out;
  EXPECT_TRUE(JsonWebsocketClient::call_method("127.0.0.1", server.port(), "echo", "answer", nullptr, out, 5.0));
  EXPECT_EQ(out, json({{"result", 42}}));
}

// Two servers on one port, one on ::1 and one on 127.0.0.1: stopping one ends its connections
// only; the other's connection goes on.
TEST(JsonWebsocketServerLimits, EachServerEndsOnlyItsOwnConnections) {
  OutputCapture output;
  // The port that the system picked for ::1 may be taken on 127.0.0.1 by another program before
  // the second server binds it: then both start again on another port.
  std::unique_ptr<LimitedServer> six;
  std::unique_ptr<LimitedServer> four;
  for (int attempt = 0; attempt < 20 && (four == nullptr || !four->started); ++attempt) {
    four.reset();
    six =
        std::make_unique<LimitedServer>(ServerLimits{}, std::vector<std::string>{}, std::vector<std::string>{}, "::1");
    if (!six->started) GTEST_SKIP() << "no IPv6 loopback";
    four = std::make_unique<LimitedServer>(ServerLimits{}, std::vector<std::string>{}, std::vector<std::string>{},
                                           "127.0.0.1", six->port());
  }
  ASSERT_TRUE(four->started) << "no port free on both loopback addresses in 20 tries";
  ASSERT_EQ(four->port(), six->port());
  RawPeer on_four(four->port());
  ASSERT_TRUE(on_four.open("/echo"));
  json out;
  const std::uint16_t port = six->port();
  EXPECT_TRUE(JsonWebsocketClient::call_method("::1", port, "echo", "answer", nullptr, out, 5.0));
  six->server.stop_listening();
  ASSERT_TRUE(on_four.send_text(R"({"method":"answer"})"));
  EXPECT_EQ(on_four.read_text(), R"({"result":42})");
  EXPECT_FALSE(JsonWebsocketClient::call_method("::1", port, "echo", "answer", nullptr, out, 5.0));
}

// Standard output on a pipe that nobody reads: the server's lines (one per text that is not
// JSON) fill the pipe, and the server still answers every message; the lines beyond the queue
// are counted in one line once the pipe is read again.
TEST(JsonWebsocketServerLimits, UnreadStandardOutputDoesNotStopServing) {
  LimitedServer server{ServerLimits{}};
  ASSERT_TRUE(server.started);
  std::cout.flush();
  std::fflush(stdout);
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  ::fcntl(pipe_ends[0], F_SETPIPE_SZ, 4096);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(pipe_ends[1], STDOUT_FILENO);
  // Nothing of the test itself writes to standard output until it is restored.
  constexpr int kMessages = 3000;
  int answered = 0;
  {
    RawPeer peer(server.port());
    if (peer.open("/echo")) {
      for (int i = 0; i < kMessages; ++i) {
        if (!peer.send_text("not json " + std::to_string(i))) break;
        if (peer.read_text().find("parse_error") != std::string::npos) ++answered;
      }
    }
  }
  // Read the pipe until the writer has put out everything, the count of dropped lines included.
  ::fcntl(pipe_ends[0], F_SETFL, O_NONBLOCK);
  std::string lines;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  char chunk[4096];
  bool flushed = false;
  while (!flushed && Clock::now() < deadline) {
    for (ssize_t n; (n = ::read(pipe_ends[0], chunk, sizeof chunk)) > 0;)
      lines.append(chunk, static_cast<std::size_t>(n));
    flushed = tolvek_utils::flush_queued_lines(milliseconds(10));
  }
  std::cout.flush();
  for (ssize_t n; (n = ::read(pipe_ends[0], chunk, sizeof chunk)) > 0;)
    lines.append(chunk, static_cast<std::size_t>(n));
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(pipe_ends[1]);
  EXPECT_TRUE(flushed);
  ::close(pipe_ends[0]);
  EXPECT_EQ(answered, kMessages);
  EXPECT_NE(lines.find(" lines dropped\n"), std::string::npos) << "the pipe held them all: make it fill";
}

// ---------------------------------------------------------------------------------------------
// The client against servers that misbehave

// A server written on Beast that completes the handshake (or not) and then misbehaves in one way.
class MisbehavingServer {
 public:
  enum class Way { no_handshake, no_answer, drip, huge_frame, answer_then_ignore_close };

  explicit MisbehavingServer(Way way) : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this, way] { serve(way); });
  }
  ~MisbehavingServer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::size_t bytes_sent() const { return sent_.load(); }

 private:
  // Holds the connection open until the test ends.
  void hold() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return quit_; });
  }
  bool quitting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return quit_;
  }

  void serve(Way way) {
    namespace beast = boost::beast;
    boost::system::error_code error;
    boost::asio::ip::tcp::socket socket(io_);
    acceptor_.accept(socket, error);
    if (error) return;
    if (way == Way::no_handshake) return hold();
    beast::websocket::stream<boost::asio::ip::tcp::socket> ws(std::move(socket));
    ws.accept(error);
    if (error) return;
    beast::flat_buffer buffer;
    ws.read(buffer, error);
    if (error) return;
    auto& raw = ws.next_layer();
    switch (way) {
      case Way::no_answer:
        return hold();
      case Way::drip: {
        // A frame that promises 100 bytes, sent one byte every 20 ms.
        const std::string head = {'\x81', 100};
        boost::asio::write(raw, boost::asio::buffer(head), error);
        for (int i = 0; i < 100 && !error && !quitting(); ++i) {
          boost::asio::write(raw, boost::asio::buffer("x", 1), error);
          std::unique_lock<std::mutex> lock(mutex_);
          changed_.wait_for(lock, milliseconds(20), [&] { return quit_; });
        }
        return hold();
      }
      case Way::huge_frame: {
        // A frame that promises 1 GiB; as much of it as the client takes.
        std::string head = {'\x81', 127};
        const std::uint64_t length = std::uint64_t{1} << 30;
        for (int shift = 56; shift >= 0; shift -= 8) head.push_back(static_cast<char>((length >> shift) & 0xff));
        boost::asio::write(raw, boost::asio::buffer(head), error);
        raw.non_blocking(true);
        const std::string chunk(1 << 16, 'x');
        while (!error && !quitting() && sent_.load() < length) {
          const std::size_t n = raw.write_some(boost::asio::buffer(chunk), error);
          sent_ += n;
          if (error == boost::asio::error::would_block) {
            error = {};
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait_for(lock, milliseconds(5), [&] { return quit_; });
          }
        }
        return;
      }
      case Way::answer_then_ignore_close:
        ws.text(true);
        ws.write(boost::asio::buffer(std::string(R"({"result":"early"})")), error);
        return hold();  // the client's close is never answered
      case Way::no_handshake:
        return;
    }
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> sent_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool quit_ = false;
  std::thread thread_;
};

// The time-out bounds the whole call, whatever the server does; an answer longer than the
// client's limit is refused without being read; an answer that came is a success even when the
// close is never answered. A failed call leaves the response as it was.
TEST(JsonWebsocketClient, MisbehavingServers) {
  using Way = MisbehavingServer::Way;
  struct Case {
    const char* what;
    Way way;
    double timeout;
    bool result;
    json response;
  };
  const std::vector<Case> cases = {
      {"no handshake", Way::no_handshake, 0.3, false, "untouched"},
      {"no answer", Way::no_answer, 0.3, false, "untouched"},
      {"answer drips in", Way::drip, 0.3, false, "untouched"},
      {"answer beyond the limit", Way::huge_frame, 5.0, false, "untouched"},
      {"close never answered", Way::answer_then_ignore_close, 5.0, true, {{"result", "early"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MisbehavingServer server(c.way);
    OutputCapture output;
    JsonWebsocketClient client("127.0.0.1", server.port(), "any");
    client.set_max_answer_bytes(1 << 20);
    const auto start = Clock::now();
    const bool result = client.send("m", nullptr, c.timeout);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    json response = "untouched";
    if (result) client.get_response(response);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(response, c.response);
    // Generous against a loaded machine; a deadline restarted per step, or none, takes far longer.
    EXPECT_LT(seconds, std::max(c.timeout, 1.0) + 2.0);
    if (c.way == Way::huge_frame) {
      EXPECT_LT(server.bytes_sent(), std::size_t{64} << 20) << "the client read what it was to refuse";
    }
  }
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

// JSON over UDP: a server that publishes bound methods on one UDP port, one datagram per request
// and per answer, and the matching client that calls one method and waits for its answer.
//
// Exposure: an answer can be far larger than the request that asked for it (a short call of a
// method with a long result), and UDP does not prove the sender's address, so a server reachable
// from an open network can be made to send large answers to a spoofed address. Bind it to a
// trusted address (set_bind_address), keep it off networks you do not trust, or filter it.
//
// Limits a host should know:
// - Requests and answers are read up to 4096 bytes. A longer request is cut and answered with a
//   parse error; that answer, quoting the cut text, may itself be cut at the client, which then
//   raises the parser's exception from send. An answer longer than one datagram can carry
//   (65507 bytes) is not sent, and the client times out.
// - Every malformed datagram queues one line for standard output (console.h's queue_line): the
//   listening thread never waits on standard output; lines beyond the queue's bound are counted
//   and dropped.
// - A request nested deeper than ServerLimits::max_depth (64) gets the parse-error answer.
// - An asynchronous method holds the listening thread until it completes or call_timeout passes
//   (then the failure answer goes out and the late result is dropped): one call at a time.
#ifndef TOLVEK_UTILS_JSON_UDP_H
#define TOLVEK_UTILS_JSON_UDP_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/halvorn_export.h"
#include "tolvek_utils/detail/method_registry.h"
#include "tolvek_utils/method_server.h"
#include "tolvek_utils/server_limits.h"

namespace tolvek_utils {

class HALVORN_API JsonUDPServer : public IJsonMethodServer {
 public:
  // Port 0 lets the system pick a free port; local_port tells which.
  explicit JsonUDPServer(std::uint32_t port);
  ~JsonUDPServer();
  JsonUDPServer(const JsonUDPServer&) = delete;
  JsonUDPServer& operator=(const JsonUDPServer&) = delete;

  // The local IPv4 address to listen on, as numeric dotted text ("127.0.0.1"); the default,
  // "0.0.0.0", is every local address. Set before start_listening: false (with a line) for text
  // that is not a dotted IPv4 address, or while the server listens.
  bool set_bind_address(const std::string& address);
  // Binds the socket on the bind address and starts the listening thread. False when the port
  // is taken, on a socket error, or when the server already listens (which keeps running).
  bool start_listening() override;
  // Stops and joins the listening thread and closes the socket; does nothing when idle. From a
  // handler it only stops the loop, which ends once that request is answered; a later
  // stop_listening (or the destructor) on another thread joins the thread and closes the socket.
  void stop_listening() override;
  // Refused (false) while the server listens: the tables are read by the listening thread unlocked.
  bool bind_method(const std::string& name, MethodHandler handler, const std::vector<ArgPair>& arguments) override;
  // The same for a method that completes later, from any thread; refused in the same cases.
  bool bind_async_method(const std::string& name, AsyncMethodHandler handler,
                         const std::vector<ArgPair>& arguments) override;
  bool check_if_method_exists(const std::string& name) const;
  // The limits this server applies: max_depth and call_timeout (the others are the stream
  // transports'). Ignored, with a line, while the server listens.
  void set_limits(const ServerLimits& limits);
  const ServerLimits& limits() const { return server_limits; }
  static CheckResult message_preprocessing(nlohmann::json& message);
  static bool check_arguments(nlohmann::json& request, const std::vector<ArgPair>& arguments, nlohmann::json& response);

  // The receive loop of the listening thread.
  void listen();
  // The answer to one received text: a compact JSON response, or the bare reason when the
  // message check fails. Never throws for anything in the text.
  std::string read_message(const std::string& text) const;
  // Dispatches one request message and returns the compact JSON text of the response.
  std::string call_method(nlohmann::json& message) const;

  // The bound UDP port while listening, else 0.
  std::uint32_t local_port() const { return bound_port.load(); }
  // The address the server listens on (or will), as dotted text.
  std::string bind_address() const;

 private:
  void close_socket();

  detail::MethodRegistry registry;
  ServerLimits server_limits;
  std::thread listener;
  std::atomic<bool> running{false};
  std::uint32_t port;
  int socket_fd = -1;
  sockaddr_in peer_address{};
  socklen_t address_length = sizeof(sockaddr_in);
  std::uint32_t buffer_size = 4096;
  std::atomic<std::uint32_t> bound_port{0};
  std::atomic<in_addr_t> listen_address{htonl(INADDR_ANY)};  // network byte order
};

class HALVORN_API JsonUDPClient {
 public:
  // address: dotted IPv4 text (no host names); timeout: whole seconds, 0 waits without limit.
  JsonUDPClient(const std::string& address, std::uint32_t port, std::uint32_t timeout);
  JsonUDPClient(const JsonUDPClient&) = delete;
  JsonUDPClient& operator=(const JsonUDPClient&) = delete;

  // Sends {"method", "request"} from a socket of this call's own and waits for the answer: the
  // first datagram from the server's port (datagrams from other ports are passed over, within
  // the same time-out). True when an answer arrived, parsed, and holds no "error". An answer that is not JSON raises
  // nlohmann::json::parse_error. The socket is closed before send returns, on every way out.
  bool send(const std::string& method, const nlohmann::json& request);
  // The whole last answer (the object with "result", and "error" on failure); null before any.
  void get_response(nlohmann::json& out) const;
  // One call on a client of its own; out receives the answer, or null when none arrived.
  static bool call_method(const std::string& address, std::uint32_t port, const std::string& method,
                          const nlohmann::json& request, nlohmann::json& out, std::uint32_t timeout);

 private:
  std::string address;
  std::uint32_t port;
  std::uint32_t timeout;
  sockaddr_in server_address{};
  socklen_t address_length = sizeof(sockaddr_in);
  std::uint32_t buffer_size = 4096;
  nlohmann::json response;
};

}  // namespace tolvek_utils

#endif

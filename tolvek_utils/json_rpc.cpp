// JSON-RPC 2.0 over HTTP: the server's HTTP endpoint, listener thread and life cycle around the
// JSON-RPC dispatcher, and the client that is the dispatcher's HTTP connector on the calling side.
#include "tolvek_utils/json_rpc.h"

#include <dirent.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <utility>

#include "tolvek_utils/detail/method_registry.h"

namespace tolvek_utils {

using nlohmann::json;

namespace {

constexpr std::uint32_t kMaxPort = 65535;
// start_listening gives the listener this long to report that it runs.
constexpr auto kStartWait = std::chrono::seconds(6);
constexpr auto kPollInterval = std::chrono::microseconds(200);
constexpr int kSweepRounds = 50;  // polls between two sweeps of accepted connections while stopping

// The server whose request the current thread is serving, so that a handler that stops its own
// server does not wait for itself.
thread_local const void* serving_server = nullptr;

class ServingScope {
 public:
  explicit ServingScope(const void* server) : previous_(serving_server) { serving_server = server; }
  ~ServingScope() { serving_server = previous_; }
  ServingScope(const ServingScope&) = delete;
  ServingScope& operator=(const ServingScope&) = delete;

 private:
  const void* previous_;
};

// The listening socket may rebind an address whose old connections linger in TIME_WAIT (a restart
// on the same port), but not share a port that another socket listens on: the HTTP library's
// default, SO_REUSEPORT, would let a second server bind the same port and take half its calls.
void listening_socket_options(int socket) {
  const int yes = 1;
  ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// Ends the reading side of the connections accepted on `port` in this process. A worker of a
// kept-alive connection waits for the next request up to the keep-alive time-out, and the end of
// the accept loop waits for its workers; after this a waiting worker sees the end of its
// connection at once, while a reply that is being written still goes out.
void end_accepted_connections(std::uint16_t port) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
    const int socket = static_cast<int>(fd);
    int type = 0;
    int listening = 1;
    socklen_t length = sizeof type;
    if (::getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) continue;
    length = sizeof listening;
    if (::getsockopt(socket, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || listening != 0) continue;
    sockaddr_storage local{};
    length = sizeof local;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0) continue;
    std::uint16_t local_port = 0;
    if (local.ss_family == AF_INET)
      local_port = ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
    else if (local.ss_family == AF_INET6)
      local_port = ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port);
    if (local_port != port) continue;
    sockaddr_storage peer{};
    length = sizeof peer;
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
    ::shutdown(socket, SHUT_RD);
  }
  ::closedir(dir);
}

// A failed exchange: no answer, or one whose status is not 200.
[[noreturn]] void throw_connector_error() {
  throw JsonRPCException(json_rpc_code::kClientConnectorError, "client connector error, received status != 200");
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Server

JsonRPCServer::JsonRPCServer(const std::string& host, std::uint32_t port)
    : http_server(std::make_unique<httplib::Server>()), host(host), port(port) {
  http_server->set_tcp_nodelay(true);
  http_server->set_socket_options(listening_socket_options);
  http_server->set_keep_alive_max_count(json_rpc_http::kKeepAliveMaxCount);
  http_server->set_keep_alive_timeout(json_rpc_http::kKeepAliveTimeoutSeconds);
  http_server->set_read_timeout(json_rpc_http::kReadTimeoutSeconds, 0);
  http_server->set_write_timeout(json_rpc_http::kWriteTimeoutSeconds, 0);
  http_server->Post("/", [this](const httplib::Request& request, httplib::Response& reply) {
    const ServingScope scope(this);
    reply.status = 200;
    reply.set_content(rpc_server.handle_request(request.body), "application/json");
  });
}

JsonRPCServer::~JsonRPCServer() { stop_listening(); }

bool JsonRPCServer::start_listening() {
  if (port > kMaxPort) {
    std::cout << "Port number must be between 0 and 65535" << std::endl;
    return false;
  }
  if (http_server->is_running() && !stop_sent.load()) return false;
  halt_listener();  // a listener that one of its own handlers stopped

  int bound = static_cast<int>(port);
  if (port == 0) {
    bound = http_server->bind_to_any_port(host, AI_CANONNAME);
    if (bound < 0) return false;
  } else if (!http_server->bind_to_port(host, bound, AI_CANONNAME)) {
    return false;
  }

  bound_port.store(static_cast<std::uint32_t>(bound));
  stop_sent.store(false);
  listener_done.store(false);
  listener = std::thread([this] {
    http_server->listen_after_bind();
    listener_done.store(true);
  });
  // The steady clock: a step of the wall clock neither cuts the wait short nor stretches it.
  const auto deadline = std::chrono::steady_clock::now() + kStartWait;
  while (!http_server->is_running()) {
    if (listener_done.load() || std::chrono::steady_clock::now() > deadline) {
      // No running report: stop the listener rather than leave a server that may start later
      // behind a start that said it failed.
      halt_listener();
      return false;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  return true;
}

void JsonRPCServer::stop_listening() {
  if (serving_server == this) {
    // Called from a handler of this server: its worker cannot wait for the listener, which waits
    // for the workers. Stop the accept loop; a later start_listening or the destructor joins.
    request_stop();
    return;
  }
  halt_listener();
}

void JsonRPCServer::request_stop() {
  // The HTTP server's stop acts only on a running accept loop, and must run once per loop.
  if (http_server->is_running() && !stop_sent.exchange(true)) http_server->stop();
}

void JsonRPCServer::halt_listener() {
  if (!listener.joinable()) return;
  // The accept loop may not have begun yet: keep asking until it has run and ended. Once it is
  // stopped, connections it accepted are ended too, now and then, since a worker may take up a
  // queued connection after the first sweep.
  for (int round = 0; !listener_done.load(); ++round) {
    request_stop();
    if (stop_sent.load() && round % kSweepRounds == 0)
      end_accepted_connections(static_cast<std::uint16_t>(bound_port.load()));
    std::this_thread::sleep_for(kPollInterval);
  }
  listener.join();
  bound_port.store(0);
}

bool JsonRPCServer::bind_method(const std::string& name, MethodHandler handler, const std::vector<ArgPair>& arguments) {
  if (listener.joinable()) return detail::refuse_bind_while_listening(name);
  std::vector<std::string> parameter_names;
  parameter_names.reserve(arguments.size());
  for (const ArgPair& argument : arguments) parameter_names.push_back(argument.name);
  // A method handler already takes the parameter array as its one JSON value.
  return rpc_server.add_procedure(name, std::move(handler), std::move(parameter_names));
}

// ---------------------------------------------------------------------------------------------
// Client

JsonRPCClient::JsonRPCClient(const char* host, int port, double timeout)
    : rpc_client(*this),
      http_client(std::make_unique<httplib::Client>(host == nullptr ? std::string() : std::string(host), port)),
      timeout(timeout),
      port_in_range(port >= 0 && port <= static_cast<int>(kMaxPort)) {
  http_client->set_tcp_nodelay(true);
  http_client->set_keep_alive(true);
  http_client->set_read_timeout(json_rpc_http::kReadTimeoutSeconds, 0);
  http_client->set_write_timeout(json_rpc_http::kWriteTimeoutSeconds, 0);
  apply_connection_timeout();
}

JsonRPCClient::~JsonRPCClient() { http_client->stop(); }

void JsonRPCClient::apply_connection_timeout() {
  // The whole seconds; a negative or NaN time-out counts as 0 instead of an undefined conversion.
  constexpr double kLongest = 1e9;
  const std::time_t seconds = timeout >= 1.0 ? static_cast<std::time_t>(timeout < kLongest ? timeout : kLongest) : 0;
  http_client->set_connection_timeout(seconds, 0);
}

std::string JsonRPCClient::Send(const std::string& request) {
  apply_connection_timeout();
  // A port beyond 65535 would reach the port it wraps around to; it reaches nothing instead.
  if (!port_in_range) throw_connector_error();
  const httplib::Result result = http_client->Post("/", request, "application/json");
  if (!result || result->status != 200) throw_connector_error();
  return result->body;
}

bool JsonRPCClient::send(const std::string& method, const json& request) {
  try {
    json params = json::array();
    params.push_back(request);
    response = rpc_client.call_method(0, method, params);
    return true;
  } catch (const JsonRPCException& error) {
    std::cout << error.what() << std::endl;
  } catch (const json::exception& error) {
    std::cout << error.what() << std::endl;
  }
  return false;
}

void JsonRPCClient::get_response(json& out) const { out = response; }

bool JsonRPCClient::call_method(const std::string& host, std::uint32_t port, const std::string& method,
                                const json& request, json& out, std::uint32_t timeout) {
  JsonRPCClient client(host.c_str(), static_cast<int>(port), static_cast<double>(timeout));
  const bool answered = client.send(method, request);
  client.get_response(out);
  return answered;
}

}  // namespace tolvek_utils

// JSON-RPC 2.0 over HTTP: the server's life cycle, binding and settings around its HTTP transport
// and dispatcher, and the client that is the dispatcher's HTTP connector on the calling side.
#include "tolvek_utils/json_rpc.h"

#include <chrono>
#include <cmath>
#include <iostream>
#include <utility>

#include "tolvek_utils/detail/http_client.h"
#include "tolvek_utils/detail/http_server.h"
#include "tolvek_utils/detail/method_registry.h"

namespace tolvek_utils {

using nlohmann::json;

namespace {

// Guards two narrowing casts to 16 bits. Without the check a server port of 65536 would become 0,
// which asks the system for any free port; the client makes no connection for a port outside the
// range.
constexpr std::uint32_t kMaxPort = 65535;

// A failed exchange: no answer, or one whose status is not 200.
[[noreturn]] void throw_connector_error() {
  throw JsonRPCException(json_rpc_code::kClientConnectorError, "client connector error, received status != 200");
}

// Index i here and in defaults_of is the same argument, and the dispatcher relies on that when it
// fills positions from named parameters. An empty list gives no names, so a call with named
// parameters is then refused.
std::vector<std::string> names_of(const std::vector<ArgPair>& arguments) {
  std::vector<std::string> names;
  names.reserve(arguments.size());
  for (const ArgPair& argument : arguments) names.push_back(argument.name);
  return names;
}

std::vector<std::optional<json>> defaults_of(const std::vector<ArgPair>& arguments) {
  std::vector<std::optional<json>> defaults;
  defaults.reserve(arguments.size());
  for (const ArgPair& argument : arguments) defaults.push_back(argument.default_value);
  return defaults;
}

// Returns void so that a setter can refuse in a single return statement; the caller sees only the
// printed line, and the old setting stays.
void refuse_setting_while_listening(const char* setting) {
  std::cout << "Cannot change the " << setting << " while the server is listening." << std::endl;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Server

JsonRPCServer::JsonRPCServer(const std::string& host, std::uint32_t port)
    : service(std::make_unique<detail::JsonRpcHttpService>(rpc_server)),
      transport(std::make_unique<detail::HttpServerCore>(*service)),
      host(host),
      port(port) {}

// Stopping comes first, while every member still exists: the transport was built on the service,
// and the service on the dispatcher.
JsonRPCServer::~JsonRPCServer() { stop_listening(); }

bool JsonRPCServer::start_listening() {
  if (port > kMaxPort) {
    std::cout << "Port number must be between 0 and 65535" << std::endl;
    return false;
  }
  if (transport->accepting()) return false;
  transport->stop();  // a run that one of its own handlers stopped: join it
  bound_port.store(0);
  listen_failure.clear();
  // A result of 0 can only mean failure, because a requested port 0 comes back as the port the
  // system picked. The reason is then in listen_failure.
  const std::uint16_t bound = transport->start(host, static_cast<std::uint16_t>(port), listen_failure);
  if (bound == 0) return false;
  bound_port.store(bound);
  return true;
}

void JsonRPCServer::stop_listening() {
  transport->stop();
  // After a stop from inside a handler this already reads 0 although threads remain, so the
  // setters and binders, which ask has_threads, still refuse.
  bound_port.store(0);
}

bool JsonRPCServer::bind_method(const std::string& name, MethodHandler handler, const std::vector<ArgPair>& arguments) {
  // Asks for threads, not for accepting: a run stopped by its own handler may still be looking up
  // procedures, and the dispatcher's table has no lock.
  if (transport->has_threads()) return detail::refuse_bind_while_listening(name);
  // A method handler already takes the parameter array as its one JSON value.
  return rpc_server.add_procedure(name, std::move(handler), names_of(arguments), defaults_of(arguments));
}

bool JsonRPCServer::bind_async_method(const std::string& name, AsyncMethodHandler handler,
                                      const std::vector<ArgPair>& arguments) {
  if (transport->has_threads()) return detail::refuse_bind_while_listening(name);
  // Once one such method is registered, the dispatcher takes even single requests through its
  // stepwise run instead of answering them directly.
  return rpc_server.add_async_procedure(name, std::move(handler), names_of(arguments), defaults_of(arguments));
}

void JsonRPCServer::set_limits(const ServerLimits& limits) {
  if (transport->has_threads()) return refuse_setting_while_listening("limits");
  // The dispatcher and the transport each keep a copy, and limits() reads the dispatcher's, so
  // both must change together.
  rpc_server.set_limits(limits);
  transport->rules.limits = limits;
}

const ServerLimits& JsonRPCServer::limits() const { return rpc_server.limits(); }

void JsonRPCServer::set_fill_named_defaults(bool fill) {
  if (transport->has_threads()) return refuse_setting_while_listening("parameter defaults");
  rpc_server.set_fill_named_defaults(fill);
}

void JsonRPCServer::set_allowed_hosts(std::vector<std::string> hosts) {
  if (transport->has_threads()) return refuse_setting_while_listening("allowed hosts");
  transport->rules.allowed_hosts = std::move(hosts);
}

void JsonRPCServer::set_allowed_origins(std::vector<std::string> origins) {
  if (transport->has_threads()) return refuse_setting_while_listening("allowed origins");
  transport->rules.allowed_origins = std::move(origins);
}

std::uint64_t JsonRPCServer::unanswered_requests() const { return transport->unanswered(); }

// ---------------------------------------------------------------------------------------------
// Client

JsonRPCClient::JsonRPCClient(const char* host, int port, double timeout)
    : rpc_client(*this),
      connection(port >= 0 && port <= static_cast<int>(kMaxPort)
                     ? std::make_unique<detail::HttpRpcClientConnection>(host == nullptr ? std::string() : host,
                                                                         static_cast<std::uint16_t>(port))
                     : nullptr),
      timeout(timeout) {}

// Defined here because the header only forward-declares the connection type, which unique_ptr must
// see complete to delete.
JsonRPCClient::~JsonRPCClient() = default;

std::string JsonRPCClient::Send(const std::string& request) {
  // A port beyond 65535 would reach the port it wraps around to; it reaches nothing instead.
  if (connection == nullptr) throw_connector_error();
  // The whole seconds, as the connection time-out always was; below one second the time-out
  // itself, and a negative or NaN one as no time at all.
  constexpr double kLongest = 1e9;
  // For example 2.9 gives 2 seconds, 0.5 stays 0.5, and NaN fails the comparison and gives 0. The
  // cap of 1e9 seconds is 1e18 nanoseconds, which still fits a 64-bit tick count.
  const double seconds = !(timeout > 0.0) ? 0.0 : timeout >= 1.0 ? std::floor(std::min(timeout, kLongest)) : timeout;
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  unsigned status = 0;
  std::string body;
  if (!connection->post(request, deadline, max_answer_bytes, status, body) || status != 200) throw_connector_error();
  return body;
}

bool JsonRPCClient::send(const std::string& method, const json& request) {
  try {
    json params = json::array();
    // The request becomes one element even when it is an array itself: [1,2] is sent as [[1,2]].
    params.push_back(request);
    // Assigned only once the call has returned, so a throw leaves the earlier result. The id is
    // always 0, and the answer's id is checked for presence, not for its value.
    response = rpc_client.call_method(0, method, params);
    return true;
  } catch (const JsonRPCException& error) {
    std::cout << error.what() << std::endl;
  } catch (const json::exception& error) {
    // Reached, for instance, when the request holds text that is not UTF-8, which fails while the
    // request is being serialised.
    std::cout << error.what() << std::endl;
  }
  return false;
}

void JsonRPCClient::get_response(json& out) const { out = response; }

std::size_t JsonRPCClient::peak_buffered_bytes() const {
  return connection == nullptr ? 0 : connection->peak_buffered_bytes();
}

bool JsonRPCClient::call_method(const std::string& host, std::uint32_t port, const std::string& method,
                                const json& request, json& out, std::uint32_t timeout) {
  // A port too large for int turns negative here, and the constructor rejects it like 70000: the
  // call fails without connecting.
  JsonRPCClient client(host.c_str(), static_cast<int>(port), static_cast<double>(timeout));
  const bool answered = client.send(method, request);
  // Runs after a failure too: the new client's response is still null, so out never keeps an older
  // value.
  client.get_response(out);
  return answered;
}

}  // namespace tolvek_utils

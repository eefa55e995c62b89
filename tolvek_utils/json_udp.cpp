// JSON over UDP: the server's socket and listening thread around the shared method registry, and
// the client's one-datagram call.
#include "tolvek_utils/json_udp.h"

#include <arpa/inet.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <utility>

#include "tolvek_utils/console.h"
#include "tolvek_utils/detail/member_thread.h"
#include "tolvek_utils/detail/udp_socket.h"
#include "tolvek_utils/network.h"

namespace tolvek_utils {

using nlohmann::json;

namespace {

// The largest datagram either side reads, in bytes.
constexpr std::uint32_t kBufferSize = 4096;

// The UDP server's texts, built once rather than per datagram.
const detail::TransportTexts& udp_texts() {
  static const detail::TransportTexts texts = detail::TransportTexts::udp();
  return texts;
}

// A received datagram's text ends at its first zero byte or at its last byte.
std::string text_of(const char* data, std::size_t size) {
  const void* zero = std::memchr(data, 0, size);
  return std::string(data, zero == nullptr ? size : static_cast<std::size_t>(static_cast<const char*>(zero) - data));
}

// One datagram of at most size bytes into buffer; the sender's address into from. The received
// text, or nothing after a time-out or an error.
std::optional<std::string> receive_text(int socket, char* buffer, std::size_t size, sockaddr_in& from,
                                        socklen_t& from_length) {
  from_length = sizeof from;
  const ssize_t received =
      ::recvfrom(socket, buffer, size, MSG_WAITALL, reinterpret_cast<sockaddr*>(&from), &from_length);
  if (received < 0) return std::nullopt;
  return text_of(buffer, static_cast<std::size_t>(received));
}

bool send_text(int socket, const std::string& text, const sockaddr_in& to, socklen_t to_length) {
  return ::sendto(socket, text.data(), text.size(), MSG_CONFIRM, reinterpret_cast<const sockaddr*>(&to), to_length) >=
         0;
}

// The compact text of {"method": method, "request": request}, keys in ascending order, written
// without copying the request into a new object. Nothing (after a line) for text that is not
// UTF-8, which cannot go out as JSON.
std::optional<std::string> request_text(const std::string& method, const json& request) {
  try {
    return "{\"method\":" + json(method).dump() + ",\"request\":" + request.dump() + "}";
  } catch (const json::type_error& error) {
    std::cout << error.what() << std::endl;
    return std::nullopt;
  }
}

// True unless the answer is an object with "error"; a failure's "result" (or the lack of one)
// is written to standard output.
bool answer_reports_success(const json& answer) {
  if (!answer.is_object() || !answer.contains("error")) return true;
  if (answer.contains("result"))
    std::cout << answer["result"].dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
  else
    std::cout << "Unknown error at json websocket server" << std::flush;
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Server

JsonUDPServer::JsonUDPServer(std::uint32_t port) : port(port) {}

JsonUDPServer::~JsonUDPServer() { stop_listening(); }

bool JsonUDPServer::start_listening() {
  if (listener.joinable()) {
    if (running.load() || listener.get_id() == std::this_thread::get_id()) {
      std::cout << "Server is already listening on port " << bound_port.load() << "." << std::endl;
      return false;
    }
    stop_listening();  // a thread told to stop by one of its own handlers: join it and close its socket
  }
  if (!is_port_available("localhost", port)) {
    std::cout << "Port " << port << " is unavailable." << std::endl;
    return false;
  }
  address_length = sizeof(sockaddr_in);
  buffer_size = kBufferSize;

  // The 10 ms time-out bounds how long stop_listening waits for an idle listening thread.
  const timeval receive_timeout{0, 10000};
  std::uint16_t bound = 0;
  detail::ScopedDescriptor socket = detail::open_bound_udp_socket(
      receive_timeout, "Could not set timeout for socket: ", static_cast<std::uint16_t>(port), bound,
      listen_address.load());
  if (!socket.valid()) return false;

  socket_fd = socket.release();
  bound_port.store(bound);
  running.store(true);
  detail::start_member_thread(listener, [this] { listen(); });
  return true;
}

bool JsonUDPServer::set_bind_address(const std::string& address) {
  if (listener.joinable()) {
    std::cout << "Cannot change the bind address while the server is listening." << std::endl;
    return false;
  }
  in_addr parsed{};
  if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
    std::cout << "Invalid bind address: " << address << " (a numeric IPv4 address is needed)." << std::endl;
    return false;
  }
  listen_address.store(parsed.s_addr);
  return true;
}

std::string JsonUDPServer::bind_address() const {
  in_addr address{};
  address.s_addr = listen_address.load();
  char text[INET_ADDRSTRLEN] = {};
  return ::inet_ntop(AF_INET, &address, text, sizeof text) != nullptr ? text : "";
}

void JsonUDPServer::stop_listening() {
  running.store(false);
  if (listener.joinable()) {
    // A handler that stops its own server: the loop ends after this call; the destructor or a
    // later stop_listening joins the thread and closes the socket.
    if (listener.get_id() == std::this_thread::get_id()) return;
    listener.join();
  }
  close_socket();
}

void JsonUDPServer::close_socket() {
  bound_port.store(0);
  if (socket_fd < 0) return;
  ::close(socket_fd);
  socket_fd = -1;
}

bool JsonUDPServer::bind_method(const std::string& name, MethodHandler handler, const std::vector<ArgPair>& arguments) {
  if (listener.joinable()) return detail::refuse_bind_while_listening(name);
  return registry.bind_method(name, std::move(handler), arguments);
}

bool JsonUDPServer::bind_async_method(const std::string& name, AsyncMethodHandler handler,
                                      const std::vector<ArgPair>& arguments) {
  if (listener.joinable()) return detail::refuse_bind_while_listening(name);
  return registry.bind_async_method(name, std::move(handler), arguments);
}

void JsonUDPServer::set_limits(const ServerLimits& limits) {
  if (listener.joinable()) {
    std::cout << "Cannot change the limits while the server is listening." << std::endl;
    return;
  }
  server_limits = limits;
  registry.set_max_depth(limits.max_depth);
  registry.set_call_timeout(limits.call_timeout);
}

bool JsonUDPServer::check_if_method_exists(const std::string& name) const {
  return registry.check_if_method_exists(name);
}

CheckResult JsonUDPServer::message_preprocessing(json& message) {
  return detail::MethodRegistry::message_preprocessing(message);
}

bool JsonUDPServer::check_arguments(json& request, const std::vector<ArgPair>& arguments, json& response) {
  return detail::MethodRegistry::check_arguments(request, arguments, response);
}

void JsonUDPServer::listen() {
  std::vector<char> buffer(buffer_size);
  while (running.load()) {
    const std::optional<std::string> text =
        receive_text(socket_fd, buffer.data(), buffer.size(), peer_address, address_length);
    if (!text) continue;  // time-out or error: back to the running test
    std::string answer;
    try {
      answer = read_message(*text);
    } catch (const std::exception& error) {
      // Only the standard library's own failures (allocation) get here; the datagram goes unanswered
      // and the server keeps serving.
      queue_line(std::string("JsonUDPServer: could not answer a message: ") + error.what());
      continue;
    }
    send_text(socket_fd, answer, peer_address, address_length);  // a failed send is ignored
  }
}

std::string JsonUDPServer::read_message(const std::string& text) const { return registry.answer(text, udp_texts()); }

std::string JsonUDPServer::call_method(json& message) const { return registry.dispatch(message, udp_texts()); }

// ---------------------------------------------------------------------------------------------
// Client

JsonUDPClient::JsonUDPClient(const std::string& address, std::uint32_t port, std::uint32_t timeout)
    : address(address), port(port), timeout(timeout) {}

bool JsonUDPClient::send(const std::string& method, const json& request) {
  address_length = sizeof(sockaddr_in);
  buffer_size = kBufferSize;

  // The socket lives for this call only: it is closed on every way out, the parse error included.
  const timeval receive_timeout{static_cast<time_t>(timeout), 0};
  const detail::ScopedDescriptor socket = detail::open_udp_socket(receive_timeout, "Could not set timeout: ");
  if (!socket.valid()) return false;
  if (!detail::parse_ipv4_address(address, port, server_address)) return false;

  const std::optional<std::string> text = request_text(method, request);
  if (!text) return false;
  if (!send_text(socket.get(), *text, server_address, address_length)) {
    std::cout << "Could not send message: " << detail::error_text(errno) << std::endl;
    return false;
  }

  // The answer is the first datagram from the server's port. A datagram from another port is no
  // answer of the server (a stray sent to a port this socket took over from an earlier one, or a
  // forgery) and is passed over; the wait goes on until the same time-out.
  std::array<char, kBufferSize> buffer;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
  std::optional<std::string> answer;
  for (;;) {
    sockaddr_in from{};
    answer = receive_text(socket.get(), buffer.data(), buffer.size(), from, address_length);
    if (!answer) return false;  // no answer within the time-out
    if (from.sin_family == AF_INET && from.sin_port == server_address.sin_port) {
      server_address = from;
      break;
    }
    if (timeout == 0) continue;
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    const timeval rest{static_cast<time_t>(left / 1000000), static_cast<suseconds_t>(left % 1000000)};
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &rest, sizeof rest);
  }

  try {
    response = json::parse(*answer);  // a parse error reaches the caller; response keeps its value
  } catch (const json::out_of_range& error) {
    // A number beyond the range of a double: the parser's own out_of_range, reported like an error answer.
    std::cout << error.what() << std::endl;
    return false;
  }
  return answer_reports_success(response);
}

void JsonUDPClient::get_response(json& out) const { out = response; }

bool JsonUDPClient::call_method(const std::string& address, std::uint32_t port, const std::string& method,
                                const json& request, json& out, std::uint32_t timeout) {
  JsonUDPClient client(address, port, timeout);
  const bool result = client.send(method, request);
  client.get_response(out);
  return result;
}

}  // namespace tolvek_utils

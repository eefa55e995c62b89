// JSON over UDP: the server's socket and listening thread around the shared method registry, and
// the client's one-datagram call.
#include "tolvek_utils/json_udp.h"

#include <arpa/inet.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>
#include <utility>

#include "tolvek_utils/detail/member_thread.h"
#include "tolvek_utils/network.h"

namespace tolvek_utils {

using nlohmann::json;

namespace {

std::string error_text(int error_number) {
  char buffer[256];
  return strerror_r(error_number, buffer, sizeof buffer);
}

constexpr std::uint32_t max_port = 65535;

// The UDP server's texts, built once rather than per datagram.
const TransportTexts& udp_texts() {
  static const TransportTexts texts = TransportTexts::udp();
  return texts;
}

// A received datagram's text ends at its first zero byte or at its last byte.
std::string text_of(const char* data, std::size_t size) {
  const void* zero = std::memchr(data, 0, size);
  return std::string(data, zero == nullptr ? size : static_cast<std::size_t>(static_cast<const char*>(zero) - data));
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
  buffer_size = 4096;

  const int fd = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (fd < 0) {
    std::cout << "Could not create socket: " << error_text(errno) << std::endl;
    return false;
  }
  socket_fd = fd;
  // The time-out bounds how long stop_listening waits for an idle listening thread.
  timeval timeout{};
  timeout.tv_sec = 0;
  timeout.tv_usec = 10000;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
    std::cout << "Could not set timeout for socket: " << error_text(errno) << std::endl;
    close_socket();
    return false;
  }
  own_address = sockaddr_in{};
  own_address.sin_family = AF_INET;
  own_address.sin_addr.s_addr = htonl(INADDR_ANY);
  own_address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&own_address), sizeof own_address) != 0) {
    std::cout << "Could not bind socket: " << error_text(errno) << std::endl;
    close_socket();
    return false;
  }
  sockaddr_in bound{};
  socklen_t bound_length = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length) == 0)
    bound_port.store(ntohs(bound.sin_port));

  running.store(true);
  detail::start_member_thread(listener, [this] { listen(); });
  return true;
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
  if (listener.joinable()) {
    std::cout << "Cannot bind method " << name << " while the server is listening." << std::endl;
    return false;
  }
  return registry.bind_method(name, std::move(handler), arguments);
}

bool JsonUDPServer::check_if_method_exists(const std::string& name) const {
  return registry.check_if_method_exists(name);
}

CheckResult JsonUDPServer::message_preprocessing(json& message) { return MethodRegistry::message_preprocessing(message); }

bool JsonUDPServer::check_arguments(json& request, const std::vector<ArgPair>& arguments, json& response) {
  return MethodRegistry::check_arguments(request, arguments, response);
}

void JsonUDPServer::listen() {
  std::vector<char> buffer(buffer_size);
  while (running.load()) {
    address_length = sizeof peer_address;
    const ssize_t received = ::recvfrom(socket_fd, buffer.data(), buffer.size(), MSG_WAITALL,
                                        reinterpret_cast<sockaddr*>(&peer_address), &address_length);
    if (received < 0) continue;  // time-out or error: back to the running test
    std::string answer;
    try {
      answer = read_message(text_of(buffer.data(), static_cast<std::size_t>(received)));
    } catch (const std::exception& error) {
      // Only the standard library's own failures (allocation) get here; the datagram goes unanswered
      // and the server keeps serving.
      std::cout << "JsonUDPServer: could not answer a message: " << error.what() << std::endl;
      continue;
    }
    ::sendto(socket_fd, answer.data(), answer.size(), MSG_CONFIRM, reinterpret_cast<const sockaddr*>(&peer_address),
             address_length);
  }
}

std::string JsonUDPServer::read_message(const std::string& text) const {
  return registry.answer(text, udp_texts());
}

std::string JsonUDPServer::call_method(json& message) const { return registry.dispatch(message, udp_texts()); }

// ---------------------------------------------------------------------------------------------
// Client

JsonUDPClient::JsonUDPClient(const std::string& address, std::uint32_t port, std::uint32_t timeout)
    : address(address), port(port), timeout(timeout) {}

JsonUDPClient::~JsonUDPClient() { close_socket(); }

void JsonUDPClient::close_socket() {
  if (socket_fd < 0) return;
  ::close(socket_fd);
  socket_fd = -1;
}

bool JsonUDPClient::send(const std::string& method, const json& request) {
  close_socket();  // the socket of an earlier call
  address_length = sizeof(sockaddr_in);
  buffer_size = 4096;

  socket_fd = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (socket_fd < 0) {
    std::cout << "Could not create socket: " << error_text(errno) << std::endl;
    return false;
  }
  timeval receive_timeout{};
  receive_timeout.tv_sec = static_cast<time_t>(timeout);
  receive_timeout.tv_usec = 0;
  if (::setsockopt(socket_fd, SOL_SOCKET, SO_RCVTIMEO, &receive_timeout, sizeof receive_timeout) != 0) {
    std::cout << "Could not set timeout: " << error_text(errno) << std::endl;
    close_socket();
    return false;
  }
  server_address = sockaddr_in{};
  server_address.sin_family = AF_INET;
  server_address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (port > max_port || inet_aton(address.c_str(), &server_address.sin_addr) == 0) {
    std::cout << "Invalid address: " << address << ", port: " << port << std::endl;
    close_socket();
    return false;
  }

  std::string text;
  try {
    // The compact text of {"method": method, "request": request}, keys in ascending order,
    // written without copying the request into a new object.
    text = "{\"method\":" + json(method).dump() + ",\"request\":" + request.dump() + "}";
  } catch (const json::type_error& error) {  // text that is not UTF-8 cannot go out as JSON
    std::cout << error.what() << std::endl;
    close_socket();
    return false;
  }
  if (::sendto(socket_fd, text.data(), text.size(), MSG_CONFIRM, reinterpret_cast<const sockaddr*>(&server_address),
               address_length) < 0) {
    std::cout << "Could not send message: " << error_text(errno) << std::endl;
    close_socket();
    return false;
  }

  std::array<char, 4096> buffer;  // buffer_size bytes; only the received ones are read
  address_length = sizeof server_address;
  const ssize_t received = ::recvfrom(socket_fd, buffer.data(), std::min<std::size_t>(buffer_size, buffer.size()), MSG_WAITALL,
                                      reinterpret_cast<sockaddr*>(&server_address), &address_length);
  close_socket();  // nothing more comes on this socket; closing now also covers the parse error below
  if (received < 0) return false;

  const std::string answer = text_of(buffer.data(), static_cast<std::size_t>(received));
  try {
    response = json::parse(answer);  // a parse error reaches the caller; response keeps its value
  } catch (const json::out_of_range& error) {
    // A number beyond the range of a double: the parser's own out_of_range, reported like an error answer.
    std::cout << error.what() << std::endl;
    return false;
  }

  if (response.is_object() && response.contains("error")) {
    if (response.contains("result"))
      std::cout << response["result"].dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
    else
      std::cout << "Unknown error at json websocket server" << std::flush;
    return false;
  }
  return true;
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

// The JSON-RPC client's HTTP connection: connect, write and read on a private event loop run by
// the calling thread, every step under one deadline, the answer read into bounded buffers.
#include "tolvek_utils/detail/http_client.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <optional>

#define BOOST_ASIO_DISABLE_VISIBILITY
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>

#include "tolvek_utils/detail/http_request.h"  // Beast's HTTP, with its sanitizer build's false alarm silenced

namespace tolvek_utils {
namespace detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

class HttpRpcClientConnection::Impl {
 public:
  Impl(std::string host, std::uint16_t port) : host_(std::move(host)), port_(port) {}

  asio::io_context io;
  std::optional<beast::tcp_stream> stream;
  std::string host_;
  std::uint16_t port_;

  // A kept-alive connection that the server has closed (or sent something unasked on) since the
  // last answer: readable before any request.
  bool stale() {
    const int fd = stream->socket().native_handle();
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 0) != 0;
  }

  bool connect(std::chrono::steady_clock::time_point deadline) {
    error_code error;
    tcp::resolver::results_type endpoints;
    const asio::ip::address address = asio::ip::make_address(host_, error);
    if (!error) {
      endpoints = tcp::resolver::results_type::create(tcp::endpoint(address, port_), host_, std::to_string(port_));
    } else {
      tcp::resolver resolver(io);
      endpoints = resolver.resolve(host_, std::to_string(port_), error);
      if (error) return false;
    }
    stream.emplace(io);
    stream->expires_at(deadline);
    bool connected = false;
    stream->async_connect(endpoints,
                          [&](const error_code& connect_error, const tcp::endpoint&) { connected = !connect_error; });
    io.restart();
    io.run();
    if (!connected) return false;
    stream->socket().set_option(tcp::no_delay(true), error);
    return true;
  }
};

HttpRpcClientConnection::HttpRpcClientConnection(std::string host, std::uint16_t port)
    : impl_(std::make_unique<Impl>(std::move(host), port)) {}

HttpRpcClientConnection::~HttpRpcClientConnection() { close(); }

void HttpRpcClientConnection::close() {
  if (!impl_->stream) return;
  error_code ignored;
  impl_->stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
  impl_->stream->socket().close(ignored);
  impl_->stream.reset();
}

bool HttpRpcClientConnection::post(const std::string& body, std::chrono::steady_clock::time_point deadline,
                                   std::size_t max_answer_bytes, unsigned& status, std::string& answer) {
  if (impl_->stream && impl_->stale()) close();
  if (!impl_->stream && !impl_->connect(deadline)) {
    close();
    return false;
  }

  http::request<http::string_body> request(http::verb::post, "/", 11);
  request.set(http::field::host, impl_->host_ + ":" + std::to_string(impl_->port_));
  request.set(http::field::content_type, "application/json");
  request.keep_alive(true);
  request.body() = body;
  request.prepare_payload();

  // The header may take the whole allowance, the body what is allowed too. The header is read on
  // its own first: the body parser would reserve room for any Content-Length it is told of.
  const std::size_t limit = std::max<std::size_t>(max_answer_bytes, 1);
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> head;
  head.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limit, UINT32_MAX)));
  std::optional<http::response_parser<http::string_body>> parser;

  bool done = false;
  beast::tcp_stream& stream = *impl_->stream;
  stream.expires_at(deadline);
  http::async_write(stream, request, [&](const error_code& write_error, std::size_t) {
    if (write_error) return;
    stream.expires_at(deadline);
    http::async_read_header(stream, buffer, head, [&](const error_code& head_error, std::size_t) {
      if (head_error) return;
      const auto length = head.content_length();
      if (length && *length > limit) return;
      parser.emplace(std::move(head));
      parser->body_limit(limit);
      http::async_read(stream, buffer, *parser, [&](const error_code& read_error, std::size_t) { done = !read_error; });
    });
  });
  impl_->io.restart();
  impl_->io.run();
  peak_buffered_ =
      std::max(peak_buffered_, buffer.capacity() + (parser ? parser->get().body().capacity() : std::size_t{0}));
  if (!done) {
    close();
    return false;
  }
  status = parser->get().result_int();
  const bool keep_alive = parser->get().keep_alive();
  answer = std::move(parser->get().body());
  if (!keep_alive) close();
  return true;
}

}  // namespace detail
}  // namespace tolvek_utils

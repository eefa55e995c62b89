// The JSON-RPC server's rules for one HTTP request (Host, method, path, content type), its answer
// messages, and the whole exchange on a byte string for the fuzz target.
#include "tolvek_utils/detail/http_request.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cctype>

namespace tolvek_utils {
namespace detail {

namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A Host value split into its name and its port (empty when none): "[::1]:80" -> "[::1]", "80".
std::pair<std::string_view, std::string_view> split_host(std::string_view host) {
  host = trimmed(host);
  std::size_t name_end = host.size();
  if (!host.empty() && host.front() == '[') {
    const std::size_t bracket = host.find(']');
    name_end = bracket == std::string_view::npos ? host.size() : bracket + 1;
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    name_end = colon;
  }
  std::string_view port = host.substr(name_end);
  if (!port.empty() && port.front() == ':') port.remove_prefix(1);
  return {host.substr(0, name_end), port};
}

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

std::string_view view(beast::string_view text) { return {text.data(), text.size()}; }

}  // namespace

bool host_allowed(std::string_view host, const std::vector<std::string>& allowed) {
  if (allowed.empty()) return true;
  const auto [name, port] = split_host(host);
  if (name.empty()) return false;
  for (const std::string& entry : allowed) {
    const auto [allowed_name, allowed_port] = split_host(entry);
    if (equal_ignoring_case(name, allowed_name) && (allowed_port.empty() || allowed_port == port)) return true;
  }
  return false;
}

bool is_json_content_type(std::string_view content_type) {
  return equal_ignoring_case(trimmed(content_type.substr(0, content_type.find(';'))), "application/json");
}

std::optional<HttpResponse> refusal_of(const HttpRequest& request, const HttpRules& rules) {
  const auto refuse = [&](http::status status) {
    HttpResponse response(status, request.version());
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    return response;
  };
  if (!host_allowed(view(request[http::field::host]), rules.allowed_hosts)) return refuse(http::status::forbidden);
  if (request.method() != http::verb::post || path_of(view(request.target())) != "/")
    return refuse(http::status::not_found);
  if (!is_json_content_type(view(request[http::field::content_type])))
    return refuse(http::status::unsupported_media_type);
  return std::nullopt;
}

HttpResponse rpc_answer(unsigned version, bool keep_alive, std::string body) {
  HttpResponse response(http::status::ok, version);
  response.set(http::field::content_type, "application/json");
  response.keep_alive(keep_alive);
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

HttpResponse closing_answer(http::status status, unsigned version) {
  HttpResponse response(status, version);
  response.keep_alive(false);
  response.prepare_payload();
  return response;
}

std::optional<http::status> status_of_read_error(const beast::error_code& error) {
  if (error == http::error::body_limit || error == http::error::buffer_overflow) return http::status::payload_too_large;
  if (error == http::error::header_limit) return http::status::request_header_fields_too_large;
  if (error.category() == beast::error_code(http::error::bad_target).category() &&
      error != http::error::end_of_stream && error != http::error::partial_message && error != http::error::need_more)
    return http::status::bad_request;
  return std::nullopt;
}

std::string answer_http_bytes(std::string_view bytes, const JsonRPCDispatcher& dispatcher, const HttpRules& rules) {
  std::string out;
  const auto append = [&out](HttpResponse& response) {
    http::response_serializer<http::string_body> serializer(response);
    beast::error_code error;
    do {
      serializer.next(error, [&](beast::error_code&, const auto& buffers) {
        const std::size_t size = boost::asio::buffer_size(buffers);
        for (const auto& buffer : beast::buffers_range_ref(buffers))
          out.append(static_cast<const char*>(buffer.data()), buffer.size());
        serializer.consume(size);
      });
    } while (!error && !serializer.is_done());
  };
  while (!bytes.empty()) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(rules.limits.max_header_bytes, UINT32_MAX)));
    parser.body_limit(rules.limits.max_message_bytes);
    parser.eager(true);
    beast::error_code error;
    while (!parser.is_done()) {
      const std::size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), error);
      bytes.remove_prefix(used);
      if (error == http::error::need_more) error = {};
      if (error) break;
      if (used == 0) return out;  // the peer would wait for the rest
    }
    if (error) {
      if (const auto status = status_of_read_error(error)) {
        HttpResponse answer = closing_answer(*status, 11);
        append(answer);
      }
      return out;
    }
    const HttpRequest& request = parser.get();
    std::optional<HttpResponse> answer = refusal_of(request, rules);
    if (!answer)
      answer = rpc_answer(request.version(), request.keep_alive(), dispatcher.handle_request(request.body()));
    append(*answer);
    if (!answer->keep_alive()) return out;
  }
  return out;
}

}  // namespace detail
}  // namespace tolvek_utils

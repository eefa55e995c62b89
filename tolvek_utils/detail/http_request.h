// The JSON-RPC server's rules for one received HTTP request: which requests reach the dispatcher
// and what the others are answered, and the answer messages themselves. No sockets here.
#ifndef TOLVEK_UTILS_DETAIL_HTTP_REQUEST_H
#define TOLVEK_UTILS_DETAIL_HTTP_REQUEST_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#define BOOST_ASIO_DISABLE_VISIBILITY
// GCC 12 with the sanitizers warns of an uninitialised boost::optional inside Beast's parser, a
// false alarm in the library's own code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/http.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include "tolvek_utils/json_rpc_protocol.h"
#include "tolvek_utils/server_limits.h"

namespace tolvek_utils {
namespace detail {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// What the server checks besides the JSON-RPC body.
struct HttpRules {
  ServerLimits limits;
  std::vector<std::string> allowed_hosts;  // empty: any Host
};

// True when the Host value is allowed by the list (see JsonRPCServer::set_allowed_hosts).
bool host_allowed(std::string_view host, const std::vector<std::string>& allowed);
// True when the Content-Type value names application/json, with or without parameters.
bool is_json_content_type(std::string_view content_type);

// The refusal of a request that is not a JSON-RPC call for this server (403 for a Host not
// allowed, 404 for another method or path, 415 for another content type); empty for a call.
std::optional<HttpResponse> refusal_of(const HttpRequest& request, const HttpRules& rules);
// The answer to a call: 200, "Content-Type" "application/json", the body.
HttpResponse rpc_answer(unsigned version, bool keep_alive, std::string body);
// An answer without a body that closes the connection (400, 413, 431, 503).
HttpResponse closing_answer(boost::beast::http::status status, unsigned version);
// The status that answers a failed read of a request, if one does (the connection closes after).
std::optional<boost::beast::http::status> status_of_read_error(const boost::beast::error_code& error);

// Every request in `bytes`, one after another as if received on one connection, answered as the
// server answers them with synchronous procedures; the answers' bytes, concatenated. Stops at the
// first answer that closes the connection.
std::string answer_http_bytes(std::string_view bytes, const JsonRPCDispatcher& dispatcher, const HttpRules& rules);

}  // namespace detail
}  // namespace tolvek_utils

#endif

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
  std::vector<std::string> allowed_hosts;    // empty: any Host
  std::vector<std::string> allowed_origins;  // empty: any Origin; a request without one passes
};

// True when the Content-Type value names application/json, with or without parameters.
bool is_json_content_type(std::string_view content_type);
// The path of a request target, without its query; for an absolute-form target
// ("http://host:port/path") the path after its authority.
std::string_view target_path(std::string_view target);
// The host a request was sent to: the authority of an absolute-form target, else its "Host".
std::string_view request_host(const HttpRequest& request);

// The refusal of a request that no server here serves, from its header alone: 400 for two
// "Host" fields, 501 for a transfer coding other than chunked, 403 for a Host or an Origin not
// allowed. Empty when the request may go on.
std::optional<HttpResponse> refusal_of_header(const HttpRequest& request, const HttpRules& rules);
// The refusal of a request that is not a JSON-RPC call for this server: refusal_of_header, then
// 404 for another method or path, 415 for another content type; empty for a call.
std::optional<HttpResponse> refusal_of(const HttpRequest& request, const HttpRules& rules);
// An answer with a status and no body (keep_alive as asked).
HttpResponse empty_answer(boost::beast::http::status status, unsigned version, bool keep_alive);
// The answer to a call: 200, "Content-Type" "application/json", the body.
HttpResponse rpc_answer(unsigned version, bool keep_alive, std::string body);
// An answer without a body that closes the connection (400, 413, 431, 503).
HttpResponse closing_answer(boost::beast::http::status status, unsigned version);
// The status that answers a failed read of a request, if one does (the connection closes after).
std::optional<boost::beast::http::status> status_of_read_error(const boost::beast::error_code& error);

}  // namespace detail
}  // namespace tolvek_utils

#endif

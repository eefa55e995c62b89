// The HTTP servers' rules for one request (Host, Origin, transfer coding, method, path, content
// type) and their answer messages.
#include "tolvek_utils/detail/http_request.h"

#include <algorithm>
#include <cctype>

#include "tolvek_utils/detail/allow_list.h"

namespace tolvek_utils {
namespace detail {

namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

// The sizes are compared first because std::equal with three iterators reads as many characters of
// b as a has, so a shorter b would be overrun.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for negative values, which a plain char above 127 can be;
           // hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Returns a part of the same characters, not a copy; text of blanks alone comes back empty.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string_view view(beast::string_view text) { return {text.data(), text.size()}; }

// The scheme and "://" of an absolute-form target, or 0.
std::size_t absolute_prefix(std::string_view target) {
  for (const std::string_view scheme : {std::string_view("http://"), std::string_view("https://")})
    if (target.size() >= scheme.size() && equal_ignoring_case(target.substr(0, scheme.size()), scheme))
      return scheme.size();
  return 0;
}

}  // namespace

std::string_view target_path(std::string_view target) {
  if (const std::size_t prefix = absolute_prefix(target)) {
    // The search starts after the prefix, or it would stop at the slashes of "://".
    const std::size_t slash = target.find('/', prefix);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  return target.substr(0, target.find('?'));
}

std::string_view request_host(const HttpRequest& request) {
  const std::string_view target = view(request.target());
  if (const std::size_t prefix = absolute_prefix(target)) {
    const std::string_view rest = target.substr(prefix);
    return rest.substr(0, rest.find_first_of("/?"));
  }
  // Without a Host field this is an empty view, which host_allowed then judges.
  return view(request[http::field::host]);
}

HttpResponse empty_answer(http::status status, unsigned version, bool keep_alive) {
  HttpResponse response(status, version);
  response.keep_alive(keep_alive);
  response.prepare_payload();
  return response;
}

std::optional<HttpResponse> refusal_of_header(const HttpRequest& request, const HttpRules& rules) {
  // These refusals close the connection whatever the client asked, unlike those that refusal_of
  // adds.
  const auto refuse = [&](http::status status) { return empty_answer(status, request.version(), false); };
  if (request.count(http::field::host) > 1) return refuse(http::status::bad_request);
  // A coding the server cannot undo would reach the dispatcher as if it were the body.
  if (request.count(http::field::transfer_encoding) > 1 ||
      (request.count(http::field::transfer_encoding) == 1 &&
       !equal_ignoring_case(trimmed(view(request[http::field::transfer_encoding])), "chunked")))
    return refuse(http::status::not_implemented);
  const std::string_view host = request_host(request);
  if (!host_allowed(host, rules.allowed_hosts)) return refuse(http::status::forbidden);
  // Tested by count, so an Origin that is present but empty is still checked.
  if (request.count(http::field::origin) > 0 &&
      !origin_allowed(view(request[http::field::origin]), host, rules.allowed_origins))
    return refuse(http::status::forbidden);
  return std::nullopt;
}

bool is_json_content_type(std::string_view content_type) {
  return equal_ignoring_case(trimmed(content_type.substr(0, content_type.find(';'))), "application/json");
}

std::optional<HttpResponse> refusal_of(const HttpRequest& request, const HttpRules& rules) {
  // The header rules come first: a forbidden Host gets 403 even when the path is wrong too.
  if (std::optional<HttpResponse> refusal = refusal_of_header(request, rules)) return refusal;
  const auto refuse = [&](http::status status) {
    return empty_answer(status, request.version(), request.keep_alive());
  };
  // The query is ignored, so a POST to "/?x=1" passes.
  if (request.method() != http::verb::post || target_path(view(request.target())) != "/")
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
  // Content-Length is taken from the body, so this must follow the assignment above.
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
  // The limits are tested before the category below, which they share; otherwise they would be
  // answered 400.
  if (error == http::error::body_limit || error == http::error::buffer_overflow) return http::status::payload_too_large;
  if (error == http::error::header_limit) return http::status::request_header_fields_too_large;
  // Any other HTTP parsing error is a bad request, except the three that mean the message ended
  // early or is incomplete. Those, like socket errors, get no status.
  if (error.category() == beast::error_code(http::error::bad_target).category() &&
      error != http::error::end_of_stream && error != http::error::partial_message && error != http::error::need_more)
    return http::status::bad_request;
  return std::nullopt;
}

}  // namespace detail
}  // namespace tolvek_utils

// The static file server: its service (mounts, documents, the path rules) on the HTTP core, and
// its life cycle.
#include "tolvek_utils/http_file_server.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "tolvek_utils/detail/http_server.h"

namespace tolvek_utils {
namespace detail {

namespace http = boost::beast::http;

namespace {

// Answers GET and HEAD requests from two sources: documents held in memory first, then files below
// mounted directories. HttpFileServer owns the service and the core built on it, and the service
// supplies the refusal and the answer for a request. A target is decoded and checked once, looked
// up as a document, then matched to a mount and resolved to a canonical path. Mounts, limits and
// allowed hosts are read without a lock, so their setters refuse changes while the core has
// threads; documents sit behind a mutex and can be replaced during serving.
constexpr std::uint32_t kMaxPort = 65535;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of a target, percent-decoded; empty for one that may not name a file here: an escape
// that is not two hex digits, a NUL, a backslash, or a "." or ".." segment.
std::optional<std::string> decoded_path(std::string_view target) {
  const std::string_view path = target_path(target);
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::string decoded;
  decoded.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c == '%') {
      // Both digits must lie within the path: in "/%4" the escape starts at index 1, and 1 + 2
      // reaches the size 3, so the target is refused.
      if (i + 2 >= path.size()) return std::nullopt;
      const int high = hex_value(path[i + 1]);
      const int low = hex_value(path[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      // For "%2F" the digits give 2 * 16 + 15 = 47, a slash, which then separates segments like a
      // literal one.
      c = static_cast<char>(high * 16 + low);
      i += 2;
    }
    if (c == '\0' || c == '\\') return std::nullopt;
    decoded += c;
  }
  // The segments are checked after decoding, so "/a/%2e%2e/b" is refused just like "/a/../b".
  // Empty segments, as in "//", pass.
  std::size_t start = 0;
  while (start < decoded.size()) {
    const std::size_t end = std::min(decoded.find('/', start), decoded.size());
    const std::string_view segment = std::string_view(decoded).substr(start, end - start);
    if (segment == "." || segment == "..") return std::nullopt;
    start = end + 1;
  }
  return decoded;
}

std::string content_type_of(const std::filesystem::path& file) {
  static const std::map<std::string, std::string> kTypes = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  };
  // The lookup is case-sensitive and sees the last extension only: "a.min.js" is found under
  // ".js", while "A.JS" falls back to the binary type.
  const auto found = kTypes.find(file.extension().string());
  return found == kTypes.end() ? "application/octet-stream" : found->second;
}

// True when `file` is `root` or lies below it (both canonical).
bool inside(const std::filesystem::path& file, const std::filesystem::path& root) {
  // Compares whole path components rather than characters, so "/srv/www2" does not count as lying
  // below "/srv/www". A file path that runs out before the root does is outside.
  auto f = file.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++f) {
    if (f == file.end() || *f != *r) return false;
  }
  return true;
}

}  // namespace

class FileService final : public HttpService {
 public:
  struct Mount {
    std::string prefix;          // without a trailing slash; "" for "/"
    std::filesystem::path root;  // canonical; empty when the directory does not exist
  };
  struct Document {
    std::string content_type;
    std::string body;
  };

  std::vector<Mount> mounts;  // set before serving, read unlocked after
  ServerLimits limits;

  void set_document(const std::string& path, std::string content_type, std::string body) {
    // The document is built before the lock is taken, and the map entry is swapped for a new
    // object instead of edited, so an answer still reading the old one is not disturbed.
    auto document = std::make_shared<const Document>(Document{std::move(content_type), std::move(body)});
    std::lock_guard<std::mutex> lock(mutex_);
    documents_[path] = std::move(document);
  }

  std::optional<HttpResponse> refusal(const HttpRequest& request, const HttpRules& rules) const override {
    // The header rules come first, so a request that breaks them gets their answer even when its
    // method is also unsupported.
    if (std::optional<HttpResponse> refusal = refusal_of_header(request, rules)) return refusal;
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
      HttpResponse response = empty_answer(http::status::method_not_allowed, request.version(), request.keep_alive());
      response.set(http::field::allow, "GET, HEAD");
      return response;
    }
    return std::nullopt;
  }

  void answer(HttpRequest request, std::function<void(HttpResponse)> respond,
              std::shared_ptr<JsonRPCCallContext>) const override {
    // The response is handed over before this call returns, on the calling thread, so the call
    // context is not needed.
    respond(answer_to(request));
  }

  AnswerBudget& budget() const override { return budget_; }

 private:
  HttpResponse answer_to(const HttpRequest& request) const {
    const unsigned version = request.version();
    const bool keep_alive = request.keep_alive();
    const auto status_only = [&](http::status status) { return empty_answer(status, version, keep_alive); };
    const std::optional<std::string> path = decoded_path({request.target().data(), request.target().size()});
    if (!path) return status_only(http::status::not_found);
    // Asked before a document is copied or a file read, so a server short of answer memory replies
    // 503 without loading another body.
    if (!budget_.has_room()) return status_only(http::status::service_unavailable);

    std::shared_ptr<const Document> document;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto found = documents_.find(*path);
      // Copying the shared pointer keeps the document alive after the lock is released, even if
      // set_document replaces it meanwhile; the body is then copied outside the lock.
      if (found != documents_.end()) document = found->second;
    }
    if (document) {
      HttpResponse response = with_body(request, document->content_type, document->body);
      response.set(http::field::cache_control, "no-store");
      return response;
    }

    const std::optional<std::filesystem::path> file = file_of(*path);
    if (!file) return status_only(http::status::not_found);
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(*file, error);
    if (error) return status_only(http::status::not_found);
    // The size is checked before the buffer is allocated, so an oversized file costs no memory.
    if (size > limits.max_answer_bytes) return status_only(http::status::internal_server_error);
    std::string body(static_cast<std::size_t>(size), '\0');
    std::ifstream in(*file, std::ios::binary);
    // A read that delivers fewer bytes than the size taken above, as when the file shrinks in
    // between, fails and gives 404 rather than a body padded with zeros.
    if (!in.read(body.data(), static_cast<std::streamsize>(size))) return status_only(http::status::not_found);
    return with_body(request, content_type_of(*file), std::move(body));
  }

  static HttpResponse with_body(const HttpRequest& request, const std::string& content_type, std::string body) {
    HttpResponse response(http::status::ok, request.version());
    response.keep_alive(request.keep_alive());
    response.set(http::field::content_type, content_type);
    response.set("X-Content-Type-Options", "nosniff");
    // A HEAD answer carries the length a GET would have, but no body. It returns before
    // prepare_payload, which would set the length from the empty body.
    if (request.method() == http::verb::head) {
      response.content_length(body.size());
      return response;
    }
    response.body() = std::move(body);
    response.prepare_payload();
    return response;
  }

  // The regular file that a decoded path names inside its mount, links followed; empty when there
  // is none or it lies outside the mount.
  std::optional<std::filesystem::path> file_of(const std::string& path) const {
    const Mount* best = nullptr;
    // The longest matching prefix wins, and the first mounted wins among equals. With mounts ""
    // and "/app", "/app/x.js" goes to "/app", but "/apple" goes to "" because a prefix must end at
    // a slash or at the end of the path.
    for (const Mount& mount : mounts) {
      const bool matches = mount.prefix.empty() || path == mount.prefix || path.rfind(mount.prefix + "/", 0) == 0;
      if (matches && (best == nullptr || mount.prefix.size() > best->prefix.size())) best = &mount;
    }
    // A mount whose directory was not found still claims its prefix: its paths get 404 instead of
    // falling through to a shorter mount.
    if (best == nullptr || best->root.empty()) return std::nullopt;
    // Leading slashes must go, since appending an absolute path with operator/ would discard the
    // root. For the mount "/app", "/app/js/x.js" leaves "js/x.js".
    std::string relative = path.substr(best->prefix.size());
    while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
    std::filesystem::path candidate = best->root / relative;
    std::error_code error;
    if (relative.empty() || relative.back() == '/' || std::filesystem::is_directory(candidate, error))
      candidate /= "index.html";
    // Links are resolved before the containment test, so a link inside the mount that leads out of
    // it is refused. canonical also fails for a path that does not exist.
    const std::filesystem::path real = std::filesystem::canonical(candidate, error);
    if (error || !inside(real, best->root) || !std::filesystem::is_regular_file(real, error)) return std::nullopt;
    return real;
  }

  mutable AnswerBudget budget_;
  mutable std::mutex mutex_;  // guards documents_
  std::map<std::string, std::shared_ptr<const Document>> documents_;
};

}  // namespace detail

// The core is constructed from *service_, so service_ has to be initialised first; the order of
// the members in the class decides that, not this list. The port is stored unchecked until
// start_listening.
HttpFileServer::HttpFileServer(const std::string& host, std::uint32_t port)
    : service_(std::make_unique<detail::FileService>()),
      core_(std::make_unique<detail::HttpServerCore>(*service_)),
      host_(host),
      port_(port) {}

// Stops the core while the service it was built on still exists.
HttpFileServer::~HttpFileServer() { stop_listening(); }

void HttpFileServer::mount(const std::string& prefix, const std::string& directory) {
  if (core_->has_threads()) {
    std::cout << "Cannot mount a directory while the server is listening." << std::endl;
    return;
  }
  std::string clean = prefix;
  while (!clean.empty() && clean.back() == '/') clean.pop_back();
  std::error_code error;
  std::filesystem::path root = std::filesystem::canonical(directory, error);
  // A missing directory is not reported here: the mount is kept with an empty root, which file_of
  // takes as having no files.
  if (error || !std::filesystem::is_directory(root, error)) root.clear();
  service_->mounts.push_back({clean, root});
}

void HttpFileServer::set_document(const std::string& path, const std::string& content_type, std::string body) {
  service_->set_document(path, content_type, std::move(body));
}

void HttpFileServer::set_limits(const ServerLimits& limits) {
  if (core_->has_threads()) {
    std::cout << "Cannot change the limits while the server is listening." << std::endl;
    return;
  }
  service_->limits = limits;
  // The limits are held in three places, the service, its answer budget and the core's rules, and
  // must be changed together.
  service_->budget().set_capacity(limits.max_buffered_answer_bytes);
  core_->rules.limits = limits;
}

void HttpFileServer::set_allowed_hosts(std::vector<std::string> hosts) {
  if (core_->has_threads()) {
    std::cout << "Cannot change the allowed hosts while the server is listening." << std::endl;
    return;
  }
  core_->rules.allowed_hosts = std::move(hosts);
}

bool HttpFileServer::start_listening() {
  // Checked before the cast to 16 bits below, which would turn 65536 into 0.
  if (port_ > detail::kMaxPort) {
    std::cout << "Port number must be between 0 and 65535" << std::endl;
    return false;
  }
  // A server that is already accepting is left running and the call returns false. Otherwise the
  // core is stopped before the port and failure text of the previous run are cleared.
  if (core_->accepting()) return false;
  core_->stop();
  bound_port_.store(0);
  listen_failure_.clear();
  const std::uint16_t bound = core_->start(host_, static_cast<std::uint16_t>(port_), listen_failure_);
  // Zero means that the start failed, so bound_port_ keeps the 0 stored above.
  if (bound == 0) return false;
  bound_port_.store(bound);
  return true;
}

void HttpFileServer::stop_listening() {
  core_->stop();
  bound_port_.store(0);
}

}  // namespace tolvek_utils

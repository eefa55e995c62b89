// A static file server on the same HTTP core as the JSON-RPC server: directories mounted at URL
// prefixes and fixed documents, read-only, for pages such as a dashboard.
#ifndef TOLVEK_UTILS_HTTP_FILE_SERVER_H
#define TOLVEK_UTILS_HTTP_FILE_SERVER_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/halvorn_export.h"
#include "tolvek_utils/server_limits.h"

namespace tolvek_utils {

namespace detail {
class HttpServerCore;
class FileService;
}  // namespace detail

// Answers GET and HEAD with the files under the mounted directories and the documents set here,
// nothing else: another method gets 405, a path that names no file 404. A path is looked up in the
// mount with the longest matching prefix; "/" and a directory serve its index.html. A file is
// served only when it lies, after every symbolic link is followed, inside its mount's directory:
// a link that leads out of it, "..", a NUL or a backslash in the path get 404.
//
// Limits as for the JSON-RPC server (ServerLimits): connections beyond max_connections get 503;
// idle, read and write time-outs close a connection (a silent one holds no thread); a file longer
// than max_answer_bytes gets 500; while max_buffered_answer_bytes of answers wait to be sent, a
// request gets 503. With set_allowed_hosts, a request whose Host is not listed gets 403.
class HALVORN_API HttpFileServer {
 public:
  // host: a numeric address or name to bind; port 0 lets the system pick (see local_port).
  HttpFileServer(const std::string& host, std::uint32_t port);
  ~HttpFileServer();
  HttpFileServer(const HttpFileServer&) = delete;
  HttpFileServer& operator=(const HttpFileServer&) = delete;

  // Serves the files under `directory` at the URL prefix ("/", "/lib"). Before start_listening.
  void mount(const std::string& prefix, const std::string& directory);
  // A document at one path, answered with its content type and "Cache-Control: no-store". May be
  // set or replaced at any time, also while serving.
  void set_document(const std::string& path, const std::string& content_type, std::string body);
  // Before start_listening (refused with a line while listening).
  void set_limits(const ServerLimits& limits);
  // Host names (optionally with ":port") that a request's Host must match; empty accepts any.
  void set_allowed_hosts(std::vector<std::string> hosts);

  // Binds and serves. False when the port is above 65535, when already listening, or when the
  // bind fails (listen_error says why).
  bool start_listening();
  // Closes the listening socket and every connection and joins the threads; at once, whatever is
  // in flight.
  void stop_listening();
  std::uint32_t local_port() const { return bound_port_.load(); }
  const std::string& listen_error() const { return listen_failure_; }

 private:
  std::unique_ptr<detail::FileService> service_;
  std::unique_ptr<detail::HttpServerCore> core_;
  std::string host_;
  std::uint32_t port_;
  std::atomic<std::uint32_t> bound_port_{0};
  std::string listen_failure_;
};

}  // namespace tolvek_utils

#endif

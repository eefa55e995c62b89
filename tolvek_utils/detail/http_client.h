// The JSON-RPC client's HTTP connection on Boost.Beast: one kept-alive connection, one POST at a
// time, each bounded by a deadline for the whole exchange and by a size limit on the answer.
#ifndef TOLVEK_UTILS_DETAIL_HTTP_CLIENT_H
#define TOLVEK_UTILS_DETAIL_HTTP_CLIENT_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace tolvek_utils {
namespace detail {

class HttpRpcClientConnection {
 public:
  HttpRpcClientConnection(std::string host, std::uint16_t port);
  ~HttpRpcClientConnection();
  HttpRpcClientConnection(const HttpRpcClientConnection&) = delete;
  HttpRpcClientConnection& operator=(const HttpRpcClientConnection&) = delete;

  // POSTs body to "/" as application/json and reads the whole answer, all before deadline. True
  // with the answer's status and body; false when connecting, sending or reading failed, the
  // deadline passed, or the answer (header and body) exceeded max_answer_bytes.
  bool post(const std::string& body, std::chrono::steady_clock::time_point deadline, std::size_t max_answer_bytes,
            unsigned& status, std::string& answer);
  // Closes the connection, if one is open.
  void close();
  // The most bytes of one answer held at once.
  std::size_t peak_buffered_bytes() const { return peak_buffered_; }

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
  std::size_t peak_buffered_ = 0;
};

}  // namespace detail
}  // namespace tolvek_utils

#endif

// libjson-rpc-cpp's HTTP server (on libmicrohttpd, a pool of as many threads as our server runs)
// with the same method as echo_json_rpc_server: "echo" of three positional numbers.
//   echo_jsonrpccpp_server   (prints "port N threads T", serves until standard input closes)
#include <arpa/inet.h>
#include <jsonrpccpp/server.h>
#include <jsonrpccpp/server/connectors/httpserver.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "echo_servers.h"

namespace {

class EchoServer : public jsonrpc::AbstractServer<EchoServer> {
 public:
  explicit EchoServer(jsonrpc::HttpServer& connector)
      : jsonrpc::AbstractServer<EchoServer>(connector, jsonrpc::JSONRPC_SERVER_V2) {
    bindAndAddMethod(jsonrpc::Procedure("echo", jsonrpc::PARAMS_BY_POSITION, jsonrpc::JSON_ARRAY, "a",
                                        jsonrpc::JSON_REAL, "b", jsonrpc::JSON_REAL, "c", jsonrpc::JSON_REAL, nullptr),
                     &EchoServer::echo);
  }
  void echo(const Json::Value& request, Json::Value& response) { response = request; }
};

// A loopback port that is free now: the connector takes a fixed port.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace

int main() {
  const unsigned threads = echo_servers::serving_threads();
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::uint16_t port = free_port();
    jsonrpc::HttpServer connector(port, "", "", static_cast<int>(threads));
    EchoServer server(connector);
    if (!server.StartListening()) continue;  // taken meanwhile: another port
    echo_servers::serve_until_stdin_closes(port, threads);
    server.StopListening();
    return 0;
  }
  std::cerr << "libjson-rpc-cpp server did not start" << std::endl;
  return 1;
}

// Our JSON-RPC server with one method, "echo", answering its positional parameters: the server
// that server_peers.py loads with wrk beside libjson-rpc-cpp's.
//   echo_json_rpc_server   (prints "port N threads T", serves until standard input closes)
#include "echo_servers.h"
#include "tolvek_utils/json_rpc.h"

int main() {
  tolvek_utils::JsonRPCServer server("127.0.0.1", 0);
  server.bind_method("echo", [](const nlohmann::json& params) { return params; }, {});
  if (!server.start_listening()) return 1;
  echo_servers::serve_until_stdin_closes(server.local_port(), echo_servers::serving_threads());
  server.stop_listening();
  return 0;
}

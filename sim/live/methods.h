// The live host's methods: one table of definitions (name, handler, arguments) that binds to any
// JSON method server, the checks of their arguments, and the JSON of the state and the history.
#ifndef HALVORN_SIM_LIVE_METHODS_H
#define HALVORN_SIM_LIVE_METHODS_H

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "sim/live/state.h"
#include "tolvek_utils/method_server.h"

namespace halvorn_sim {

// A refused call: a bad argument, or a command that the host's state does not allow (a circle
// while the target moves). It is a JSON type error, which every server answers as its ordinary
// refusal (JSON-RPC: invalid params), and its text is the reason alone, without the JSON
// library's prefix.
class Refusal : public nlohmann::json::type_error {
 public:
  explicit Refusal(const std::string& reason);
  const char* what() const noexcept override { return reason_.c_str(); }

 private:
  std::string reason_;
};

// A method as the live host offers it. The handler takes the named arguments as an object in
// which every argument of the list is present (a missing or null one takes its default); it
// checks them on the serving thread, throws a Refusal for a bad one (and then changes nothing),
// and calls `done` when the answer is known: at once for the readers, when the control thread
// has taken the command (or its deadline passed) for the commands.
struct MethodDefinition {
  std::string name;
  std::string summary;  // one line for the README's table and the dashboard
  std::vector<tolvek_utils::ArgPair> arguments;
  tolvek_utils::AsyncMethodHandler handler;
};

// How a server hands over the arguments: as the request object with defaults filled in (JSON over
// UDP and WebSocket), or as the positional array that JSON-RPC makes of "params".
enum class ArgumentForm { named, positional };

// The methods, working on the channels (which must outlive the servers they are bound to). A
// command not taken by the control loop within `command_timeout` is answered as not applied.
constexpr std::chrono::milliseconds kCommandTimeout{1000};
std::vector<MethodDefinition> live_methods(LiveChannels& channels,
                                           std::chrono::milliseconds command_timeout = kCommandTimeout);

// The handler of a method as a server of the given form calls it: with the request it received,
// turned into the named arguments with the defaults filled in.
tolvek_utils::AsyncMethodHandler served_handler(const MethodDefinition& method, ArgumentForm form);
// Binds every method of the table to the server, each as an asynchronous method, so that no
// serving thread waits for the control loop; false (with the server's message) when one of them
// could not be bound.
bool bind_methods(const std::vector<MethodDefinition>& methods, tolvek_utils::IJsonMethodServer& server,
                  ArgumentForm form);

// The JSON of a snapshot and of one history sample.
nlohmann::json state_json(const LiveState& state);
nlohmann::json sample_json(const LiveSample& sample);

}  // namespace halvorn_sim

#endif

// The live host's methods: one table of definitions (name, handler, arguments) that binds to any
// JSON method server, the checks of their arguments, and the JSON of the state and the history.
#ifndef HALVORN_SIM_LIVE_METHODS_H
#define HALVORN_SIM_LIVE_METHODS_H

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/live_state.h"
#include "tolvek_utils/method_server.h"

namespace halvorn_sim {

// A method as the live host offers it. The handler takes the named arguments as an object in
// which every argument of the list is present (defaults filled in); it raises a JSON type error
// for a bad argument, which every server answers as its ordinary error, and then changes nothing.
struct MethodDefinition {
  std::string name;
  std::string summary;  // one line for the README's table and the dashboard
  std::vector<tolvek_utils::ArgPair> arguments;
  std::function<nlohmann::json(const nlohmann::json&)> handler;
};

// How a server hands over the arguments: as the request object with defaults filled in (JSON over
// UDP and WebSocket), or as the positional array that JSON-RPC makes of "params".
enum class ArgumentForm { named, positional };

// The methods, working on the channels (which must outlive the servers they are bound to).
std::vector<MethodDefinition> live_methods(LiveChannels& channels);

// Binds every method of the table to the server; false (with the server's message) when one of
// them could not be bound.
bool bind_methods(const std::vector<MethodDefinition>& methods, tolvek_utils::IJsonMethodServer& server,
                  ArgumentForm form);

// The JSON of a snapshot and of one history sample.
nlohmann::json state_json(const LiveState& state);
nlohmann::json sample_json(const LiveSample& sample);

}  // namespace halvorn_sim

#endif

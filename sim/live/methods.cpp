// The live host's method table: each handler checks its arguments on the server's thread, hands a
// plain command to the control thread through the channels and answers with what it did; the
// readers copy the snapshot or the history out of the channels.
#include "sim/live/methods.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace halvorn_sim {

namespace {

using nlohmann::json;
namespace lim = live_limits;

constexpr double kPi = 3.14159265358979323846;

[[noreturn]] void refuse(const std::string& text) { throw Refusal(text); }

std::string range_text(double low, double high) {
  json range = json::array({low, high});
  return range.dump();
}

double number(const json& value, const std::string& name, double low, double high) {
  if (!value.is_number()) refuse(name + " must be a number");
  const double x = value.get<double>();
  if (!std::isfinite(x) || x < low || x > high) refuse(name + " must lie in " + range_text(low, high));
  return x;
}

std::uint64_t count(const json& value, const std::string& name, std::uint64_t low, std::uint64_t high) {
  if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<long long>() >= 0)) {
    refuse(name + " must be a whole number, 0 or more");
  }
  const std::uint64_t n = value.get<std::uint64_t>();
  if (n < low || n > high)
    refuse(name + " must lie in " + range_text(static_cast<double>(low), static_cast<double>(high)));
  return n;
}

// Three finite numbers whose length is at most max_norm.
std::array<double, 3> vector3(const json& value, const std::string& name, double max_norm) {
  if (!value.is_array() || value.size() != 3) refuse(name + " must be an array of 3 numbers");
  std::array<double, 3> v{};
  double norm2 = 0.0;
  for (std::size_t i = 0; i < 3; ++i) {
    if (!value[i].is_number()) refuse(name + " must be an array of 3 numbers");
    v[i] = value[i].get<double>();
    if (!std::isfinite(v[i])) refuse(name + " must hold finite numbers");
    norm2 += v[i] * v[i];
  }
  if (std::sqrt(norm2) > max_norm) refuse(name + " must not be longer than " + json(max_norm).dump());
  return v;
}

// A stiffness: null (keep it), one number for all three axes, or three numbers.
void stiffness_part(const json& value, const std::string& name, double low, double high, std::array<double, 6>& out,
                    std::size_t first) {
  if (value.is_null()) return;
  if (value.is_number()) {
    const double k = number(value, name, low, high);
    for (std::size_t i = 0; i < 3; ++i) out[first + i] = k;
    return;
  }
  if (!value.is_array() || value.size() != 3) refuse(name + " must be a number or an array of 3 numbers");
  for (std::size_t i = 0; i < 3; ++i) out[first + i] = number(value[i], name, low, high);
}

bool flag(const json& value, const std::string& name) {
  if (!value.is_boolean()) refuse(name + " must be true or false");
  return value.get<bool>();
}

// The answer to a command once the control thread has taken it: ok, or the refusal that the
// host's state made.
std::exception_ptr outcome_error(CommandOutcome outcome) {
  switch (outcome) {
    case CommandOutcome::applied:
      return nullptr;
    case CommandOutcome::outside_workspace:
      return std::make_exception_ptr(Refusal("outside the workspace: targets and circles stay within " +
                                             json(lim::kWorkspaceRadius).dump() + " m of the start position and " +
                                             json(lim::kMaxTilt).dump() + " rad of its orientation"));
    case CommandOutcome::moving:
      return std::make_exception_ptr(Refusal("a circle starts from rest: the target still moves"));
    case CommandOutcome::faulted:
      return std::make_exception_ptr(Refusal("the host stopped commanding after a fault: reset first"));
  }
  return nullptr;
}

// Hands the command over; `done` completes when the control thread has taken it or its deadline
// passed. A command that was not taken is answered as the server's internal error: the caller
// did nothing wrong, and nothing was applied.
void submit(LiveChannels& channels, std::chrono::milliseconds timeout, const LiveCommand& command,
            const tolvek_utils::MethodCompletion& done) {
  channels.submit(command, timeout, [done](Handover handover, CommandOutcome outcome) {
    if (handover != Handover::taken) {
      done(nullptr, std::make_exception_ptr(std::runtime_error(handover_text(handover))));
      return;
    }
    std::exception_ptr error = outcome_error(outcome);
    done(error ? json() : json{{"ok", true}}, error);
  });
}

// A method that answers at once, as an asynchronous one.
tolvek_utils::AsyncMethodHandler at_once(std::function<json(const json&)> f) {
  return [f = std::move(f)](const json& request, const tolvek_utils::MethodCompletion& done) {
    done(f(request), nullptr);
  };
}

LiveCommand command_of(CommandKind kind) {
  LiveCommand c;
  c.kind = kind;
  return c;
}

json history(const LiveChannels& channels, const json& request) {
  const std::uint64_t since = count(request.at("since"), "since", 0, std::numeric_limits<std::uint64_t>::max());
  const std::uint64_t max_count = count(request.at("max_count"), "max_count", 1, lim::kMaxHistoryCount);
  json samples = json::array();
  std::size_t bytes = 0;
  const auto& ring = channels.history();
  const HistoryRead read = ring.read(since, static_cast<std::size_t>(max_count), [&](const LiveSample& s) {
    json sample = sample_json(s);
    const std::size_t size = sample.dump().size() + 1;  // and its comma
    if (!samples.empty() && bytes + size > lim::kMaxHistoryBytes) return false;
    bytes += size;
    samples.push_back(std::move(sample));
    return true;
  });
  return json{{"samples", std::move(samples)}, {"first", ring.first()}, {"start", read.start}, {"next", read.next()}};
}

json matrix4(const std::array<double, 16>& m);

// The boxes of the scene, each with its pose as rows and its half sizes.
json scene_json(const std::vector<SceneBox>& boxes) {
  json out = json::array();
  for (const SceneBox& box : boxes) {
    std::array<double, 16> pose{};
    for (std::size_t i = 0; i < 16; ++i) pose[i] = box.pose(static_cast<Eigen::Index>(i));
    out.push_back({{"name", box.name},
                   {"pose", matrix4(pose)},
                   {"half_size", {box.half_size(0), box.half_size(1), box.half_size(2)}}});
  }
  return json{{"boxes", std::move(out)}};
}

std::vector<tolvek_utils::ArgPair> args(std::initializer_list<tolvek_utils::ArgPair> list) { return list; }

// The methods that read: the state, the scene and the history.
void add_reading_methods(const LiveChannels& channels, std::vector<MethodDefinition>& m) {
  const LiveChannels* ch = &channels;
  m.push_back({"get_state",
               "the whole state: time, joints, poses, error, torques, relays, gains, deadline misses",
               {},
               at_once([ch](const json&) {
                 LiveState state;
                 if (!ch->read_state(state)) {
                   throw std::runtime_error(ch->state_published()
                                                ? "the state was being rewritten on every try: try again"
                                                : "no state published yet");
                 }
                 return state_json(state);
               })});
  m.push_back({"get_scene",
               "the scene's boxes (name, pose, half sizes), fixed for the run; none on kdl",
               {},
               at_once([ch](const json&) { return scene_json(ch->scene()); })});
  m.push_back({"get_history",
               "every cycle's sample since a cycle number, up to max_count (at most 5000, 256 KiB) of them",
               args({{"since", std::nullopt}, {"max_count", json(200)}}),
               at_once([ch](const json& r) { return history(*ch, r); })});
}

// The commands with arguments, each from its checked request; a refused argument throws.
LiveCommand target_command(const json& r) {
  LiveCommand c = command_of(CommandKind::set_target);
  TargetArguments& t = c.target;
  t.relative = flag(r.at("relative"), "relative");
  t.position = vector3(r.at("position"), "position", t.relative ? 2.0 * lim::kWorkspaceRadius : 10.0);
  t.has_rotation = !r.at("rotation").is_null();
  if (t.has_rotation) t.rotation = vector3(r.at("rotation"), "rotation", kPi);
  return c;
}

LiveCommand stiffness_command(const json& r) {
  LiveCommand c = command_of(CommandKind::set_stiffness);
  std::array<double, 6>& stiffness = c.stiffness.stiffness;
  stiffness.fill(std::numeric_limits<double>::quiet_NaN());
  if (r.at("translational").is_null() && r.at("rotational").is_null()) refuse("give translational or rotational");
  stiffness_part(r.at("translational"), "translational", lim::kMinTranslationalStiffness,
                 lim::kMaxTranslationalStiffness, stiffness, 0);
  stiffness_part(r.at("rotational"), "rotational", lim::kMinRotationalStiffness, lim::kMaxRotationalStiffness,
                 stiffness, 3);
  return c;
}

LiveCommand push_command(const json& r) {
  LiveCommand c = command_of(CommandKind::push);
  const std::array<double, 3> f = vector3(r.at("force"), "force", lim::kMaxPushForce);
  const std::array<double, 3> t = vector3(r.at("torque"), "torque", lim::kMaxPushTorque);
  c.push.wrench = {f[0], f[1], f[2], t[0], t[1], t[2]};
  c.push.duration = number(r.at("duration"), "duration", 0.0, lim::kMaxPushDuration);
  return c;
}

LiveCommand circle_command(const json& r) {
  LiveCommand c = command_of(CommandKind::circle);
  c.circle.radius = number(r.at("radius"), "radius", lim::kMinCircleRadius, 0.5 * lim::kWorkspaceRadius);
  c.circle.period = number(r.at("period"), "period", 0.5, lim::kMaxCirclePeriod);
  return c;
}

// A method that makes its command from the request and hands it to the control thread.
tolvek_utils::AsyncMethodHandler command_method(LiveChannels& channels, std::chrono::milliseconds timeout,
                                                LiveCommand (*make)(const json&)) {
  LiveChannels* ch = &channels;
  return [ch, timeout, make](const json& r, const tolvek_utils::MethodCompletion& done) {
    submit(*ch, timeout, make(r), done);
  };
}

// The commands that steer the arm: target, stiffness, push and circle.
void add_steering_methods(LiveChannels& channels, std::chrono::milliseconds timeout, std::vector<MethodDefinition>& m) {
  m.push_back({"set_target", "a pose to reach along a smooth path (0.25 m/s, 1 rad/s at most), absolute or relative",
               args({{"position", std::nullopt}, {"rotation", json(nullptr)}, {"relative", json(false)}}),
               command_method(channels, timeout, target_command)});
  m.push_back({"set_stiffness", "translational (N/m) and rotational (Nm/rad) stiffness: a number or three",
               args({{"translational", json(nullptr)}, {"rotational", json(nullptr)}}),
               command_method(channels, timeout, stiffness_command)});
  m.push_back({"push", "an external force (N) and torque (Nm) on the tool, base frame, for a duration (s)",
               args({{"force", std::nullopt}, {"duration", std::nullopt}, {"torque", json::array({0, 0, 0})}}),
               command_method(channels, timeout, push_command)});
  m.push_back({"circle", "one turn of a circle in the tool's x-y plane from the resting target",
               args({{"radius", json(0.05)}, {"period", json(4.0)}}),
               command_method(channels, timeout, circle_command)});
}

// The commands without arguments: pause, resume, reset and stop.
void add_run_methods(LiveChannels& channels, std::chrono::milliseconds timeout, std::vector<MethodDefinition>& m) {
  LiveChannels* ch = &channels;
  const struct {
    const char* name;
    const char* summary;
    CommandKind kind;
  } plain[] = {{"pause", "freeze the simulation (the loop keeps its 1 kHz)", CommandKind::pause},
               {"resume", "go on after a pause", CommandKind::resume},
               {"reset", "re-initialise the controller, relaxed at the arm's pose; clears a fault", CommandKind::reset},
               {"stop", "end the run: the program prints its summary and exits with 0", CommandKind::stop}};
  for (const auto& p : plain) {
    const CommandKind kind = p.kind;
    m.push_back({p.name, p.summary, {}, [ch, kind, timeout](const json&, const tolvek_utils::MethodCompletion& done) {
                   submit(*ch, timeout, command_of(kind), done);
                 }});
  }
}

std::vector<MethodDefinition> make_methods(LiveChannels& channels, std::chrono::milliseconds timeout) {
  std::vector<MethodDefinition> m;
  add_reading_methods(channels, m);
  add_steering_methods(channels, timeout, m);
  add_run_methods(channels, timeout, m);
  return m;
}

// The named arguments with the defaults of missing or null ones filled in; a missing required one
// is refused.
json with_defaults(json named, const std::vector<tolvek_utils::ArgPair>& arguments) {
  for (const tolvek_utils::ArgPair& a : arguments) {
    const auto at = named.find(a.name);
    if (at != named.end() && !at->is_null()) continue;
    if (!a.default_value) {
      if (at == named.end()) refuse("missing parameter " + a.name);
      continue;  // null for a required argument: the handler's own check names it
    }
    named[a.name] = *a.default_value;
  }
  return named;
}

// The request as JSON-RPC hands it over: the positional parameters, named by the argument list
// and the defaults of missing trailing ones filled in. The project's own client sends its request
// as the one element of the array ([{...}], or [null] for none); since no method takes an object
// as its first argument, such a call is read as the named arguments.
json from_positional(const json& params, const std::vector<tolvek_utils::ArgPair>& arguments) {
  if (!params.is_array()) refuse("params must be an array or an object");
  if (params.size() == 1 && (params[0].is_object() || params[0].is_null())) {
    return with_defaults(params[0].is_null() ? json::object() : params[0], arguments);
  }
  if (params.size() > arguments.size()) {
    refuse("at most " + std::to_string(arguments.size()) + " parameter(s) for this method");
  }
  json named = json::object();
  for (std::size_t i = 0; i < params.size(); ++i) named[arguments[i].name] = params[i];
  return with_defaults(std::move(named), arguments);
}

// A method without arguments gets a null request over UDP and WebSocket; the handler reads
// nothing from it.
json from_named(const json& request, const std::vector<tolvek_utils::ArgPair>& arguments) {
  return with_defaults(request.is_null() ? json::object() : request, arguments);
}

json matrix4(const std::array<double, 16>& m) {
  json rows = json::array();
  for (std::size_t i = 0; i < 4; ++i) rows.push_back({m[i], m[i + 4], m[i + 8], m[i + 12]});
  return rows;
}

const char* fault_text(std::uint8_t fault) {
  if (fault == 1) return "non-finite torque command";
  if (fault == 2) return "runaway";
  return nullptr;
}

}  // namespace

Refusal::Refusal(const std::string& reason)
    : nlohmann::json::type_error(nlohmann::json::type_error::create(302, reason, nullptr)), reason_(reason) {}

std::vector<MethodDefinition> live_methods(LiveChannels& channels, std::chrono::milliseconds command_timeout) {
  return make_methods(channels, command_timeout);
}

tolvek_utils::AsyncMethodHandler served_handler(const MethodDefinition& method, ArgumentForm form) {
  return [arguments = method.arguments, handler = method.handler, form](const json& received,
                                                                        tolvek_utils::MethodCompletion done) {
    const json named =
        form == ArgumentForm::positional ? from_positional(received, arguments) : from_named(received, arguments);
    handler(named, std::move(done));
  };
}

bool bind_methods(const std::vector<MethodDefinition>& methods, tolvek_utils::IJsonMethodServer& server,
                  ArgumentForm form) {
  for (const MethodDefinition& method : methods) {
    if (!server.bind_async_method(method.name, served_handler(method, form), method.arguments)) return false;
  }
  return true;
}

json state_json(const LiveState& s) {
  const char* fault = fault_text(s.fault);
  json links = json::array();
  for (const std::array<double, 16>& frame : s.links) links.push_back(matrix4(frame));
  return json{{"time", s.time},
              {"cycle", s.cycle},
              {"loop_cycles", s.loop_cycles},
              {"paused", s.paused},
              {"scenario_playing", s.scenario_playing},
              {"scenario_taken_over", s.scenario_taken_over},
              {"target_moving", s.target_moving},
              {"joint_position", s.q},
              {"joint_velocity", s.dq},
              {"pose_desired", matrix4(s.pose_desired)},
              {"pose_measured", matrix4(s.pose_measured)},
              {"target", s.target},
              {"start_position", s.start_position},
              {"pose_error", s.pose_error},
              {"torque", s.tau},
              {"relay", {{"translational", s.relay_translational}, {"rotational", s.relay_rotational}}},
              {"gains",
               {{"stiffness", s.stiffness},
                {"damping_ratio", s.damping_ratio},
                {"torque_limit", s.torque_limit},
                {"torque_rate_limit", s.torque_rate_limit},
                {"velocity_ff_gain", s.velocity_ff_gain}}},
              {"push", s.push},
              {"deadline_misses", s.deadline_misses},
              {"commands", s.commands},
              {"fault", fault ? json(fault) : json(nullptr)},
              {"fault_time", s.fault_time},
              {"links", std::move(links)},
              {"contact",
               {{"force", {s.contact_wrench[0], s.contact_wrench[1], s.contact_wrench[2]}},
                {"torque", {s.contact_wrench[3], s.contact_wrench[4], s.contact_wrench[5]}},
                {"count", s.contact_count}}}};
}

json sample_json(const LiveSample& s) {
  return json{{"cycle", s.cycle},
              {"time", s.time},
              {"desired", s.desired},
              {"measured", s.measured},
              {"pose_error", s.pose_error},
              {"torque", s.tau},
              {"relay", {s.relay_translational, s.relay_rotational}},
              {"fault", s.faulted}};
}

}  // namespace halvorn_sim

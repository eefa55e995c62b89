// JSON-RPC 2.0 requests and responses: the server's checks, parameter mapping and error answers,
// and the client's request text and reading of the answer.
#include "tolvek_utils/json_rpc_protocol.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <utility>

#include "tolvek_utils/detail/json_bounds.h"

namespace tolvek_utils {

using nlohmann::json;
using namespace json_rpc_code;

namespace {

// Texts from outside (a parser message quoting the received bytes, an exception's text) may hold
// bytes that are not UTF-8; replacing them keeps the answer valid JSON instead of throwing.
std::string dump_replacing_invalid_utf8(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string exception_text(int code, const std::string& message, const json* data) {
  std::string text = std::to_string(code) + ": " + message;
  if (data != nullptr) text += ", data: " + dump_replacing_invalid_utf8(*data);
  return text;
}

// The answers are written as text directly: the same bytes as a compact dump of the response
// object (keys in ascending order), without building that object for every call.
std::string error_response(const json& id, int code, const std::string& message) {
  std::string text = R"({"error":{"code":)";
  text += std::to_string(code);
  text += R"(,"message":)";
  text += dump_replacing_invalid_utf8(message);
  text += R"(},"id":)";
  text += id.dump();
  text += R"(,"jsonrpc":"2.0"})";
  return text;
}

// Raises the JSON type error of a result that cannot be serialised (text that is not UTF-8).
std::string result_response(const json& id, const json& result) {
  std::string text = R"({"id":)";
  text += id.dump();
  text += R"(,"jsonrpc":"2.0","result":)";
  text += result.dump();
  text += '}';
  return text;
}

// A request's "id" is usable in the answer when it is a number, a string or null.
bool valid_id(const json& id) { return id.is_number() || id.is_string() || id.is_null(); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Errors

JsonRPCException::JsonRPCException(int code, std::string message)
    : code_(code), message_(std::move(message)), has_data_(false), text_(exception_text(code_, message_, nullptr)) {}

JsonRPCException::JsonRPCException(int code, std::string message, json data)
    : code_(code),
      message_(std::move(message)),
      data_(std::move(data)),
      has_data_(true),
      text_(exception_text(code_, message_, &data_)) {}

// ---------------------------------------------------------------------------------------------
// Server side

namespace {

// The answer to a procedure's failure: a JSON type error is a refused parameter, anything else
// an internal error.
std::string failure_response(const json& id, const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const json::type_error& e) {
    return error_response(id, kInvalidParams, std::string("invalid parameter: ") + e.what());
  } catch (const std::exception& e) {
    return error_response(id, kInternalError, std::string("internal server error: ") + e.what());
  } catch (...) {
    return error_response(id, kInternalError, "internal server error");
  }
}

// The answer to a procedure's result; a result that cannot be serialised is an internal error.
std::string success_response(const json& id, const json& result) {
  try {
    return result_response(id, result);
  } catch (const json::type_error& e) {
    return error_response(id, kInternalError, std::string("internal server error: ") + e.what());
  }
}

}  // namespace

bool JsonRPCDispatcher::add(const std::string& name, Procedure procedure) {
  if (name.compare(0, 4, "rpc.") == 0 || has_procedure(name)) return false;
  procedures_.emplace(name, std::move(procedure));
  return true;
}

bool JsonRPCDispatcher::add_procedure(const std::string& name, JsonRPCProcedure procedure,
                                      std::vector<std::string> parameter_names,
                                      std::vector<std::optional<json>> defaults) {
  return add(name, Procedure{std::move(procedure), {}, std::move(parameter_names), std::move(defaults)});
}

bool JsonRPCDispatcher::add_async_procedure(const std::string& name, JsonRPCAsyncProcedure procedure,
                                            std::vector<std::string> parameter_names,
                                            std::vector<std::optional<json>> defaults) {
  if (!add(name, Procedure{{}, std::move(procedure), std::move(parameter_names), std::move(defaults)})) return false;
  has_async_ = true;
  return true;
}

bool JsonRPCDispatcher::has_procedure(const std::string& name) const { return procedures_.count(name) > 0; }

bool JsonRPCDispatcher::parse_body(const std::string& text, json& body, std::string& refusal) const {
  try {
    // Deeper text is refused before any value is built: nothing later recurses beyond the limit.
    body = detail::parse_within_depth(text, limits_.max_depth);
  } catch (const json::exception& e) {
    // A syntax error, too deep a nesting, or a number beyond the range of a double (reported as
    // out of range): the body is unreadable either way.
    refusal = error_response(nullptr, kParseError, std::string("parse error: ") + e.what());
    return false;
  }
  if (body.is_array() && body.size() > limits_.max_batch) {
    refusal = error_response(nullptr, kInvalidRequest,
                             "invalid request: batch longer than " + std::to_string(limits_.max_batch) + " members");
    return false;
  }
  if (!body.is_array() && !body.is_object()) {
    refusal = error_response(nullptr, kInvalidRequest, "invalid request: expected array or object");
    return false;
  }
  return true;
}

std::string JsonRPCDispatcher::answer_too_long(const json& id) const {
  return error_response(
      id, kInternalError,
      "internal server error: answer longer than " + std::to_string(limits_.max_answer_bytes) + " bytes");
}

std::string JsonRPCDispatcher::answer_busy(const json& id) const {
  return error_response(id, kInternalError,
                        "internal server error: server busy, not run: answers of " +
                            std::to_string(limits_.max_buffered_answer_bytes) +
                            " bytes are being built or sent; try again");
}

namespace {

// Why a request object cannot be a call (the message of its invalid-request answer), or null.
const char* request_fault(const json& request) {
  if (!request.is_object()) return "invalid request: missing jsonrpc field set to \"2.0\"";
  const auto version = request.find("jsonrpc");
  if (version == request.end() || !version->is_string() || version->get_ref<const std::string&>() != "2.0")
    return "invalid request: missing jsonrpc field set to \"2.0\"";
  const auto method = request.find("method");
  if (method == request.end() || !method->is_string()) return "invalid request: method field must be a string";
  const auto id = request.find("id");
  if (id != request.end() && !valid_id(*id)) return "invalid request: id field must be a number, string or null";
  const auto params = request.find("params");
  if (params != request.end() && !params->is_array() && !params->is_object() && !params->is_null())
    return "invalid request: params field must be an array, object or null";
  return nullptr;
}

// The id that a request's answer carries: its own when usable, else null.
json answer_id_of(const json& request) {
  if (!request.is_object()) return nullptr;
  const auto id = request.find("id");
  return id == request.end() || !valid_id(*id) ? json(nullptr) : *id;
}

// A notification (a valid call without an id) gets no answer; everything else gets one.
bool expects_answer(const json& request) {
  return request_fault(request) != nullptr || request.find("id") != request.end();
}

}  // namespace

// The answer to a batch, built member by member so that it never grows past max_answer_bytes,
// and counted in the server's answer budget while it is built. A member whose answer does not
// fit is refused ("the call ran"), and every later member is refused without running, each with
// its own id; when the refusals themselves do not fit, the last answers make room for them (their
// members too are reported as run), and when nothing fits the whole batch gets one internal error.
// Past the budget the next member and the rest get the busy answer, not run.
class JsonRPCDispatcher::BatchAnswer {
 public:
  BatchAnswer(const JsonRPCDispatcher& dispatcher, const json& batch)
      : dispatcher_(dispatcher), hold_(dispatcher.budget_, 0) {
    members_.reserve(batch.size());
    for (const json& member : batch) members_.push_back({answer_id_of(member), expects_answer(member), 0});
    text_ = "[";
  }

  // True when the next member may run: the batch is not cut and the server has room for answers.
  bool may_run() {
    if (cut_ == Cut::none && !dispatcher_.budget_.has_room()) cut_ = Cut::busy;
    return cut_ == Cut::none;
  }

  // The answer of the next member (empty for a notification). False once the batch is cut.
  bool add(const std::string& response) {
    const std::size_t index = next_++;
    if (response.empty()) return true;
    const std::size_t added = (answered_.empty() ? 0 : 1) + response.size();
    // The closing bracket counts too.
    if (text_.size() + added + 1 > dispatcher_.limits_.max_answer_bytes) {
      cut_ = Cut::full;
      ran_but_dropped_.push_back(index);
      return false;
    }
    if (!answered_.empty()) text_ += ',';
    members_[index].begin = text_.size();
    text_ += response;
    answered_.push_back(index);
    hold_.add(added);
    return true;
  }

  // The answer text. The budget no longer counts it: the transport does while it sends it.
  std::string finish() {
    hold_.reset();
    if (cut_ != Cut::none && !refuse_the_rest()) return dispatcher_.answer_too_long(nullptr);
    text_ += ']';
    return std::move(text_);
  }

 private:
  enum class Cut { none, full, busy };
  struct Member {
    json id;
    bool expects_answer;
    std::size_t begin;  // where its answer begins in the text, once added
  };

  std::string ran_text(const json& id) const {
    return error_response(id, kInternalError,
                          "internal server error: the call ran, but its answer does not fit in the batch's answer "
                          "limit of " +
                              std::to_string(dispatcher_.limits_.max_answer_bytes) + " bytes");
  }
  std::string not_run_text(const json& id) const {
    if (cut_ == Cut::busy) return dispatcher_.answer_busy(id);
    return error_response(id, kInternalError,
                          "internal server error: not run, the batch's answer reached its limit of " +
                              std::to_string(dispatcher_.limits_.max_answer_bytes) + " bytes");
  }

  // False when not even the refusals fit.
  bool refuse_the_rest() {
    std::string refusals;
    const auto append = [&refusals](const std::string& refusal) {
      if (!refusals.empty()) refusals += ',';
      refusals += refusal;
    };
    std::string not_run;
    for (std::size_t i = next_; i < members_.size(); ++i) {
      if (!members_[i].expects_answer) continue;
      if (!not_run.empty()) not_run += ',';
      not_run += not_run_text(members_[i].id);
    }
    const std::size_t limit = dispatcher_.limits_.max_answer_bytes;
    for (;;) {
      refusals.clear();
      for (const std::size_t index : ran_but_dropped_) append(ran_text(members_[index].id));
      if (!not_run.empty()) append(not_run);
      const std::size_t separator = answered_.empty() || refusals.empty() ? 0 : 1;
      if (text_.size() + separator + refusals.size() + 1 <= limit) break;
      if (answered_.empty()) return false;
      // The last answer makes room; its member is reported as run.
      const std::size_t last = answered_.back();
      answered_.pop_back();
      text_.resize(members_[last].begin - (answered_.empty() ? 0 : 1));
      ran_but_dropped_.insert(ran_but_dropped_.begin(), last);
    }
    if (!answered_.empty() && !refusals.empty()) text_ += ',';
    text_ += refusals;
    return true;
  }

  const JsonRPCDispatcher& dispatcher_;
  detail::BudgetHold hold_;
  std::vector<Member> members_;
  std::vector<std::size_t> answered_;         // members whose answers are in the text, in order
  std::vector<std::size_t> ran_but_dropped_;  // members that ran and whose answers did not fit
  std::size_t next_ = 0;
  Cut cut_ = Cut::none;
  std::string text_;
};

std::string JsonRPCDispatcher::handle_request(const std::string& text) const { return answer_sync(text, nullptr); }

std::string JsonRPCDispatcher::answer_sync(const std::string& text, const JsonRPCCallContext* context) const {
  json body;
  std::string refusal;
  if (!parse_body(text, body, refusal)) return refusal;
  return answer_body(body, context);
}

std::string JsonRPCDispatcher::answer_body(json& body, const JsonRPCCallContext* context) const {
  if (!body.is_array()) {
    if (!budget_.has_room()) return expects_answer(body) ? answer_busy(answer_id_of(body)) : std::string();
    const Prepared call = prepare(body);
    std::string answer = call.procedure == nullptr ? call.answer : call_sync(call);
    return answer.size() > limits_.max_answer_bytes ? answer_too_long(call.id) : answer;
  }
  BatchAnswer answer(*this, body);
  for (json& member : body) {
    if (context != nullptr && context->stopping()) return std::string();
    if (!answer.may_run()) break;
    const Prepared call = prepare(member);
    if (!answer.add(call.procedure == nullptr ? call.answer : call_sync(call))) break;
  }
  return answer.finish();
}

JsonRPCDispatcher::Prepared JsonRPCDispatcher::prepare(json& request) const {
  Prepared prepared;
  // A member of a batch that is no object has none of the fields; it fails the first check.
  const bool is_object = request.is_object();
  const auto field = [&](const char* key) -> json* {
    if (!is_object) return nullptr;
    const auto it = request.find(key);
    return it == request.end() ? nullptr : &*it;
  };
  const json* id = field("id");
  prepared.id = id != nullptr && valid_id(*id) ? *id : json(nullptr);
  const json& answer_id = prepared.id;
  const auto refuse = [&](const json& with_id, int code, const std::string& message) {
    prepared.answer = error_response(with_id, code, message);
    return std::move(prepared);
  };

  if (const char* fault = request_fault(request)) return refuse(answer_id, kInvalidRequest, fault);
  json* params = field("params");

  // Only notifications registered as such would run; this server registers none.
  if (id == nullptr) return prepared;

  const std::string& name = field("method")->get_ref<const std::string&>();
  const auto found = procedures_.find(name);
  if (found == procedures_.end()) return refuse(answer_id, kMethodNotFound, "method not found: " + name);
  const Procedure& procedure = found->second;

  // The parameters are moved, never copied: a nested value costs no recursion here.
  prepared.positional = json::array();
  if (params != nullptr && params->is_array()) {
    prepared.positional = std::move(*params);
  } else if (params != nullptr && params->is_object()) {
    if (procedure.parameter_names.empty())
      return refuse(answer_id, kInvalidParams, "invalid parameter: procedure doesn't support named parameter");
    for (std::size_t i = 0; i < procedure.parameter_names.size(); ++i) {
      const std::string& parameter = procedure.parameter_names[i];
      const auto value = params->find(parameter);
      if (value != params->end()) {
        prepared.positional.push_back(std::move(*value));
        continue;
      }
      const bool has_default = i < procedure.defaults.size() && procedure.defaults[i].has_value();
      if (!fill_named_defaults_ || !has_default)
        return refuse(answer_id, kInvalidParams, "invalid parameter: missing named parameter \"" + parameter + "\"");
      prepared.positional.push_back(*procedure.defaults[i]);
    }
  }
  prepared.procedure = &procedure;
  return prepared;
}

std::string JsonRPCDispatcher::call_sync(const Prepared& call) const {
  if (!call.procedure->call)
    return error_response(call.id, kInternalError, "internal server error: asynchronous procedure");
  json result;
  try {
    result = call.procedure->call(call.positional);
  } catch (...) {
    return failure_response(call.id, std::current_exception());
  }
  return success_response(call.id, result);
}

// One request through a context: its members one after another, each started when the one before
// has been answered, and each in a step of its own, so that a long batch leaves the thread to other
// connections between its members. A completion only hands its answer over to the context's thread.
class JsonRPCDispatcher::Run : public std::enable_shared_from_this<Run> {
 public:
  Run(const JsonRPCDispatcher& dispatcher, json body, std::function<void(std::string)> answered,
      std::shared_ptr<JsonRPCCallContext> context)
      : dispatcher_(dispatcher),
        body_(std::move(body)),
        batch_(body_.is_array()),
        answered_(std::move(answered)),
        context_(std::move(context)) {
    if (batch_) batch_answer_.emplace(dispatcher_, body_);
  }

  void advance() {
    if (context_->stopping()) return;
    const std::size_t count = batch_ ? body_.size() : 1;
    if (next_ == count || (batch_ && !batch_answer_->may_run())) return finish();
    if (!batch_ && !dispatcher_.budget_.has_room()) {
      if (expects_answer(body_)) answer_ = dispatcher_.answer_busy(answer_id_of(body_));
      return finish();
    }
    Prepared call = dispatcher_.prepare(batch_ ? body_[next_] : body_);
    ++next_;
    if (call.procedure == nullptr) return settle(call.id, call.answer);
    if (call.procedure->call) return settle(call.id, dispatcher_.call_sync(call));
    start_async(std::move(call));
  }

 private:
  void start_async(Prepared call) {
    auto settled = std::make_shared<std::atomic<bool>>(false);
    auto self = shared_from_this();
    const json id = call.id;
    context_->arm_call_timeout([self, settled, id] {
      if (settled->exchange(true)) return;
      self->settle(id, error_response(id, kInternalError, "internal server error: call timed out"));
    });
    // Holds the run weakly: a completion kept by its method past the call's end keeps nothing of
    // the request or its connection alive.
    std::weak_ptr<Run> weak = self;
    MethodCompletion done = [weak, settled, id](json result, std::exception_ptr error) {
      if (settled->exchange(true)) return;  // late, or a second completion: dropped
      const std::shared_ptr<Run> run = weak.lock();
      if (!run) return;
      run->context_->resume([run, id, result = std::move(result), error] {
        run->context_->disarm_call_timeout();
        run->take(id, error ? failure_response(id, error) : success_response(id, result));
        run->advance();
      });
    };
    // The context's call timer keeps the run alive while the completion is awaited; when the
    // transport drops the timer (its connection ended) the run goes with it.
    try {
      call.procedure->async_call(call.positional, done);
    } catch (...) {
      done(nullptr, std::current_exception());
    }
  }

  // One member answered at once: the next one runs in a step of its own.
  void settle(const json& id, const std::string& response) {
    take(id, response);
    const std::size_t count = batch_ ? body_.size() : 1;
    if (next_ == count) return finish();
    context_->resume([self = shared_from_this()] { self->advance(); });
  }

  void take(const json& id, const std::string& response) {
    if (batch_) {
      batch_answer_->add(response);
      return;
    }
    answer_ = response.size() > dispatcher_.limits_.max_answer_bytes ? dispatcher_.answer_too_long(id) : response;
  }

  void finish() {
    if (finished_) return;
    finished_ = true;
    answered_(batch_ ? batch_answer_->finish() : std::move(answer_));
  }

  const JsonRPCDispatcher& dispatcher_;
  json body_;
  bool batch_;
  std::function<void(std::string)> answered_;
  std::shared_ptr<JsonRPCCallContext> context_;
  std::optional<BatchAnswer> batch_answer_;
  std::size_t next_ = 0;
  bool finished_ = false;
  std::string answer_;
};

void JsonRPCDispatcher::handle_request(const std::string& text, std::function<void(std::string)> answered,
                                       std::shared_ptr<JsonRPCCallContext> context) const {
  json body;
  std::string refusal;
  if (!parse_body(text, body, refusal)) return answered(std::move(refusal));
  // One call of a table without asynchronous procedures answers at once, without a run.
  if (!has_async_ && !body.is_array()) {
    std::string answer = answer_body(body, context.get());
    if (!context->stopping()) answered(std::move(answer));
    return;
  }
  // A batch starts in a step of its own as well: the handler that read the request runs no member,
  // so that the transport's turns of reading and writing stay short while batches run.
  const bool batch = body.is_array();
  JsonRPCCallContext& steps = *context;
  auto run = std::make_shared<Run>(*this, std::move(body), std::move(answered), std::move(context));
  if (!batch) return run->advance();
  steps.resume([run] { run->advance(); });
}

// ---------------------------------------------------------------------------------------------
// Client side

std::string JsonRPCCaller::request_text(const json& id, const std::string& method, const json& params) {
  json request;
  request["id"] = id;
  request["jsonrpc"] = "2.0";
  request["method"] = method;
  request["params"] = params;
  return request.dump();
}

json JsonRPCCaller::read_response(const std::string& text, std::size_t max_depth) {
  json response;
  try {
    response = detail::parse_within_depth(text, max_depth);
  } catch (const json::exception& e) {
    throw JsonRPCException(kParseError, std::string("invalid JSON response from server: ") + e.what());
  }

  const bool is_object = response.is_object();
  if (is_object && response.contains("error")) {
    const json& error = *response.find("error");
    const auto code = error.is_object() ? error.find("code") : error.end();
    const auto message = error.is_object() ? error.find("message") : error.end();
    const bool code_valid = code != error.end() && code->is_number_integer() && code->get<std::int64_t>() < 0 &&
                            code->get<std::int64_t>() >= std::numeric_limits<int>::min();
    if (!code_valid || message == error.end() || !message->is_string())
      throw JsonRPCException(
          kInternalError, "invalid error response: \"code\" (negative number) and \"message\" (string) are required");
    const int error_code = static_cast<int>(code->get<std::int64_t>());
    const auto data = error.find("data");
    if (data != error.end()) throw JsonRPCException(error_code, message->get<std::string>(), *data);
    throw JsonRPCException(error_code, message->get<std::string>());
  }
  if (!is_object || !response.contains("result") || !response.contains("id"))
    throw JsonRPCException(kInternalError,
                           "invalid server response: neither \"result\" nor \"error\" fields found with an \"id\"");
  return std::move(response["result"]);
}

json JsonRPCCaller::call_method(const json& id, const std::string& method, const json& params) {
  return read_response(connector_.Send(request_text(id, method, params)));
}

}  // namespace tolvek_utils

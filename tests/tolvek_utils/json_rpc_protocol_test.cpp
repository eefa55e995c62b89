// Tests of the transport-free JSON-RPC layer: registration rules, values that must not be copied
// or cannot be serialised, the error type's text, and a caller wired straight to a dispatcher.
#include "tolvek_utils/json_rpc_protocol.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;
using tolvek_utils::IClientConnector;
using tolvek_utils::JsonRPCCaller;
using tolvek_utils::JsonRPCDispatcher;
using tolvek_utils::JsonRPCException;

json constant(const json&) { return 1; }

// The reserved part is the prefix with its dot: rpc.list is refused, while rpc and rpcx are
// ordinary names. A refusal must leave the table unchanged, which the lookup and the final call
// check.
TEST(JsonRPCDispatcher, RefusesReservedAndTakenNamesAndKeepsTheFirst) {
  JsonRPCDispatcher dispatcher;
  EXPECT_FALSE(dispatcher.add_procedure("rpc.list", constant, {}));
  EXPECT_FALSE(dispatcher.has_procedure("rpc.list"));
  EXPECT_TRUE(dispatcher.add_procedure("rpc", constant, {}));
  EXPECT_TRUE(dispatcher.add_procedure("rpcx", constant, {}));
  EXPECT_TRUE(dispatcher.add_procedure("first", [](const json&) { return json("first"); }, {"a"}));
  EXPECT_FALSE(dispatcher.add_procedure("first", [](const json&) { return json("second"); }, {}));
  EXPECT_EQ(dispatcher.handle_request(R"({"jsonrpc":"2.0","id":1,"method":"first","params":{"a":0}})"),
            R"({"id":1,"jsonrpc":"2.0","result":"first"})");
}

// A nesting far deeper than any recursion over it would survive.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonRPCDispatcher, DeeplyNestedValuesReachTheProcedureWithoutACopy) {
  JsonRPCDispatcher dispatcher;
  // A table that allows the nesting: what is measured here is that nothing copies it.
  tolvek_utils::ServerLimits limits;
  // Above the 200000 levels used below, so the depth limit does not reject the text before it
  // reaches the code under test.
  limits.max_depth = 300000;
  dispatcher.set_limits(limits);
  // Asking for the size looks at the outer list only, so the procedure itself does not recurse
  // into the value.
  ASSERT_TRUE(dispatcher.add_procedure("count", [](const json& params) { return json(params.size()); }, {"deep"}));
  const std::string deep = nested_arrays(200000);
  // The nested text is itself the parameter list here. Its outermost array holds one element,
  // hence the result 1.
  EXPECT_EQ(dispatcher.handle_request(R"({"jsonrpc":"2.0","id":1,"method":"count","params":)" + deep + "}"),
            R"({"id":1,"jsonrpc":"2.0","result":1})");
  // Passed by name, the nested value has to be moved into a positional list, again of one element.
  // A recursive copy at this step would exhaust the stack.
  EXPECT_EQ(dispatcher.handle_request(R"({"jsonrpc":"2.0","id":2,"method":"count","params":{"deep":)" + deep + "}}"),
            R"({"id":2,"jsonrpc":"2.0","result":1})");
  // An id of a wrong type is answered with a null id instead of being echoed, so the deep value is
  // not written out either.
  EXPECT_EQ(dispatcher.handle_request(R"({"jsonrpc":"2.0","method":"count","id":)" + deep + "}"),
            R"({"error":{"code":-32600,"message":"invalid request: id field must be a number, string or null"},)"
            R"("id":null,"jsonrpc":"2.0"})");
}

TEST(JsonRPCDispatcher, AnswersStayValidJsonWhateverTheBytes) {
  JsonRPCDispatcher dispatcher;
  // The two bytes are not valid UTF-8. Building the value succeeds; the library throws only when
  // it is serialised, which is after the procedure has returned.
  ASSERT_TRUE(dispatcher.add_procedure("bad_text", [](const json&) { return json(std::string("\xff\xfe")); }, {}));
  ASSERT_TRUE(dispatcher.add_procedure("good", constant, {}));

  // A result that is not UTF-8 becomes an internal error of that call alone.
  const json batch = json::parse(dispatcher.handle_request(
      R"([{"jsonrpc":"2.0","id":1,"method":"bad_text"},{"jsonrpc":"2.0","id":2,"method":"good"}])"));
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0]["id"], 1);
  EXPECT_EQ(batch[0]["error"]["code"], -32603);
  // A prefix test, because the library's message goes on with details of the offending byte.
  EXPECT_EQ(batch[0]["error"]["message"].get<std::string>().rfind(
                "internal server error: [json.exception.type_error.316]", 0),
            0u);
  EXPECT_EQ(batch[1], json::parse(R"({"id":2,"jsonrpc":"2.0","result":1})"));

  // The parser's message quotes the bytes it stopped at; the answer replaces what is not UTF-8.
  const json parse_error = json::parse(dispatcher.handle_request("\xff{"));
  // No id could be read from text that does not parse, so the answer carries null.
  EXPECT_EQ(parse_error["error"]["code"], -32700);
  EXPECT_TRUE(parse_error["id"].is_null());
}

TEST(JsonRPCException, TextIsCodeMessageAndDataWhenItCame) {
  EXPECT_STREQ(JsonRPCException(-32601, "method not found: x").what(), "-32601: method not found: x");
  const JsonRPCException with_data(-32000, "busy", json{{"retry", 2}});
  EXPECT_STREQ(with_data.what(), R"(-32000: busy, data: {"retry":2})");
  EXPECT_TRUE(with_data.has_data());
  EXPECT_EQ(with_data.data(), json({{"retry", 2}}));
  // A null passed as data differs from no data: it is still printed, whereas the two-argument form
  // above ends after the message.
  const JsonRPCException null_data(-1, "m", nullptr);
  EXPECT_STREQ(null_data.what(), "-1: m, data: null");
}

// The caller over a connector that hands each request straight to a dispatcher: no HTTP at all.
class DirectConnector : public IClientConnector {
 public:
  // Keeps a reference, so the dispatcher must outlive the connector.
  explicit DirectConnector(const JsonRPCDispatcher& dispatcher) : dispatcher_(dispatcher) {}
  std::string Send(const std::string& request) override {
    // Kept so that a test can compare the exact text the caller produced.
    last_request = request;
    return dispatcher_.handle_request(request);
  }
  std::string last_request;

 private:
  const JsonRPCDispatcher& dispatcher_;
};

TEST(JsonRPCCaller, CallsADispatcherThroughAnyConnector) {
  JsonRPCDispatcher dispatcher;
  // The procedure reads its parameters by position. The declared names let the dispatcher turn
  // {"b":1,"a":4} into [4,1] before the call.
  ASSERT_TRUE(dispatcher.add_procedure(
      "add", [](const json& params) { return params.at(0).get<int>() + params.at(1).get<int>(); }, {"a", "b"}));
  DirectConnector connector(dispatcher);
  JsonRPCCaller caller(connector);

  EXPECT_EQ(caller.call_method(7, "add", json::array({2, 3})), json(5));
  EXPECT_EQ(connector.last_request, R"({"id":7,"jsonrpc":"2.0","method":"add","params":[2,3]})");
  // An id may be a string as well as a number.
  EXPECT_EQ(caller.call_method("k", "add", json{{"b", 1}, {"a", 4}}), json(5));

  try {
    (void)caller.call_method(1, "missing", json::array());
    FAIL() << "no exception";
  } catch (const JsonRPCException& e) {
    // The error crosses as JSON text and is rebuilt on the caller's side. Its message is the bare
    // text, without the code that what() puts in front.
    EXPECT_EQ(e.code(), -32601);
    EXPECT_EQ(e.message(), "method not found: missing");
    EXPECT_FALSE(e.has_data());
  }
}

namespace limits_and_async {

using tolvek_utils::JsonRPCCallContext;
using tolvek_utils::MethodCompletion;
using tolvek_utils::ServerLimits;

// Both texts are pasted in unescaped, so the method must be a plain name and the parameters valid
// JSON. For echo and [1] the result is {"jsonrpc":"2.0","id":1,"method":"echo","params":[1]}.
std::string call(const std::string& method, const std::string& params, int id = 1) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","params":)" + params + "}";
}

// Throws when the answer has no error member, so an unexpected result fails the test instead of
// passing as some code.
json code_of(const std::string& answer) { return json::parse(answer).at("error").at("code"); }

TEST(JsonRPCDispatcher, NamedDefaultsFillOnlyWhenAskedFor) {
  JsonRPCDispatcher dispatcher;
  // The defaults line up with the names: a has none and stays required, b falls back to 7 and c to
  // "x".
  ASSERT_TRUE(dispatcher.add_procedure("echo", [](const json& p) { return p; }, {"a", "b", "c"},
                                       {std::nullopt, json(7), json("x")}));
  struct Case {
    bool fill;
    std::string params;
    std::string answer;
  };
  // With filling on, {"a":1} becomes [1,7,"x"]. An explicit null is a given value and is kept, a
  // missing a is still an error, and the positional list [5] is not extended.
  const Case cases[] = {
      {false, R"({"a":1})",
       R"({"error":{"code":-32602,"message":"invalid parameter: missing named parameter \"b\""},"id":1,"jsonrpc":"2.0"})"},
      {true, R"({"a":1})", R"({"id":1,"jsonrpc":"2.0","result":[1,7,"x"]})"},
      {true, R"({"a":1,"c":null})", R"({"id":1,"jsonrpc":"2.0","result":[1,7,null]})"},
      {true, R"({"b":2})",
       R"({"error":{"code":-32602,"message":"invalid parameter: missing named parameter \"a\""},"id":1,"jsonrpc":"2.0"})"},
      {true, "[5]", R"({"id":1,"jsonrpc":"2.0","result":[5]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params + (c.fill ? " filled" : " not filled"));
    // Switched on an already filled table, so the setting has to apply at call time, not at
    // registration.
    dispatcher.set_fill_named_defaults(c.fill);
    EXPECT_EQ(dispatcher.handle_request(call("echo", c.params)), c.answer);
  }
}

TEST(JsonRPCDispatcher, LimitsOnDepthBatchAndAnswer) {
  JsonRPCDispatcher dispatcher;
  ASSERT_TRUE(dispatcher.add_procedure("echo", [](const json& p) { return p; }, {}));
  // Returns a string of the requested length, which lets a case choose the size of its answer.
  ASSERT_TRUE(
      dispatcher.add_procedure("big", [](const json& p) { return std::string(p.at(0).get<std::size_t>(), 'x'); }, {}));
  ServerLimits limits;
  limits.max_depth = 8;
  limits.max_batch = 3;
  // Around a string result the answer has 36 more bytes. A length of 150 gives 186 and fits; 200
  // gives 236 and does not. Three answers of 60 take 96 each and fit alone, but 292 with brackets
  // and commas, so the batch fails as a whole.
  limits.max_answer_bytes = 200;
  dispatcher.set_limits(limits);
  const auto batch_of = [](int members, const std::string& member) {
    std::string text = "[";
    for (int i = 0; i < members; ++i) text += (i ? "," : "") + member;
    return text + "]";
  };
  // The call object is the first level, "params" the second.
  const std::string at_limit = call("echo", nested_arrays(7));
  const std::string beyond = call("echo", nested_arrays(8));
  struct Case {
    const char* name;
    std::string request;
    int code;  // 0: a result
  };
  const Case cases[] = {
      {"nesting at the limit", at_limit, 0},
      {"nesting beyond the limit", beyond, -32700},
      {"far beyond, inside a string it is no nesting", call("echo", "[\"" + std::string(100, '[') + "\"]"), 0},
      {"batch at the limit", batch_of(3, call("echo", "[]")), 0},
      {"batch beyond the limit", batch_of(4, call("echo", "[]")), -32600},
      {"answer at the limit", call("big", "[150]"), 0},
      {"answer beyond the limit", call("big", "[200]"), -32603},
      {"batch whose answers together pass the limit", batch_of(3, call("big", "[60]")), -32603},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = dispatcher.handle_request(c.request);
    // Error answers are held to the same limit as results.
    EXPECT_LE(answer.size(), limits.max_answer_bytes);
    const json parsed = json::parse(answer);
    if (c.code == 0) {
      // A batch answer is an array, so the error member is looked for only in an object; batch
      // members are checked one by one below.
      EXPECT_FALSE(parsed.is_object() && parsed.contains("error")) << answer;
      if (parsed.is_array()) {
        for (const json& member : parsed) EXPECT_TRUE(member.contains("result")) << answer;
      }
    } else {
      ASSERT_TRUE(parsed.is_object()) << "one error for the whole body: " << answer;
      EXPECT_EQ(parsed.at("error").at("code"), c.code) << answer;
    }
  }
}

// A transport stand-in: resumed steps wait in a queue that the test runs, from any thread.
class QueueContext : public JsonRPCCallContext {
 public:
  // May be called from a worker thread while the test waits in run_until, hence the lock and the
  // wake-up.
  void resume(std::function<void()> next) override {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(next));
    ready_.notify_all();
  }
  void arm_call_timeout(std::function<void()> expired) override { armed_ = std::move(expired); }
  void disarm_call_timeout() override { armed_ = nullptr; }
  bool stopping() const override { return stop.load(); }

  // Runs queued steps until `done` holds or `within` passes; false on the deadline.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds within = std::chrono::seconds(5)) {
    // Fixed once, so the time applies to the whole run and not to each step. It ends only a wait
    // on an empty queue; a step that is already queued still runs.
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!done()) {
      std::unique_lock<std::mutex> lock(mutex_);
      // The condition is tested before sleeping too, so a step queued before the wait is not
      // missed and a spurious wake-up does no harm.
      if (!ready_.wait_until(lock, deadline, [&] { return !queue_.empty(); })) return false;
      std::function<void()> next = std::move(queue_.front());
      queue_.pop_front();
      // The step may call resume, which takes the same mutex. Holding it here would deadlock.
      lock.unlock();
      next();
    }
    return true;
  }
  void expire() {
    // Emptied before the call, so the callback can arm or disarm again without destroying the
    // function that is running. The explicit null is needed because a moved-from function has an
    // unspecified state.
    std::function<void()> expired = std::move(armed_);
    armed_ = nullptr;
    if (expired) expired();
  }
  bool armed() const { return static_cast<bool>(armed_); }

  std::atomic<bool> stop{false};

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  std::function<void()> armed_;
};

TEST(JsonRPCDispatcher, AsynchronousProceduresAnswerWhenTheyComplete) {
  JsonRPCDispatcher dispatcher;
  std::vector<std::thread> workers;
  // Holds completions that a procedure received but did not call, which stands for work that does
  // not finish.
  std::vector<MethodCompletion> held;
  ASSERT_TRUE(
      dispatcher.add_async_procedure("inline", [](const json& p, MethodCompletion done) { done(p, nullptr); }, {}));
  ASSERT_TRUE(dispatcher.add_async_procedure("other_thread",
                                             [&](const json& p, MethodCompletion done) {
                                               // The parameters are copied because the reference
                                               // need not outlive the call, while the thread does.
                                               // The completion is moved in and is called from the
                                               // worker.
                                               workers.emplace_back([p, done = std::move(done)] {
                                                 done(json{{"from", "worker"}, {"p", p}}, nullptr);
                                               });
                                             },
                                             {}));
  ASSERT_TRUE(dispatcher.add_async_procedure(
      "held", [&](const json&, MethodCompletion done) { held.push_back(std::move(done)); }, {}));
  ASSERT_TRUE(dispatcher.add_async_procedure(
      "type_error",
      [](const json&, MethodCompletion done) {
        // A library type error handed to the completion is answered as invalid parameters, -32602;
        // the runtime error thrown below becomes an internal error, -32603.
        done(nullptr, std::make_exception_ptr(json::type_error::create(302, "type must be number", nullptr)));
      },
      {}));
  ASSERT_TRUE(dispatcher.add_async_procedure(
      "throws", [](const json&, MethodCompletion) { throw std::runtime_error("broken"); }, {}));
  ASSERT_TRUE(dispatcher.add_procedure("sync", [](const json& p) { return p; }, {}));

  // Sends one request and drives the queue on this thread until the answer arrives. The shared
  // pointer has an empty deleter because the context lives on the test's stack, so it must outlive
  // the calls made through it.
  const auto run = [&](const std::string& request, QueueContext& context) {
    std::optional<std::string> answer;
    dispatcher.handle_request(
        request, [&](std::string text) { answer = std::move(text); },
        std::shared_ptr<QueueContext>(&context, [](QueueContext*) {}));
    EXPECT_TRUE(context.run_until([&] { return answer.has_value(); }));
    return answer.value_or("<none>");
  };

  QueueContext context;
  EXPECT_EQ(run(call("inline", "[1]"), context), R"({"id":1,"jsonrpc":"2.0","result":[1]})");
  EXPECT_EQ(run(call("other_thread", "[2]"), context),
            R"({"id":1,"jsonrpc":"2.0","result":{"from":"worker","p":[2]}})");
  EXPECT_EQ(code_of(run(call("type_error", "[]"), context)), -32602);
  EXPECT_EQ(run(call("throws", "[]"), context),
            R"({"error":{"code":-32603,"message":"internal server error: broken"},"id":1,"jsonrpc":"2.0"})");
  // The synchronous form cannot wait for a completion.
  EXPECT_EQ(code_of(dispatcher.handle_request(call("inline", "[]"))), -32603);

  // A batch mixes both kinds and keeps its order; its members run one after another.
  EXPECT_EQ(
      run("[" + call("sync", "[1]", 1) + "," + call("other_thread", "[2]", 2) + "," + call("inline", "[3]", 3) + "]",
          context),
      R"([{"id":1,"jsonrpc":"2.0","result":[1]},{"id":2,"jsonrpc":"2.0","result":{"from":"worker","p":[2]}},)"
      R"({"id":3,"jsonrpc":"2.0","result":[3]}])");

  // Never completed: the time-out answers; the late result is dropped.
  {
    std::optional<std::string> answer;
    dispatcher.handle_request(
        call("held", "[]"), [&](std::string text) { answer = std::move(text); },
        std::shared_ptr<QueueContext>(&context, [](QueueContext*) {}));
    // The procedure returned without completing, so the time-out must be pending at this point.
    ASSERT_TRUE(context.armed());
    EXPECT_FALSE(answer.has_value());
    context.expire();
    // The answer is checked without running the queue, so the expiry has to deliver it directly.
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer,
              R"({"error":{"code":-32603,"message":"internal server error: call timed out"},"id":1,"jsonrpc":"2.0"})");
    // Cleared so that a second answer to the same call would show up.
    answer.reset();
    held.back()(json("late"), nullptr);
    // A correct run spends the full 100 ms here, since only the passing of time can show that
    // nothing comes.
    EXPECT_FALSE(context.run_until([&] { return answer.has_value(); }, std::chrono::milliseconds(100)));
  }
  // Destroying a thread that was not joined would end the program.
  for (std::thread& worker : workers) worker.join();
}

// Each member completes before its procedure returns. If a completion started the next member by a
// nested call, 20000 of them would pile up on the stack; going through a loop or the queue keeps
// the depth constant.
TEST(JsonRPCDispatcher, InlineCompletionsOfALongBatchIterateAndAStopEndsTheBatch) {
  JsonRPCDispatcher dispatcher;
  std::atomic<int> calls{0};
  ASSERT_TRUE(
      dispatcher.add_async_procedure("count", [&](const json&, MethodCompletion done) { done(++calls, nullptr); }, {}));
  ServerLimits limits;
  limits.max_batch = 20000;
  // 64 MiB is ample: an answer takes at most 43 bytes, so the batch needs less than 900000.
  limits.max_answer_bytes = std::size_t{64} << 20;
  dispatcher.set_limits(limits);
  std::string batch = "[";
  // Every member gets its own id, 0 to 19999.
  for (int i = 0; i < 20000; ++i) batch += (i ? "," : "") + call("count", "[]", i);
  batch += "]";

  QueueContext context;
  std::optional<std::string> answer;
  dispatcher.handle_request(
      batch, [&](std::string text) { answer = std::move(text); },
      std::shared_ptr<QueueContext>(&context, [](QueueContext*) {}));
  ASSERT_TRUE(context.run_until([&] { return answer.has_value(); }));
  EXPECT_EQ(json::parse(*answer).size(), 20000u);

  // Stopped half way: nothing more runs and nothing is answered.
  calls = 0;
  answer.reset();
  dispatcher.handle_request(
      batch, [&](std::string text) { answer = std::move(text); },
      std::shared_ptr<QueueContext>(&context, [](QueueContext*) {}));
  // The condition is looked at only between queued steps. Reaching 100 calls with members still
  // left requires the dispatcher to hand control back during the batch.
  EXPECT_TRUE(context.run_until([&] { return calls.load() >= 100; }));
  context.stop = true;
  // Keeps running whatever is still queued, so a batch that ignored the stop would go on here and
  // be noticed.
  EXPECT_FALSE(context.run_until([&] { return answer.has_value(); }, std::chrono::milliseconds(100)));
  // Fewer calls than members proves that the stop took effect inside the batch and not after it.
  EXPECT_LT(calls.load(), 20000);
  EXPECT_FALSE(answer.has_value());
}

}  // namespace limits_and_async

}  // namespace

// Test helper: asynchronous methods of every kind of completion (at once, from another thread,
// with an error, by a throw, twice, never) bound on a UDP or WebSocket server, with the replies
// each must give, and the threads that complete them.
#ifndef TESTS_SUPPORT_ASYNC_METHODS_H
#define TESTS_SUPPORT_ASYNC_METHODS_H

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tolvek_utils/method_server.h"

namespace test_support {

// Owns the threads that complete calls and the completion of the method that never completes.
class AsyncMethods {
 public:
  struct Case {
    const char* what;
    std::string method;
    nlohmann::json request;
    std::string reply;  // the server's exact reply text
  };

  AsyncMethods() = default;
  AsyncMethods(const AsyncMethods&) = delete;
  AsyncMethods& operator=(const AsyncMethods&) = delete;
  ~AsyncMethods() { join(); }

  // Binds the methods; Server has bind_async_method.
  template <typename Server>
  bool bind(Server& server) {
    using nlohmann::json;
    using tolvek_utils::MethodCompletion;
    bool ok = true;
    ok &=
        server.bind_async_method("now", [](const json& request, MethodCompletion done) { done(request, nullptr); }, {});
    ok &= server.bind_async_method(
        "elsewhere",
        [this](const json& request, MethodCompletion done) {
          later([x = request.at("x"), done] { done(json{{"doubled", 2 * x.get<int>()}}, nullptr); });
        },
        {{"x", json(21)}});
    ok &= server.bind_async_method("type_error",
                                   [](const json&, MethodCompletion done) {
                                     try {
                                       (void)json("s").get<int>();
                                     } catch (...) {
                                       done(json(), std::current_exception());
                                     }
                                   },
                                   {});
    ok &=
        server.bind_async_method("fails_elsewhere",
                                 [this](const json&, MethodCompletion done) {
                                   later([done] { done(json(), std::make_exception_ptr(std::runtime_error("boom"))); });
                                 },
                                 {});
    ok &= server.bind_async_method("throws", [](const json&, MethodCompletion) { throw std::runtime_error("thrown"); },
                                   {});
    ok &= server.bind_async_method("twice",
                                   [](const json&, MethodCompletion done) {
                                     done(json(1), nullptr);
                                     done(json(2), nullptr);
                                   },
                                   {});
    ok &= server.bind_async_method("never",
                                   [this](const json&, MethodCompletion done) {
                                     std::lock_guard<std::mutex> lock(mutex_);
                                     never_.push_back(std::move(done));
                                   },
                                   {});
    ok &= server.bind_async_method(
        "needs_y", [](const json& request, MethodCompletion done) { done(request, nullptr); }, {{"y", std::nullopt}});
    return ok;
  }

  // The replies, with the call time-out the server was given (for "never").
  static std::vector<Case> cases(std::chrono::milliseconds call_timeout, const std::string& unknown_reply) {
    using nlohmann::json;
    std::string type_error_text;
    try {
      (void)json("s").get<int>();
    } catch (const json::type_error& e) {
      type_error_text = e.what();
    }
    const auto failure = [](const std::string& reason) { return json{{"result", reason}, {"error", true}}.dump(); };
    return {
        {"completed at once", "now", {{"k", 1}}, R"({"result":{"k":1}})"},
        {"completed on another thread", "elsewhere", {{"x", 4}}, R"({"result":{"doubled":8}})"},
        {"default argument filled in", "elsewhere", nullptr, R"({"result":{"doubled":42}})"},
        {"json error through the completion", "type_error", nullptr, failure(type_error_text)},
        {"error from another thread", "fails_elsewhere", nullptr,
         failure("Method fails_elsewhere failed with an exception: boom")},
        {"handler throws", "throws", nullptr, failure("Method throws failed with an exception: thrown")},
        {"second completion ignored", "twice", nullptr, R"({"result":1})"},
        {"missing argument refused before the handler", "needs_y", nullptr,
         failure("Could not find parameter y in request.")},
        {"unknown method", "nothing_here", nullptr, unknown_reply},
        {"never completes", "never", nullptr,
         failure("Method never did not answer within " + std::to_string(call_timeout.count()) + " ms.")},
    };
  }

  // Completes every call of "never" now, late, with the given value.
  void complete_the_late_calls(const nlohmann::json& value) {
    std::vector<tolvek_utils::MethodCompletion> pending;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pending.swap(never_);
    }
    for (auto& done : pending) done(value, nullptr);
  }

  std::size_t late_calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return never_.size();
  }

  void join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      threads.swap(threads_);
    }
    for (std::thread& thread : threads) thread.join();
  }

  // Runs work on a thread of its own, joined by join() or the destructor.
  template <typename Work>
  void later(Work work) {
    std::lock_guard<std::mutex> lock(mutex_);
    threads_.emplace_back(std::move(work));
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
  std::vector<tolvek_utils::MethodCompletion> never_;
};

}  // namespace test_support

#endif

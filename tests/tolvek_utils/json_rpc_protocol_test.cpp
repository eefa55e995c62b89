// Tests of the transport-free JSON-RPC layer: registration rules, values that must not be copied
// or cannot be serialised, the error type's text, and a caller wired straight to a dispatcher.
#include "tolvek_utils/json_rpc_protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using nlohmann::json;
using tolvek_utils::IClientConnector;
using tolvek_utils::JsonRPCCaller;
using tolvek_utils::JsonRPCDispatcher;
using tolvek_utils::JsonRPCException;

json constant(const json&) { return 1; }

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
  limits.max_depth = 300000;
  dispatcher.set_limits(limits);
  ASSERT_TRUE(dispatcher.add_procedure("count", [](const json& params) { return json(params.size()); }, {"deep"}));
  const std::string deep = nested_arrays(200000);
  EXPECT_EQ(dispatcher.handle_request(R"({"jsonrpc":"2.0","id":1,"method":"count","params":)" + deep + "}"),
            R"({"id":1,"jsonrpc":"2.0","result":1})");
  EXPECT_EQ(dispatcher.handle_request(R"({"jsonrpc":"2.0","id":2,"method":"count","params":{"deep":)" + deep + "}}"),
            R"({"id":2,"jsonrpc":"2.0","result":1})");
  EXPECT_EQ(dispatcher.handle_request(R"({"jsonrpc":"2.0","method":"count","id":)" + deep + "}"),
            R"({"error":{"code":-32600,"message":"invalid request: id field must be a number, string or null"},)"
            R"("id":null,"jsonrpc":"2.0"})");
}

TEST(JsonRPCDispatcher, AnswersStayValidJsonWhateverTheBytes) {
  JsonRPCDispatcher dispatcher;
  ASSERT_TRUE(dispatcher.add_procedure("bad_text", [](const json&) { return json(std::string("\xff\xfe")); }, {}));
  ASSERT_TRUE(dispatcher.add_procedure("good", constant, {}));

  // A result that is not UTF-8 becomes an internal error of that call alone.
  const json batch = json::parse(dispatcher.handle_request(
      R"([{"jsonrpc":"2.0","id":1,"method":"bad_text"},{"jsonrpc":"2.0","id":2,"method":"good"}])"));
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0]["id"], 1);
  EXPECT_EQ(batch[0]["error"]["code"], -32603);
  EXPECT_EQ(batch[0]["error"]["message"].get<std::string>().rfind(
                "internal server error: [json.exception.type_error.316]", 0),
            0u);
  EXPECT_EQ(batch[1], json::parse(R"({"id":2,"jsonrpc":"2.0","result":1})"));

  // The parser's message quotes the bytes it stopped at; the answer replaces what is not UTF-8.
  const json parse_error = json::parse(dispatcher.handle_request("\xff{"));
  EXPECT_EQ(parse_error["error"]["code"], -32700);
  EXPECT_TRUE(parse_error["id"].is_null());
}

TEST(JsonRPCException, TextIsCodeMessageAndDataWhenItCame) {
  EXPECT_STREQ(JsonRPCException(-32601, "method not found: x").what(), "-32601: method not found: x");
  const JsonRPCException with_data(-32000, "busy", json{{"retry", 2}});
  EXPECT_STREQ(with_data.what(), R"(-32000: busy, data: {"retry":2})");
  EXPECT_TRUE(with_data.has_data());
  EXPECT_EQ(with_data.data(), json({{"retry", 2}}));
  const JsonRPCException null_data(-1, "m", nullptr);
  EXPECT_STREQ(null_data.what(), "-1: m, data: null");
}

// The caller over a connector that hands each request straight to a dispatcher: no HTTP at all.
class DirectConnector : public IClientConnector {
 public:
  explicit DirectConnector(const JsonRPCDispatcher& dispatcher) : dispatcher_(dispatcher) {}
  std::string Send(const std::string& request) override {
    last_request = request;
    return dispatcher_.handle_request(request);
  }
  std::string last_request;

 private:
  const JsonRPCDispatcher& dispatcher_;
};

TEST(JsonRPCCaller, CallsADispatcherThroughAnyConnector) {
  JsonRPCDispatcher dispatcher;
  ASSERT_TRUE(dispatcher.add_procedure(
      "add", [](const json& params) { return params.at(0).get<int>() + params.at(1).get<int>(); }, {"a", "b"}));
  DirectConnector connector(dispatcher);
  JsonRPCCaller caller(connector);

  EXPECT_EQ(caller.call_method(7, "add", json::array({2, 3})), json(5));
  EXPECT_EQ(connector.last_request, R"({"id":7,"jsonrpc":"2.0","method":"add","params":[2,3]})");
  EXPECT_EQ(caller.call_method("k", "add", json{{"b", 1}, {"a", 4}}), json(5));

  try {
    (void)caller.call_method(1, "missing", json::array());
    FAIL() << "no exception";
  } catch (const JsonRPCException& e) {
    EXPECT_EQ(e.code(), -32601);
    EXPECT_EQ(e.message(), "method not found: missing");
    EXPECT_FALSE(e.has_data());
  }
}

}  // namespace

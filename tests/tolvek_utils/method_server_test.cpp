// The method registry without sockets: binding, the two checks, and the dispatch of one request in
// the UDP and WebSocket forms, including handlers that throw or return unserialisable text.
#include "tolvek_utils/method_server.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "stdout_capture.h"
#include "tolvek_utils/console.h"
#include "tolvek_utils/detail/method_registry.h"

namespace {

using nlohmann::json;
using tolvek_utils::ArgPair;
using tolvek_utils::IJsonMethodServer;
using tolvek_utils::detail::MethodRegistry;
using tolvek_utils::detail::TransportTexts;

// ---- the interface ---------------------------------------------------------------------------

// True when `delete` of a T* compiles (access to the destructor included).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdelete-non-virtual-dtor"
template <typename T, typename = void>
struct deletable : std::false_type {};
template <typename T>
struct deletable<T, std::void_t<decltype(delete std::declval<T*>())>> : std::true_type {};
#pragma GCC diagnostic pop

struct ServerStub final : IJsonMethodServer {
  bool start_listening() override { return true; }
  void stop_listening() override {}
  bool bind_method(const std::string&, tolvek_utils::MethodHandler, const std::vector<ArgPair>&) override {
    return true;
  }
};

static_assert(std::is_abstract_v<IJsonMethodServer>);
static_assert(!std::has_virtual_destructor_v<IJsonMethodServer>);
static_assert(!std::is_destructible_v<IJsonMethodServer>, "destruction only through the server's own class");
static_assert(!deletable<IJsonMethodServer>::value, "delete through the interface must not compile");
static_assert(deletable<ServerStub>::value);
static_assert(std::is_empty_v<ServerStub> == false && sizeof(IJsonMethodServer) == sizeof(void*),
              "the interface holds nothing but its virtual table pointer");

#if defined(__GNUC__) && defined(__x86_64__)
// Under the Itanium C++ ABI a pointer to a virtual member function holds 1 + its byte offset in
// the virtual table; hosts built against the interface depend on this order.
template <typename Member>
std::ptrdiff_t virtual_slot(Member member) {
  struct Representation {
    std::uintptr_t ptr;
    std::ptrdiff_t adj;
  };
  static_assert(sizeof(Member) == sizeof(Representation));
  Representation rep;
  std::memcpy(&rep, &member, sizeof rep);
  EXPECT_EQ(rep.ptr & 1u, 1u) << "not a virtual function";
  return static_cast<std::ptrdiff_t>((rep.ptr - 1) / sizeof(void*));
}

TEST(MethodServerInterface, VirtualSlotsAreInTheFixedOrder) {
  EXPECT_EQ(virtual_slot(&IJsonMethodServer::start_listening), 0);
  EXPECT_EQ(virtual_slot(&IJsonMethodServer::stop_listening), 1);
  EXPECT_EQ(virtual_slot(&IJsonMethodServer::bind_method), 2);
}
#endif

// ---- the registry ----------------------------------------------------------------------------

std::string what_of(const std::function<void()>& thrower) {
  try {
    thrower();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no exception";
}

std::string failure(const std::string& reason) { return json{{"error", true}, {"result", reason}}.dump(); }

const std::string kInvalidUtf8 = "\xff\xfe";

// A registry with one method per behaviour; every handler records the request it was given.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    auto recording = [this](json result) {
      return [this, result](const json& request) {
        received = request;
        return result.is_discarded() ? request : result;
      };
    };
    const json echo = json::value_t::discarded;
    ASSERT_TRUE(registry.bind_method("echo", recording(echo), {}));
    ASSERT_TRUE(registry.bind_method("defaults", recording(echo), {{"a", json(1)}, {"b", json("x")}}));
    ASSERT_TRUE(registry.bind_method("required", recording(echo), {{"a", std::nullopt}, {"b", std::nullopt}}));
    ASSERT_TRUE(registry.bind_method("mixed", recording(echo), {{"x", json(7)}, {"y", std::nullopt}}));
    ASSERT_TRUE(registry.bind_method("type_error", [](const json&) { return json(json("s").get<int>()); }, {}));
    ASSERT_TRUE(registry.bind_method("parse_error", [](const json&) { return json::parse("{"); }, {}));
    ASSERT_TRUE(registry.bind_method("runtime", [](const json&) -> json { throw std::runtime_error("boom"); }, {}));
    ASSERT_TRUE(registry.bind_method("at", [](const json& request) { return request.at("missing"); }, {}));
    ASSERT_TRUE(registry.bind_method("int_throw", [](const json&) -> json { throw 42; }, {}));
    ASSERT_TRUE(registry.bind_method("bad_utf8", [](const json&) { return json(kInvalidUtf8); }, {}));
  }

  MethodRegistry registry;
  std::optional<json> received;
};

enum class Transport { udp, websocket };

struct DispatchCase {
  const char* what;
  Transport transport;
  std::string text;
  std::string reply;
  std::optional<json> handler_input;  // empty: the handler must not run
  std::string printed;                // exact diagnostic text on standard output
};

TEST_F(Registry, AnswersEveryKindOfRequest) {
  const std::string type_error_text = what_of([] { (void)json("s").get<int>(); });
  const std::string parse_error_text = what_of([] { json ignored = json::parse("{"); });
  const std::string received_parse_error = what_of([] { json ignored = json::parse(R"({"method":)"); });
  const std::string out_of_range_text = what_of([] { json ignored = json::parse("[1e999]"); });
  const std::string at_text = what_of([] { (void)json::object().at("missing"); });
  const std::string dump_text = what_of([] { (void)json{{"result", kInvalidUtf8}}.dump(); });
  const std::string runtime_reason = "Method runtime failed with an exception: boom";
  const std::string at_reason = "Method at failed with an exception: " + at_text;
  const std::string int_reason = "Method int_throw failed with an exception of unknown type.";
  const std::string dump_reason = "Method bad_utf8 returned a value that cannot be serialised: " + dump_text;
  const std::string no_header = "Message header does not contain <method>.";
  const std::string not_string = "Method is not a readable string.";
  const std::string not_object = "Request must be a json object (can be null).";
  const auto u = Transport::udp;
  const auto w = Transport::websocket;

  const std::vector<DispatchCase> cases = {
      {"arguments pass through", u, R"({"method":"echo","request":{"k":1}})", R"({"result":{"k":1}})", json{{"k", 1}},
       ""},
      {"missing request is null", u, R"({"method":"echo"})", R"({"result":null})", json(nullptr), ""},
      {"other keys ignored", w, R"({"id":3,"method":"echo"})", R"({"result":null})", json(nullptr), ""},
      {"all defaults filled", u, R"({"method":"defaults"})", R"({"result":{"a":1,"b":"x"}})",
       json{{"a", 1}, {"b", "x"}}, ""},
      {"given values and unknown keys kept", w, R"({"method":"defaults","request":{"a":5,"z":0}})",
       R"({"result":{"a":5,"b":"x","z":0}})", json{{"a", 5}, {"b", "x"}, {"z", 0}}, ""},
      {"array request refused", u, R"({"method":"echo","request":[1]})", failure(not_object), std::nullopt, ""},
      {"string request refused", w, R"({"method":"defaults","request":"a"})", failure(not_object), std::nullopt, ""},
      {"first missing argument named", u, R"({"method":"required","request":{}})",
       failure("Could not find parameter a in request."), std::nullopt, ""},
      {"null counts as present", u, R"({"method":"required","request":{"a":null}})",
       failure("Could not find parameter b in request."), std::nullopt, ""},
      {"required given", w, R"({"method":"required","request":{"a":null,"b":2}})", R"({"result":{"a":null,"b":2}})",
       json{{"a", nullptr}, {"b", 2}}, ""},
      {"null request, required missing", u, R"({"method":"mixed","request":null})",
       failure("Could not find parameter y in request."), std::nullopt, ""},
      {"udp: array message, bare text", u, R"(["echo"])", no_header, std::nullopt, ""},
      {"udp: null message, bare text", u, "null", no_header, std::nullopt, ""},
      {"udp: no method key, bare text", u, R"({"request":{}})", no_header, std::nullopt, ""},
      {"udp: numeric method, bare text", u, R"({"method":5})", not_string, std::nullopt, ""},
      {"websocket: array message", w, R"(["echo"])", failure(no_header), std::nullopt, ""},
      {"websocket: null message", w, "null", failure(no_header), std::nullopt, ""},
      {"websocket: numeric method", w, R"({"method":5})", failure(not_string), std::nullopt, ""},
      {"udp: unknown method", u, R"({"method":"nope"})", failure("json websocket server: method nope not known"),
       std::nullopt, ""},
      {"websocket: unknown method", w, R"({"method":"nope"})", failure("Method nope not known."), std::nullopt, ""},
      {"not json", u, R"({"method":)", failure(received_parse_error), std::nullopt, received_parse_error + "\n"},
      {"number beyond a double", u, "[1e999]", failure(out_of_range_text), std::nullopt, out_of_range_text + "\n"},
      {"number beyond a double, websocket", w, R"({"method":"echo","request":{"a":1e999}})", failure(out_of_range_text),
       std::nullopt, out_of_range_text + "\n"},
      {"not json, websocket", w, R"({"method":)", failure(received_parse_error), std::nullopt,
       received_parse_error + "\n"},
      {"handler type error", u, R"({"method":"type_error"})", failure(type_error_text), std::nullopt,
       type_error_text + "\n"},
      {"handler parse error", w, R"({"method":"parse_error"})", failure(parse_error_text), std::nullopt,
       parse_error_text + "\n"},
      {"handler throws std::exception", u, R"({"method":"runtime"})", failure(runtime_reason), std::nullopt,
       runtime_reason + "\n"},
      {"handler throws out_of_range", w, R"({"method":"at","request":{}})", failure(at_reason), std::nullopt,
       at_reason + "\n"},
      {"handler throws a non-exception", u, R"({"method":"int_throw"})", failure(int_reason), std::nullopt,
       int_reason + "\n"},
      {"handler returns invalid UTF-8", w, R"({"method":"bad_utf8"})", failure(dump_reason), std::nullopt,
       dump_reason + "\n"},
  };

  for (const DispatchCase& c : cases) {
    SCOPED_TRACE(c.what);
    received.reset();
    test_support::StreamCapture out;
    const TransportTexts& texts = c.transport == Transport::udp ? TransportTexts::udp() : TransportTexts::websocket();
    const std::string reply = registry.answer(c.text, texts);
    EXPECT_EQ(reply, c.reply);
    ASSERT_TRUE(tolvek_utils::flush_queued_lines());  // the registry's lines go through the queue
    EXPECT_EQ(out.text(), c.printed);
    if (c.handler_input) {
      ASSERT_TRUE(received.has_value());
      EXPECT_EQ(*received, *c.handler_input);
    } else if (received) {
      ADD_FAILURE() << "handler ran with " << received->dump();
    }
  }
}

// A received text whose parser message quotes bytes that are not UTF-8 still gets a JSON reply.
TEST_F(Registry, ParserMessageWithInvalidUtf8StillGivesJson) {
  test_support::StreamCapture out;
  for (const std::string& text :
       {std::string("\"") + kInvalidUtf8 + "\"", std::string("\xff"), std::string("{\"\xc3")}) {
    const std::string reply = registry.answer(text, TransportTexts::udp());
    const json parsed = json::parse(reply);
    EXPECT_EQ(parsed.at("error"), true);
    EXPECT_EQ(parsed.at("result").get<std::string>().rfind("[json.exception.parse_error.", 0), 0u);
  }
  tolvek_utils::flush_queued_lines();
}

// The UDP server's call_method: a message that was never checked gets the check text as JSON.
TEST_F(Registry, DispatchOfAnUncheckedMessageAnswersInJson) {
  json message = json::array({"echo"});
  EXPECT_EQ(registry.dispatch(message, TransportTexts::udp()), failure("Message header does not contain <method>."));
  json good = {{"method", "defaults"}};
  EXPECT_EQ(registry.dispatch(good, TransportTexts::udp()), R"({"result":{"a":1,"b":"x"}})");
  EXPECT_EQ(good, (json{{"method", "defaults"}, {"request", {{"a", 1}, {"b", "x"}}}}))
      << "defaults land in the message";
}

TEST_F(Registry, SecondBindingIsRefusedAndTheFirstStays) {
  test_support::StreamCapture out;
  EXPECT_FALSE(registry.bind_method("defaults", [](const json&) { return json("second"); }, {{"q", std::nullopt}}));
  EXPECT_EQ(out.text(), "\x1b[1;31mERROR: Cannot bind method with name defaults since it already exists.\x1b[0m\n");
  EXPECT_EQ(registry.arguments().at("defaults").size(), 2u);
  EXPECT_EQ(registry.answer(R"({"method":"defaults"})", TransportTexts::websocket()), R"({"result":{"a":1,"b":"x"}})");
}

TEST(MethodRegistry, TablesHoldEachNameTogether) {
  MethodRegistry registry;
  EXPECT_FALSE(registry.check_if_method_exists("m"));
  EXPECT_TRUE(registry.bind_method("m", [](const json&) { return json(); }, {}));
  EXPECT_TRUE(registry.bind_method("", [](const json&) { return json(); }, {{"x", json(1)}}));
  EXPECT_TRUE(registry.check_if_method_exists("m"));
  EXPECT_TRUE(registry.check_if_method_exists(""));
  EXPECT_FALSE(registry.check_if_method_exists("M"));
  EXPECT_EQ(registry.methods().size(), registry.arguments().size());
  EXPECT_TRUE(registry.arguments().at("m").empty());
}

TEST(MethodRegistry, PreprocessingResults) {
  struct Case {
    json message;
    bool ok;
    const char* reason;
    json after;
  };
  const std::vector<Case> cases = {
      {json::array({"m"}), false, "Message header does not contain <method>.", json::array({"m"})},
      {json(nullptr), false, "Message header does not contain <method>.", json(nullptr)},
      {json("method"), false, "Message header does not contain <method>.", json("method")},
      {json(3), false, "Message header does not contain <method>.", json(3)},
      {json{{"methods", "m"}}, false, "Message header does not contain <method>.", json{{"methods", "m"}}},
      {json{{"method", 5}}, false, "Method is not a readable string.", json{{"method", 5}}},
      {json{{"method", nullptr}}, false, "Method is not a readable string.", json{{"method", nullptr}}},
      {json{{"method", "m"}}, true, "", json{{"method", "m"}, {"request", nullptr}}},
      {json{{"method", "m"}, {"request", 4}}, true, "", json{{"method", "m"}, {"request", 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.dump());
    json message = c.message;
    for (int pass = 0; pass < 2; ++pass) {  // a second run has the same outcome
      const auto result = MethodRegistry::message_preprocessing(message);
      EXPECT_EQ(result.first, c.ok);
      EXPECT_EQ(result.second, c.reason);
      EXPECT_EQ(message, c.after);
    }
  }
}

TEST(MethodRegistry, DefaultsBeforeAFailingEntryStayInTheRequest) {
  const std::vector<ArgPair> arguments = {{"a", json(1)}, {"b", std::nullopt}, {"c", json(3)}};
  json request;  // null
  json response;
  EXPECT_FALSE(MethodRegistry::check_arguments(request, arguments, response));
  EXPECT_EQ(request, (json{{"a", 1}}));
  EXPECT_EQ(response, (json{{"result", "Could not find parameter b in request."}}));

  json array_request = json::array({1});
  json refused;
  EXPECT_FALSE(MethodRegistry::check_arguments(array_request, {}, refused));
  EXPECT_EQ(array_request, json::array({1}));
  EXPECT_EQ(refused, (json{{"result", "Request must be a json object (can be null)."}}));

  json null_request;
  json untouched;
  EXPECT_TRUE(MethodRegistry::check_arguments(null_request, {}, untouched));
  EXPECT_TRUE(null_request.is_null()) << "no arguments: a null request stays null";
  EXPECT_TRUE(untouched.is_null());
}

}  // namespace

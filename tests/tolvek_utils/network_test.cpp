// Network helpers on loopback only: port probing against a listener of our own, address checks
// and conversions, interface queries, and ping (with a stand-in tool where the answer is scripted).
#include "tolvek_utils/network.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "stdout_capture.h"

namespace {

namespace fs = std::filesystem;

// A name that fails inside the resolver itself: a label longer than 63 characters cannot be
// put into a query, so nothing is sent anywhere.
const std::string kUnresolvable = std::string(64, 'a') + ".invalid";

// A TCP socket bound to 127.0.0.1 on a port the system picks.
class LoopbackTcp {
 public:
  // Asks for port 0 so the system picks a free one, then reads the choice back. ok_ gathers every
  // step's outcome, so one failure keeps it false. Without listening the port is held but refuses
  // connections.
  explicit LoopbackTcp(bool listening, int backlog = SOMAXCONN) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    // The && chain skips bind when socket failed, and each later step is skipped once ok_ is
    // false.
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    socklen_t length = sizeof address;
    // getsockname overwrites address with the port the system chose, in network byte order, hence
    // the ntohs that follows. If it is not reached or fails after an unsuccessful bind, the port
    // stays 0.
    ok_ = ok_ && getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    port_ = ntohs(address.sin_port);
    // Nobody accepts: every probe stays queued, so the queue must hold all of a test's probes.
    if (listening) ok_ = ok_ && listen(fd_, backlog) == 0;
  }
  ~LoopbackTcp() { close_now(); }
  // A copy would hold the same descriptor number and close it a second time, possibly after the
  // number was reused.
  LoopbackTcp(const LoopbackTcp&) = delete;
  LoopbackTcp& operator=(const LoopbackTcp&) = delete;

  // Setting fd_ to -1 makes a second call do nothing, so the destructor can follow an explicit
  // close.
  void close_now() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Tests assert this before they use port(), since a failed setup can leave the port at 0.
  bool ok() const { return ok_; }
  std::uint32_t port() const { return port_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::uint32_t port_ = 0;
};

// The kernel completes the handshake for queued connections by itself, so a connecting probe
// succeeds although no accept is ever called.
TEST(IsPortAvailable, TakenWhileAListenerAccepts) {
  LoopbackTcp listener(true);
  ASSERT_TRUE(listener.ok());
  EXPECT_FALSE(tolvek_utils::is_port_available("127.0.0.1", listener.port()));
  EXPECT_FALSE(tolvek_utils::is_port_available("localhost", listener.port()));
}

TEST(IsPortAvailable, FreeWhenNothingListens) {
  // Bound but not listening: the port is reserved for the test and refuses connections.
  LoopbackTcp bound(false);
  ASSERT_TRUE(bound.ok());
  EXPECT_TRUE(tolvek_utils::is_port_available("127.0.0.1", bound.port()));
  EXPECT_TRUE(tolvek_utils::is_port_available("localhost", bound.port()));
}

TEST(IsPortAvailable, ListenerWithAFullQueueCountsAsTakenAfterTheProbeTimesOut) {
  // With a queue of one and nobody accepting, the first connection fills the queue and the
  // kernel drops the SYNs of later ones: their connects hang until the system's time-out.
  LoopbackTcp listener(true, 0);
  ASSERT_TRUE(listener.ok());
  // The clients stay open until the probe has been judged, so the ones that fill the queue go on
  // filling it.
  std::vector<int> clients;
  bool pending = false;
  // The number of connections the queue takes is found by trying: the loop opens clients until one
  // stays pending, eight at the most.
  for (int i = 0; i < 8 && !pending; ++i) {
    // Non-blocking, so that connect returns at once and the poll below decides whether the
    // handshake finished.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(listener.port()));
    // The result is ignored because a non-blocking connect normally returns -1 while the handshake
    // is under way.
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    pollfd completion{fd, POLLOUT, 0};
    // poll returns 0 when 300 ms pass without an event, which marks a hanging connect. A completed
    // or refused one returns 1 and the loop goes on.
    pending = poll(&completion, 1, 300) == 0;
  }
  ASSERT_TRUE(pending) << "no connection stayed pending";

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(tolvek_utils::is_port_available("127.0.0.1", listener.port())) << "something holds the port";
  // The system's own connect time-out is far longer than five seconds, so passing shows that the
  // probe sets a limit of its own.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  for (const int fd : clients) close(fd);
}

TEST(IsPortAvailable, PortRangeAndUnresolvableHost) {
  {
    test_support::StreamCapture out;
    // 65536 is the first value beyond 16 bits. Cut down to a 16-bit port it would turn into 0, and
    // 0xFFFFFFFF would turn into 65535, so the check has to come before any narrowing.
    EXPECT_FALSE(tolvek_utils::is_port_available("127.0.0.1", 65536));
    EXPECT_FALSE(tolvek_utils::is_port_available("127.0.0.1", 0xFFFFFFFFu));
    // One line for each of the two refused calls.
    EXPECT_EQ(out.text(), "Port number must be between 0 and 65535\nPort number must be between 0 and 65535\n");
  }
  {
    test_support::StreamCapture out;
    (void)tolvek_utils::is_port_available("127.0.0.1", 65535);
    // The result above is discarded because whether 65535 is free depends on the machine; only the
    // missing range message is checked.
    EXPECT_EQ(out.text(), "") << "65535 is within the range";
  }
  test_support::StreamCapture out;
  EXPECT_FALSE(tolvek_utils::is_port_available(kUnresolvable.c_str(), 80));
  EXPECT_FALSE(tolvek_utils::is_port_available("", 80));
  // A host that cannot be resolved gives false without a message, unlike a port out of range.
  EXPECT_EQ(out.text(), "");
}

TEST(IsPortAvailable, ConcurrentCallersAgree) {
  LoopbackTcp listener(true);
  ASSERT_TRUE(listener.ok());
  std::vector<std::thread> threads;
  // One slot per thread, sized before the threads start, so the counters need no lock.
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds because the threads are joined before those objects go out of scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        if (tolvek_utils::is_port_available("localhost", listener.port())) ++wrong[t];
        if (tolvek_utils::get_ip_by_hostname("localhost") != std::optional<std::string>("127.0.0.1")) ++wrong[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Four threads make ten rounds of two checks each, and not one of the eighty may be wrong.
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

TEST(IpAddress, ValidityFollowsInetPton) {
  // Only four complete decimal parts pass: short, long, hexadecimal, padded and IPv6 texts are
  // refused, and a null pointer gives false instead of a crash.
  const std::vector<std::pair<const char*, bool>> cases = {
      {"127.0.0.1", true}, {"0.0.0.0", true},    {"255.255.255.255", true}, {"192.168.1.5", true}, {"256.1.1.1", false},
      {"1.2.3", false},    {"1.2.3.4.5", false}, {"localhost", false},      {"::1", false},        {"", false},
      {" 1.2.3.4", false}, {"1.2.3.4 ", false},  {"0x7f.0.0.1", false},     {"1.2.3.4;", false},   {nullptr, false},
  };
  for (const auto& [text, valid] : cases) {
    SCOPED_TRACE(text ? text : "(null)");
    EXPECT_EQ(tolvek_utils::is_valid_ip_address(text), valid);
  }
}

TEST(IpAddress, DefaultFormatConversions) {
  struct Case {
    std::string plain;
    std::string padded;
  };
  const std::vector<Case> round_trips = {
      {"192.168.1.5", "192.168.xx1.xx5"},
      {"10.0.0.1", "x10.xx0.xx0.xx1"},
      {"255.255.255.255", "255.255.255.255"},
      {"0.0.0.0", "xx0.xx0.xx0.xx0"},
      {"7", "xx7"},
      {"", ""},
      {"1..2", "xx1..xx2"},
      {"1234.5", "1234.xx5"},
  };
  for (const Case& c : round_trips) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(tolvek_utils::convert_ip_to_default_format(c.plain), c.padded);
    EXPECT_EQ(tolvek_utils::convert_ip_from_default_format(c.padded), c.plain);
  }
  // These hold in one direction only. Up to two leading x are removed from a part whatever follows
  // them, so xxx1 gives x1 and xy gives y.
  const std::vector<Case> from_only = {
      {"192.168.1.", "192.168.xx1."},  // the trailing dot stays
      {"x1", "xxx1"},                  // at most two x go
      {"", "x"},
      {"y", "xy"},
      {"ab", "ab"},
  };
  for (const Case& c : from_only) {
    SCOPED_TRACE(c.padded);
    EXPECT_EQ(tolvek_utils::convert_ip_from_default_format(c.padded), c.plain);
  }
  // Nothing follows the last dot, so no padding is added there.
  EXPECT_EQ(tolvek_utils::convert_ip_to_default_format("a."), "xxa.");
}

TEST(Interfaces, LoopbackIsListed) {
  EXPECT_EQ(tolvek_utils::get_own_ip("lo"), std::optional<std::string>("127.0.0.1"));
  EXPECT_EQ(tolvek_utils::get_own_ip("no_such_iface0"), std::nullopt);
  EXPECT_EQ(tolvek_utils::get_own_ip("l"), std::nullopt) << "names compare whole";

  const std::set<std::string> interfaces = tolvek_utils::get_ifaces();
  const std::map<std::string, std::string> subnets = tolvek_utils::get_subnets();
  EXPECT_EQ(interfaces.count("lo"), 1u);
  // An assertion that stops the test, because at() below would throw for a missing key.
  ASSERT_EQ(subnets.count("lo"), 1u);
  // A subnet is the address without its last part but with the dot kept, so a host number can be
  // appended directly.
  EXPECT_EQ(subnets.at("lo"), "127.0.0.");
  for (const std::string& name : interfaces) {
    SCOPED_TRACE(name);
    ASSERT_EQ(subnets.count(name), 1u);
    const std::string& prefix = subnets.at(name);
    ASSERT_FALSE(prefix.empty());
    EXPECT_EQ(prefix.back(), '.');
    // Appending 1 must complete the address, which shows that the prefix has exactly three valid
    // parts.
    EXPECT_TRUE(tolvek_utils::is_valid_ip_address((prefix + "1").c_str())) << prefix;
  }
  // Every interface was found among the subnets above, so equal sizes mean that both hold the same
  // names.
  EXPECT_EQ(subnets.size(), interfaces.size());
}

TEST(Resolver, HostNames) {
  EXPECT_EQ(tolvek_utils::get_ip_by_hostname("localhost"), std::optional<std::string>("127.0.0.1"));
  EXPECT_EQ(tolvek_utils::get_ip_by_hostname("127.0.0.1"), std::optional<std::string>("127.0.0.1"));
  EXPECT_EQ(tolvek_utils::get_ip_by_hostname(kUnresolvable.c_str()), std::nullopt);
}

// A scratch directory that holds a stand-in fping; the shell finds it first on the search path.
class PingWithStandIn : public ::testing::Test {
 protected:
  // The process id in the directory name keeps test processes that run at the same time apart. The
  // script logs its arguments, then exits with the status in the mode file, or kills itself when
  // the mode is signal.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("halvorn_ping_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const fs::path tool = dir_ / "fping";
    std::ofstream(tool) << "#!/bin/sh\n"
                        << "echo \"$@\" >> '" << (dir_ / "calls").string() << "'\n"
                        << "mode=$(cat '" << (dir_ / "mode").string() << "')\n"
                        << "[ \"$mode\" = signal ] && kill -TERM $$\n"
                        << "exit \"$mode\"\n";
    fs::permissions(tool, fs::perms::owner_all);
    // getenv returns null for an unset variable, and a std::string must not be built from null.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    // The old path stays behind the new directory because the script itself still needs cat.
    setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(dir_);
  }
  // Opening the file truncates it, so a test can change the mode between calls. The temporary
  // stream closes at the end of the statement, so the text is on disk before the tool reads it.
  void set_mode(const std::string& mode) { std::ofstream(dir_ / "mode") << mode; }
  // If the tool never ran, the file does not exist and the result is an empty string.
  std::string calls() const {
    std::ifstream in(dir_ / "calls");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  fs::path dir_;
  std::string old_path_;
};

TEST_F(PingWithStandIn, OnlyValidAddressesReachTheToolAndNothingElseRuns) {
  // With status 0 the tool would report success, so a refused text that still reached it would
  // turn the result true.
  set_mode("0");
  const fs::path marker = dir_ / "marker";
  const std::vector<std::string> refused = {
      "localhost",
      "256.1.1.1",
      "::1",
      "",
      "127.0.0.1; touch " + marker.string(),
      "127.0.0.1 && touch " + marker.string(),
      "$(touch " + marker.string() + ")",
      "`touch " + marker.string() + "`",
      "127.0.0.1\ntouch " + marker.string(),
  };
  for (const std::string& text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(tolvek_utils::ping(text.c_str()));
  }
  // The marker would exist if a shell had run the touch in one of the texts.
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(calls(), "") << "the tool ran for a text that is not an address";
}

TEST_F(PingWithStandIn, ResultIsTheToolsExitStatus) {
  // Only exit status 0 counts as reachable; death by a signal must not be mistaken for it.
  const std::vector<std::pair<std::string, bool>> modes = {{"0", true}, {"1", false}, {"2", false}, {"signal", false}};
  for (const auto& [mode, expected] : modes) {
    SCOPED_TRACE(mode);
    set_mode(mode);
    EXPECT_EQ(tolvek_utils::ping("127.0.0.1"), expected);
  }
  // One line per mode: the script logs its arguments before it looks at the mode, so the run that
  // ends by a signal is recorded too.
  EXPECT_EQ(calls(), std::string(4 * 0, ' ') +
                         "127.0.0.1 -q -r 0 -t 5\n127.0.0.1 -q -r 0 -t 5\n"
                         "127.0.0.1 -q -r 0 -t 5\n127.0.0.1 -q -r 0 -t 5\n");
}

TEST_F(PingWithStandIn, MissingToolReadsAsUnreachable) {
  setenv("PATH", dir_.string().c_str(), 1);  // the shell is found by its full path, the tool nowhere
  fs::remove(dir_ / "fping");
  EXPECT_FALSE(tolvek_utils::ping("127.0.0.1"));
}

// Runs outside the fixture, so the search path is the machine's own and a working tool must be
// installed there.
TEST(Ping, LoopbackAnswersTheRealTool) { EXPECT_TRUE(tolvek_utils::ping("127.0.0.1")); }

}  // namespace

// Tests of the static file server on loopback, with curl as the peer: what it serves and refuses,
// links that lead out of a mount, the Host check, and a page under many silent connections.
#include "tolvek_utils/http_file_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "loopback_tcp.h"
#include "raw_http_client.h"
#include "test_support.h"

namespace {

using test_tcp::RawClient;
using tolvek_utils::HttpFileServer;
using tolvek_utils::ServerLimits;

// The stream closes on return, so the text is in the file before a request can ask for it. Binary
// mode keeps the bytes as given, which the length and body checks rely on.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Status and type come from curl's standard output, the body from a file, so a body with line
// breaks cannot be mistaken for either.
struct CurlAnswer {
  std::string status;  // the status code, "000" when none came
  std::string content_type;
  std::string body;
};

// One request by curl (a path sent as written, no "." folding), within 10 s.
CurlAnswer curl(std::uint16_t port, const std::string& path, const std::vector<std::string>& options = {}) {
  // A directory for each call, so a request that brings no body cannot pick up that of an earlier
  // one.
  test_support::ScratchDir dir;
  std::vector<std::string> arguments = {"/usr/bin/curl",
                                        "-sS",
                                        "--max-time",
                                        "10",
                                        "--path-as-is",
                                        "-o",
                                        dir.file("body"),
                                        "-w",
                                        "%{http_code}\n%{content_type}"};
  // Added after the defaults because curl lets the later of two equal options win: passing
  // "--max-time", "2" replaces the 10 s above.
  arguments.insert(arguments.end(), options.begin(), options.end());
  arguments.push_back("http://127.0.0.1:" + std::to_string(port) + path);
  const test_tcp::ProgramResult result = test_tcp::run_program(arguments);
  CurlAnswer answer;
  const std::size_t line_end = result.output.find('\n');
  // Without a line end the whole output becomes the status and the content type stays empty.
  answer.status = result.output.substr(0, line_end);
  if (line_end != std::string::npos) answer.content_type = result.output.substr(line_end + 1);
  answer.body = test_support::read_file(dir.file("body"));
  return answer;
}

// A site: root/index.html, root/app.js, root/sub/index.html, lib/lib.js mounted at /lib, a
// secret beside the root, and links inside and out of it.
class FileServerFixture : public testing::Test {
 protected:
  // Runs before each test of the fixture, so every one gets its own files and server. Files,
  // mounts and limits are all in place before listening starts, and the port can be read only
  // after that.
  void SetUp() override {
    root = dir.file("site");
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.file("lib").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.file("outside").c_str(), 0755), 0);
    write_file(root + "/index.html", "<p>page</p>");
    write_file(root + "/app.js", "let a = 1;");
    write_file(root + "/sub/index.html", "<p>sub</p>");
    write_file(dir.file("lib") + "/lib.js", "export {};");
    write_file(dir.file("secret.txt"), "secret");
    write_file(dir.file("outside") + "/data.txt", "outside");
    // A relative target is resolved from the link's own directory, so this one stays inside the
    // root. The next two use absolute targets that leave it.
    ASSERT_EQ(::symlink("app.js", (root + "/inside_link.js").c_str()), 0);
    ASSERT_EQ(::symlink(dir.file("secret.txt").c_str(), (root + "/secret_link.txt").c_str()), 0);
    ASSERT_EQ(::symlink(dir.file("outside").c_str(), (root + "/outside_dir").c_str()), 0);
    server.mount("/", root);
    // This directory lies beside the site, not in it, so /lib/lib.js can be answered only through
    // this mount and not through the one at "/".
    server.mount("/lib", dir.file("lib"));
    server.set_document("/config.json", "application/json", R"({"port":1})");
    ServerLimits limits;
    // Has to exceed the 150 silent connections opened below plus curl's own.
    limits.max_connections = 200;
    // Longer than the 2 s and 5 s waits of the silent connection test, so a connection seen
    // closing there was closed by the stop and not by this timeout.
    limits.idle_timeout = std::chrono::seconds(20);
    server.set_limits(limits);
    ASSERT_TRUE(server.start_listening());
    port = static_cast<std::uint16_t>(server.local_port());
  }

  // Declared before the server, so it is destroyed after it: the files outlive the server that
  // reads them.
  test_support::ScratchDir dir;
  std::string root;
  // Port 0 lets the system choose a free port, so test runs side by side do not collide.
  HttpFileServer server{"127.0.0.1", 0};
  std::uint16_t port = 0;
};

TEST_F(FileServerFixture, ServesFilesAndDocumentsAndNothingElse) {
  struct Case {
    const char* path;
    std::vector<std::string> options;
    std::string status;
    std::string body;  // expected body when the status is 200
    std::string content_type;
  };
  // %61 is "a", so escapes are decoded before the lookup, and %2e%2e must then be refused like
  // plain dots. %00 would cut a C string down to /app.js, and %5c is a backslash.
  // /lib/../secret.txt names a file that does exist beside the mount. Refused paths answer 404,
  // just like missing ones. The last row is served because the fixture sets no list of hosts.
  const Case cases[] = {
      {"/", {}, "200", "<p>page</p>", "text/html; charset=utf-8"},
      {"/index.html", {}, "200", "<p>page</p>", "text/html; charset=utf-8"},
      {"/app.js?v=3", {}, "200", "let a = 1;", "text/javascript; charset=utf-8"},
      {"/sub/", {}, "200", "<p>sub</p>", "text/html; charset=utf-8"},
      {"/sub", {}, "200", "<p>sub</p>", "text/html; charset=utf-8"},
      {"/lib/lib.js", {}, "200", "export {};", "text/javascript; charset=utf-8"},
      {"/config.json", {}, "200", R"({"port":1})", "application/json"},
      {"/inside_link.js", {}, "200", "let a = 1;", "text/javascript; charset=utf-8"},
      {"/%61pp.js", {}, "200", "let a = 1;", "text/javascript; charset=utf-8"},
      {"/missing.js", {}, "404", "", ""},
      {"/secret_link.txt", {}, "404", "", ""},
      {"/outside_dir/data.txt", {}, "404", "", ""},
      {"/../secret.txt", {}, "404", "", ""},
      {"/sub/../../secret.txt", {}, "404", "", ""},
      {"/%2e%2e/secret.txt", {}, "404", "", ""},
      {"/app.js%00.html", {}, "404", "", ""},
      {"/..%5csecret.txt", {}, "404", "", ""},
      {"/lib/../secret.txt", {}, "404", "", ""},
      {"/app.js", {"-X", "POST", "--data", "x"}, "405", "", ""},
      {"/app.js", {"-X", "DELETE"}, "405", "", ""},
      {"/app.js", {"-H", "Host: attacker.example"}, "200", "let a = 1;", "text/javascript; charset=utf-8"},
  };
  for (const Case& c : cases) {
    // Reads options[1], so a list in the table must be empty or hold at least two entries.
    SCOPED_TRACE(std::string(c.path) + (c.options.empty() ? "" : " " + c.options.front() + " " + c.options[1]));
    const CurlAnswer answer = curl(port, c.path, c.options);
    EXPECT_EQ(answer.status, c.status);
    if (c.status != "200") continue;
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(answer.content_type, c.content_type);
  }
  // HEAD: the length without the body.
  RawClient head("127.0.0.1", port);
  ASSERT_TRUE(head.send("HEAD /app.js HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  const std::string response = head.receive_until_closed();
  EXPECT_NE(response.find("Content-Length: 10\r\n"), std::string::npos) << response;
  EXPECT_EQ(response.substr(response.find("\r\n\r\n") + 4), "");
}

// Replaces the document that SetUp registered, with the server already listening. The raw client
// is used because the headers have to be seen.
TEST_F(FileServerFixture, DocumentsChangeWhileServingAndAreNotCached) {
  server.set_document("/config.json", "application/json", R"({"port":2})");
  RawClient client("127.0.0.1", port);
  ASSERT_TRUE(client.send("GET /config.json HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  const std::string response = client.receive_until_closed();
  EXPECT_NE(response.find("Cache-Control: no-store\r\n"), std::string::npos) << response;
  EXPECT_NE(response.find(R"({"port":2})"), std::string::npos) << response;
}

// Has a server of its own, since the fixture's accepts any host.
TEST(FileServerHosts, OnlyListedHostsAreServed) {
  test_support::ScratchDir dir;
  write_file(dir.file("index.html"), "page");
  HttpFileServer server("127.0.0.1", 0);
  server.mount("/", dir.path());
  server.set_allowed_hosts({"127.0.0.1", "localhost"});
  ASSERT_TRUE(server.start_listening());
  const auto port = static_cast<std::uint16_t>(server.local_port());
  EXPECT_EQ(curl(port, "/").status, "200");
  // The list holds names without ports, and 8080 need not be the port listened on: only the name
  // part of the header counts.
  EXPECT_EQ(curl(port, "/", {"-H", "Host: localhost:8080"}).status, "200");
  EXPECT_EQ(curl(port, "/", {"-H", "Host: attacker.example"}).status, "403");
}

// Silent connections hold no thread: with 150 of them open the page comes at once, and the server
// stops without waiting for them.
TEST_F(FileServerFixture, APageUnderManySilentConnections) {
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 150; ++i) {
    // Connects and sends nothing, so the server is left waiting for a request on each.
    silent.push_back(std::make_unique<RawClient>("127.0.0.1", port));
    ASSERT_TRUE(silent.back()->connected());
  }
  // The shorter limit is the actual check: a server that gave each silent connection a thread from
  // a small pool would answer too late.
  const CurlAnswer page = curl(port, "/", {"--max-time", "2"});
  EXPECT_EQ(page.status, "200") << "the page did not come within 2 s behind 150 silent connections";
  EXPECT_EQ(page.body, "<p>page</p>");
  server.stop_listening();
  for (auto& connection : silent) {
    (void)connection->receive_until_closed(std::chrono::seconds(5));
    // Each client must see the end of its connection, not just stop receiving when the 5 s are
    // over.
    EXPECT_TRUE(connection->closed()) << "a silent connection outlived the stop";
  }
}

// The first server takes a free port and still holds it when the second asks for the same one. The
// expected text is the system's message for EADDRINUSE.
TEST(FileServerLifeCycle, APortInUseSaysWhy) {
  HttpFileServer first("127.0.0.1", 0);
  ASSERT_TRUE(first.start_listening());
  HttpFileServer second("127.0.0.1", first.local_port());
  EXPECT_FALSE(second.start_listening());
  EXPECT_EQ(second.listen_error(), "Address already in use");
}

}  // namespace

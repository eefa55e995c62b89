// System and JSON helpers: splitting, JSON chores, UUID form, directories and files, commands,
// the process test (never through a shell) and the video device search on a machine without one.
#include "tolvek_utils/system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Sends one file descriptor (1 or 2) into a scratch file while alive; text() reads it back.
class FdCapture {
 public:
  // Flushes first, so that text already buffered goes to the old target and not into the file. The
  // original target is kept in saved_ for restore().
  explicit FdCapture(int fd) : fd_(fd) {
    std::fflush(nullptr);
    // The descriptor number in the name keeps captures of 1 and 2 in separate files when both are
    // alive in one process.
    path_ = fs::temp_directory_path() / ("halvorn_fd_" + std::to_string(getpid()) + "_" + std::to_string(fd));
    file_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    saved_ = ::dup(fd_);
    ::dup2(file_, fd_);
  }
  // The descriptor is put back before the file is removed, also when text() was never called.
  ~FdCapture() {
    restore();
    fs::remove(path_);
  }
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;

  // Ends the capture: output written after the first call goes to the original target again. A
  // second call reads the same file.
  std::string text() {
    restore();
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  void restore() {
    // saved_ is -1 once the target is back, so the destructor does nothing more after text().
    if (saved_ < 0) return;
    // Text still in stdio buffers belongs to the capture, so it must be flushed before the
    // descriptor is switched back.
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    ::close(file_);
    saved_ = -1;
  }
  int fd_;
  int saved_ = -1;
  int file_ = -1;
  fs::path path_;
};

// A fresh scratch directory that is also the current directory for the test's duration.
class InScratchDirectory : public ::testing::Test {
 protected:
  // Every relative path in these tests starts from root_, because the process changes into it
  // here. TearDown goes back to the directory remembered in previous_.
  void SetUp() override {
    previous_ = fs::current_path();
    root_ = fs::temp_directory_path() / ("halvorn_sys_" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "bin");
    // The system reports the current directory with symbolic links resolved, so root_ needs the
    // same form to compare equal. canonical requires an existing path, hence the order.
    root_ = fs::canonical(root_);
    fs::current_path(root_);
  }
  void TearDown() override {
    // Leaves the directory before it is deleted, so the process is not left in one that no longer
    // exists.
    fs::current_path(previous_);
    fs::remove_all(root_);
  }
  fs::path previous_;
  fs::path root_;
};

TEST(SplitString, Cases) {
  struct Case {
    std::string text;
    std::string delimiter;
    std::vector<std::string> pieces;
  };
  // Every delimiter found adds a piece, empty or not, so ,a, gives three. The search goes on
  // behind each match: aaa at aa matches once and leaves an empty piece and a.
  const std::vector<Case> cases = {
      {"a,b,,c", ",", {"a", "b", "", "c"}},
      {"abc", ",", {"abc"}},
      {"", ",", {""}},
      {",a,", ",", {"", "a", ""}},
      {",", ",", {"", ""}},
      {"a::b:c", "::", {"a", "b:c"}},
      {"aaa", "aa", {"", "a"}},
      {"192.168.1.5", ".", {"192", "168", "1", "5"}},
      {"abc", "", {"abc"}},  // an empty delimiter returns the text whole
      {"", "", {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.text + "' at '" + c.delimiter + "'");
    EXPECT_EQ(tolvek_utils::split_string(c.text, c.delimiter), c.pieces);
  }
}

TEST(FindJsonValue, TopLevelMembersOnly) {
  // Presence counts, not the value, so a member that holds null is found. Members of nested
  // objects, array elements and plain strings are not.
  const std::vector<std::tuple<json, const char*, bool>> cases = {
      {json{{"a", 1}}, "a", true},      {json{{"a", nullptr}}, "a", true},
      {json{{"a", 1}}, "b", false},     {json{{"outer", {{"a", 1}}}}, "a", false},
      {json::array({"a"}), "a", false}, {json::array({json{{"a", 1}}}), "a", false},
      {json("a"), "a", false},          {json(nullptr), "a", false},
      {json::object(), "", false},      {json{{"", 0}}, "", true},
  };
  for (const auto& [value, key, found] : cases) {
    SCOPED_TRACE(value.dump() + " / " + key);
    EXPECT_EQ(tolvek_utils::find_json_value(value, key), found);
  }
}

TEST(OverwriteValidJson, Rules) {
  struct Case {
    const char* what;
    json target;
    json source;
    json expected;
  };
  const json filled = {{"keep", 1}};
  // A null or an empty container takes whatever comes. A filled object or array is kept against an
  // object but gives way to other types, as the array and string cases show. A number against an
  // empty array ends as null.
  const std::vector<Case> cases = {
      {"null target takes a number", json(nullptr), json(5), json(5)},
      {"empty object target takes an object", json::object(), json{{"a", 1}}, json{{"a", 1}}},
      {"empty array target takes an object", json::array(), json{{"a", 1}}, json{{"a", 1}}},
      {"empty array target takes null", json::array(), json(nullptr), json(nullptr)},
      {"filled object kept against an object", filled, json{{"other", 2}}, filled},
      {"filled array kept against an object", json::array({1}), json{{"other", 2}}, json::array({1})},
      {"number replaced by an array", json(3), json::array({1, 2}), json::array({1, 2})},
      {"number and an empty array give null", json(3), json::array(), json(nullptr)},
      {"filled object replaced by an array", filled, json::array({"x"}), json::array({"x"})},
      {"filled object replaced by a string", filled, json("s"), json("s")},
      {"string replaced by null", json("s"), json(nullptr), json(nullptr)},
      {"bool replaced by a number", json(true), json(1.5), json(1.5)},
      {"empty string is not empty", json(""), json(false), json(false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A copy, because the call changes its target in place and the table is const.
    json target = c.target;
    // True is returned in every case, also when the target was kept, so the result does not tell
    // whether anything changed.
    EXPECT_TRUE(tolvek_utils::overwrite_valid_json(c.source, target));
    EXPECT_EQ(target, c.expected);
  }
}

TEST(GenerateUuid, VersionFourFormOverManyDraws) {
  std::set<std::string> seen;
  std::set<char> variants;
  std::set<char> digits;
  // Many draws make the counts below dependable: with even odds, the chance that one of four
  // variant digits is missing after 2000 draws is practically zero.
  for (int draw = 0; draw < 2000; ++draw) {
    const std::string uuid = tolvek_utils::generate_uuid();
    ASSERT_EQ(uuid.size(), 36u) << uuid;
    for (std::size_t i = 0; i < uuid.size(); ++i) {
      // The dashes split the 36 characters into groups of 8, 4, 4, 4 and 12.
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        ASSERT_EQ(uuid[i], '-') << uuid;
      } else {
        // strchr also finds the terminating null of its text, so a null character has to be ruled
        // out separately.
        ASSERT_TRUE(std::strchr("0123456789abcdef", uuid[i]) != nullptr && uuid[i] != '\0') << uuid;
        digits.insert(uuid[i]);
      }
    }
    // Index 14 opens the third group and holds the version; index 19 opens the fourth and holds
    // the variant, one of 8, 9, a and b.
    ASSERT_EQ(uuid[14], '4') << uuid;
    ASSERT_TRUE(std::strchr("89ab", uuid[19]) != nullptr) << uuid;
    variants.insert(uuid[19]);
    seen.insert(uuid);
  }
  // A set drops duplicates, so it reaches 2000 only if no two draws were equal.
  EXPECT_EQ(seen.size(), 2000u) << "draws repeat";
  EXPECT_EQ(variants.size(), 4u) << "all four variant digits occur";
  EXPECT_EQ(digits.size(), 16u) << "all sixteen digits occur";
}

TEST_F(InScratchDirectory, PathOfTheExecutable) {
  struct Case {
    std::string argv0;
    fs::path expected;
    std::string argv0_after;
  };
  // The function also cuts argv[0] at its last slash: ./bin/tool is left as ./bin, while tool has
  // no slash, stays whole and yields the current directory.
  const std::vector<Case> cases = {
      {"./bin/tool", root_ / "bin", "./bin"},
      {"bin/tool", root_ / "bin", "bin"},
      {(root_ / "bin" / "tool").string(), root_ / "bin", (root_ / "bin").string()},
      {"tool", root_, "tool"},
      {"./missing/tool", root_, "./missing"},  // unreachable: the current directory
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv0);
    // A writable copy with its own terminator, because the function modifies the text it is given.
    std::vector<char> text(c.argv0.begin(), c.argv0.end());
    text.push_back('\0');
    char* argv[] = {text.data(), nullptr};
    EXPECT_EQ(tolvek_utils::get_path_executable(argv), c.expected.string());
    EXPECT_STREQ(argv[0], c.argv0_after.c_str());
    // The next relative case would resolve from the wrong place if a call left the directory
    // changed.
    EXPECT_EQ(fs::current_path(), root_) << "the current directory is restored";
  }

  // Linux starts a program with an empty argument vector when asked to: argv[0] is then null.
  char* empty_argv[] = {nullptr};
  // Neither a null argv[0] nor a null argv is read through; both give an empty path.
  EXPECT_EQ(tolvek_utils::get_path_executable(empty_argv), "");
  EXPECT_EQ(tolvek_utils::get_path_executable(nullptr), "");
  EXPECT_EQ(fs::current_path(), root_);
}

TEST_F(InScratchDirectory, CurrentDirectoryAndFileTests) {
  char buffer[4096];
  // Compares pointers, not text: the function returns the very buffer it was given.
  ASSERT_EQ(tolvek_utils::get_current_directory(buffer), buffer);
  EXPECT_EQ(fs::path(buffer), root_);

  std::ofstream("file.txt") << "x";
  fs::create_symlink(root_ / "file.txt", root_ / "link");
  fs::create_symlink(root_ / "gone", root_ / "dangling");
  // Directories count as files here, and links are followed, so a link whose target is gone reads
  // as missing.
  EXPECT_TRUE(tolvek_utils::check_if_file_exists("file.txt"));
  EXPECT_TRUE(tolvek_utils::check_if_file_exists((root_ / "bin").c_str()));
  EXPECT_TRUE(tolvek_utils::check_if_file_exists("link"));
  EXPECT_FALSE(tolvek_utils::check_if_file_exists("dangling"));
  EXPECT_FALSE(tolvek_utils::check_if_file_exists("missing"));
  EXPECT_FALSE(tolvek_utils::check_if_file_exists(""));
}

TEST(Exec, CollectsStandardOutputOnly) {
  EXPECT_EQ(tolvek_utils::exec("printf 'one\\ntwo\\n'"), "one\ntwo\n");
  // Standard error is not collected, so only the first echo shows up in the result.
  EXPECT_EQ(tolvek_utils::exec("echo out; echo err 1>&2"), "out\n");
  EXPECT_EQ(tolvek_utils::exec("true"), "");
  // Longer than a single read, and printed without a newline, so the result must be joined without
  // losing or adding a character.
  const std::string long_line(1000, 'z');
  EXPECT_EQ(tolvek_utils::exec(("printf '%s' " + long_line).c_str()), long_line) << "pieces of 128 join up";
  EXPECT_EQ(tolvek_utils::exec("exit 3"), "") << "the exit status is not reported";
}

TEST_F(InScratchDirectory, ProcessIsRunningNeverUsesAShell) {
  // glibc's short name of the running program, so at least one process with this name is sure to
  // exist.
  EXPECT_TRUE(tolvek_utils::process_is_running(program_invocation_short_name));
  EXPECT_FALSE(tolvek_utils::process_is_running("no_such_process_halvorn"));

  const std::string marker = (root_ / "marker").string();
  // Each name would create the marker if a shell interpreted it: through a separator, a
  // substitution, a pipe or a line break.
  const std::vector<std::string> hostile = {
      "x; touch " + marker,   "$(touch " + marker + ")", "`touch " + marker + "`",
      "x && touch " + marker, "x | touch " + marker,     "x\ntouch " + marker,
  };
  for (const std::string& name : hostile) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(tolvek_utils::process_is_running(name));
  }
  // One check after the loop covers all the names, since the marker would stay once created.
  EXPECT_FALSE(fs::exists(marker));
}

TEST(VideoDevices, NoDeviceGivesAnEmptyListAndOneReport) {
  // The expected message holds only where the device is missing, so a machine that has one skips
  // the test.
  if (fs::exists("/dev/video0")) GTEST_SKIP() << "this machine has a video device";
  FdCapture err(STDERR_FILENO);
  FdCapture out(STDOUT_FILENO);
  const std::vector<int> devices = tolvek_utils::get_video_device_id("Any Camera");
  // Both texts are read before the first expectation, which puts the descriptors back, so a
  // failure message reaches the real output and not the scratch file.
  const std::string printed = out.text();
  const std::string reported = err.text();
  EXPECT_TRUE(devices.empty());
  // The whole text is compared, so a second report or a different error would fail the test.
  EXPECT_EQ(reported, std::string("Failed to open device, OPEN: ") + std::strerror(ENOENT) + "\n");
  EXPECT_EQ(printed, "");
}

}  // namespace

// System and JSON helpers: shell commands through popen, pidof through posix_spawn, directory
// and file queries, the Video4Linux2 device search, UUIDs, string splitting and JSON chores.
#include "tolvek_utils/system.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <random>
#include <stdexcept>

extern char** environ;

namespace tolvek_utils {

namespace {

constexpr std::size_t kPathBufferSize = 4096;

struct PipeCloser {
  void operator()(FILE* pipe) const { pclose(pipe); }
};

// Runs the program found on the search path with the given arguments, its standard output sent
// to /dev/null, and returns its wait status (or -1 when it cannot be started).
int run_without_shell(const char* program, const std::vector<const char*>& arguments) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const char* argument : arguments) argv.push_back(const_cast<char*>(argument));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  const int spawned = posix_spawnp(&child, program, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;

  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace

std::string exec(const char* command) {
  std::unique_ptr<FILE, PipeCloser> pipe(popen(command, "r"));
  if (!pipe) throw std::runtime_error("popen() failed!");
  std::array<char, 128> buffer{};
  std::string result;
  while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), pipe.get()) != nullptr) result += buffer.data();
  return result;
}

bool process_is_running(const std::string& name) {
  // "--" ends the options, so a name that begins with a dash is still a name.
  const int status = run_without_shell("pidof", {"pidof", "-x", "--", name.c_str()});
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string get_path_executable(char* argv[]) {
  // Linux allows a program to be started with an empty argument vector.
  if (argv == nullptr || argv[0] == nullptr) return std::string();
  char* slash = std::strrchr(argv[0], '/');
  if (slash != nullptr) *slash = '\0';
  char current[kPathBufferSize] = {};
  if (getcwd(current, sizeof current) == nullptr) return std::string();
  if (slash == nullptr) return std::string(current);

  // An unreachable directory leaves the current directory in place, and that is the answer.
  char directory[kPathBufferSize] = {};
  const bool entered = chdir(argv[0]) == 0;
  if (!entered || getcwd(directory, sizeof directory) == nullptr) std::memcpy(directory, current, sizeof directory);
  if (entered && chdir(current) != 0) std::perror("Could not return to the working directory");
  return std::string(directory);
}

char* get_current_directory(char* buffer) { return getcwd(buffer, kPathBufferSize); }

bool check_if_file_exists(const char* path) {
  struct stat info {};
  return path != nullptr && stat(path, &info) == 0;
}

std::vector<int> get_video_device_id(const std::string& card_name) {
  std::vector<int> devices;
  for (int number = 0;; ++number) {
    const std::string path = "/dev/video" + std::to_string(number);
    const int fd = open(path.c_str(), O_RDWR);
    if (fd < 0) {
      std::perror("Failed to open device, OPEN");
      return devices;
    }

    v4l2_capability capabilities{};
    if (ioctl(fd, VIDIOC_QUERYCAP, &capabilities) < 0) {
      std::perror("Failed to get device capabilities, VIDIOC_QUERYCAP");
      close(fd);
      continue;
    }
    const char* card = reinterpret_cast<const char*>(capabilities.card);
    const std::string card_text(card, strnlen(card, sizeof capabilities.card));
    if (card_text != card_name) {
      std::cout << card_name << " is not " << card_text << std::endl;
      close(fd);
      continue;
    }

    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    format.fmt.pix.width = 1024;
    format.fmt.pix.height = 1024;
    format.fmt.pix.pixelformat = V4L2_PIX_FMT_MJPEG;
    format.fmt.pix.field = V4L2_FIELD_NONE;
    if (ioctl(fd, VIDIOC_S_FMT, &format) < 0) {
      std::perror("Device could not set format, VIDIOC_S_FMT");
      close(fd);
      continue;
    }

    v4l2_requestbuffers request{};
    request.count = 1;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    if (ioctl(fd, VIDIOC_REQBUFS, &request) < 0) {
      std::perror("Could not request buffer from device, VIDIOC_REQBUFS");
      close(fd);
      continue;
    }

    close(fd);
    devices.push_back(number);
  }
}

std::string generate_uuid() {
  std::random_device device("default");
  std::mt19937 generator(device());
  std::uniform_int_distribution<int> digit(0, 15);
  std::uniform_int_distribution<int> variant(8, 11);
  static const char kHex[] = "0123456789abcdef";

  std::string uuid;
  uuid.reserve(36);
  const auto digits = [&](int count) {
    for (int i = 0; i < count; ++i) uuid += kHex[digit(generator)];
  };
  digits(8);
  uuid += "-";
  digits(4);
  uuid += "-4";
  digits(3);
  uuid += "-";
  uuid += kHex[variant(generator)];
  digits(3);
  uuid += "-";
  digits(12);
  return uuid;
}

std::vector<std::string> split_string(std::string text, const std::string& delimiter) {
  // An empty delimiter would match at the front of every text and never end the split.
  if (delimiter.empty()) return {text};
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (std::size_t found = text.find(delimiter); found != std::string::npos; found = text.find(delimiter, start)) {
    pieces.push_back(text.substr(start, found - start));
    start = found + delimiter.size();
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

bool find_json_value(const nlohmann::json& value, const char* key) {
  return key != nullptr && value.is_object() && value.contains(key);
}

bool overwrite_valid_json(const nlohmann::json& source, nlohmann::json& target) {
  const bool target_holds_nothing = target.is_null() || ((target.is_object() || target.is_array()) && target.empty());
  if (target_holds_nothing) {
    target = source;
  } else if (source.is_object()) {
    // A filled target keeps its members.
  } else if (source.is_array()) {
    target = nullptr;
    for (const nlohmann::json& element : source) target.push_back(element);
  } else {
    target = source;
  }
  return true;
}

}  // namespace tolvek_utils

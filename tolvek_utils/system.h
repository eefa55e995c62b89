// Small system chores (commands, processes, directories, files, video devices, UUIDs) and the
// string splitter and JSON helpers that the rest of the utility library uses.
#ifndef TOLVEK_UTILS_SYSTEM_H
#define TOLVEK_UTILS_SYSTEM_H

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/halvorn_export.h"

namespace tolvek_utils {

// Runs the command through the shell and returns what it wrote to standard output (standard
// error is not captured). Throws std::runtime_error("popen() failed!") when no shell starts.
HALVORN_API std::string exec(const char* command);
// True when `pidof -x` finds a process (or script) of that name. No shell is involved.
HALVORN_API bool process_is_running(const std::string& name);
// Absolute directory of the executable from argv[0]; argv[0] is cut at its last slash in place.
// Changes the current directory for a moment when argv[0] holds a slash. "" when argv or argv[0]
// is null (an empty argument vector).
HALVORN_API std::string get_path_executable(char* argv[]);
// getcwd into the caller's buffer of at least 4096 characters; null on failure.
HALVORN_API char* get_current_directory(char* buffer);
// True when stat succeeds for the path (any kind of file; a dangling link does not count).
HALVORN_API bool check_if_file_exists(const char* path);
// Numbers N of /dev/videoN whose card name equals the argument and that accept 1024x1024 MJPG
// capture with one memory-mapped buffer; the search ends at the first N that cannot be opened.
HALVORN_API std::vector<int> get_video_device_id(const std::string& card_name);
// A random text in the form of a version 4 UUID: 36 characters, lower-case hexadecimal.
HALVORN_API std::string generate_uuid();
// Splits at every occurrence of the delimiter; always at least one element. An empty delimiter
// returns the text whole.
HALVORN_API std::vector<std::string> split_string(std::string text, const std::string& delimiter);
// True when the value is an object with a top-level member named key.
HALVORN_API bool find_json_value(const nlohmann::json& value, const char* key);
// Overwrites target with source unless target holds data and source is an object; an array
// source is copied element by element (an empty one leaves null). Always true.
HALVORN_API bool overwrite_valid_json(const nlohmann::json& source, nlohmann::json& target);

}  // namespace tolvek_utils

#endif

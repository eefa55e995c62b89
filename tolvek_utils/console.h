// Coloured one-line messages on standard output: a colour (and for the error-like kinds a
// prefix), the caller's text unchanged, the reset sequence, and optional line ends around it;
// and the queued lines of the serving threads, which one writer thread puts out.
#ifndef TOLVEK_UTILS_CONSOLE_H
#define TOLVEK_UTILS_CONSOLE_H

#include <chrono>
#include <cstddef>
#include <string>

#include "common/halvorn_export.h"

namespace tolvek_utils {

// Each writes to std::cout: [line end] colour+prefix, message, ESC "[0m", [line end].
// A line end is std::endl (newline and flush); without one nothing is flushed.

// Bold, underlined red with the prefix "CRITICAL ERROR: ".
HALVORN_API void print_critical_error(const std::string& message, bool newline_after, bool newline_before);
// Bold red with the prefix "ERROR: ".
HALVORN_API void print_error(const std::string& message, bool newline_after, bool newline_before);
// Bold yellow with the prefix "WARNING: ".
HALVORN_API void print_warning(const std::string& message, bool newline_after, bool newline_before);
// Bold green, no prefix.
HALVORN_API void print_success(const std::string& message, bool newline_after, bool newline_before);
// Bold white, no prefix.
HALVORN_API void print_info(const std::string& message, bool newline_after, bool newline_before);
// Bold blue, no prefix.
HALVORN_API void print_debug(const std::string& message, bool newline_after, bool newline_before);

// Lines of the serving threads (servers, their handlers' failures): a serving thread must never
// wait on standard output, which may be a pipe that nobody reads. queue_line hands the line to
// a bounded queue and returns at once; one writer thread, started on first use and joined at
// exit after it has written everything queued, writes each line with a line end to std::cout in
// the order queued and flushes after each batch. When the queue is full the line is dropped and
// counted; once the writer has made room, one line "<count> lines dropped" follows the lines
// written before the loss. Thread-safe.
HALVORN_API void queue_line(std::string line);
// Most lines, and most bytes of line text, the queue holds before it drops.
constexpr std::size_t kQueuedLinesMax = 1024;
constexpr std::size_t kQueuedBytesMax = std::size_t{1} << 20;
// Waits until every line queued before the call has been written to std::cout (or the time-out
// has passed: false). Hosts and tests that read standard output call it before reading.
HALVORN_API bool flush_queued_lines(std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace tolvek_utils

#endif

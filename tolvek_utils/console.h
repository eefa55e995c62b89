// Coloured one-line messages on standard output: a colour (and for the error-like kinds a
// prefix), the caller's text unchanged, the reset sequence, and optional line ends around it;
// and the queued lines of the serving threads, which one writer thread puts out.
#ifndef TOLVEK_UTILS_CONSOLE_H
#define TOLVEK_UTILS_CONSOLE_H

#include <chrono>
#include <cstddef>
#include <cstdint>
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
// a bounded queue and returns at once; one writer thread, started on first use, writes each line
// with a line end in the order queued. It writes straight to descriptor 1 (not through stdio, so
// it never holds the stdio lock that other threads' std::cout and printf need), and never blocks
// in the system: while the output takes nothing it waits in short polls, and the queue fills.
// Where a host has given std::cout a buffer of its own, the lines go to that buffer instead,
// flushed after each batch. When the queue is full the line is dropped and counted; once the
// writer has made room, one line "<count> lines dropped" follows the lines written before the
// loss. At exit the writer has kExitDrainTime to write what is still queued; what is not written
// by then is dropped and counted, and the program ends. Thread-safe.
HALVORN_API void queue_line(std::string line);
// Most lines, and most bytes of line text, the queue holds before it drops.
constexpr std::size_t kQueuedLinesMax = 1024;
constexpr std::size_t kQueuedBytesMax = std::size_t{1} << 20;
// How long the writer may go on writing queued lines once the program exits.
constexpr std::chrono::milliseconds kExitDrainTime{500};
// Waits until every line queued before the call has been written (or the time-out has passed:
// false). Hosts and tests that read standard output call it before reading; a host about to exit
// calls it with the time it can spare.
HALVORN_API bool flush_queued_lines(std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Queued lines dropped since the program started: beyond the queue's bound, or not written
// because the output failed or took nothing until the exit deadline.
HALVORN_API std::uint64_t queued_lines_dropped();
// Writes the text to the descriptor without blocking longer than the time-out (a pipe that
// nobody reads, a terminal on hold); true when all of it was written. For a program's last
// words on standard output or error, after flush_queued_lines.
HALVORN_API bool write_to_descriptor(int fd, const std::string& text, std::chrono::milliseconds timeout);

}  // namespace tolvek_utils

#endif

// The live host's summary, written without ever waiting on standard output for longer than a bound.
#include "sim/live/last_words.h"

#include <poll.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "sim/report/summary.h"
#include "tolvek_utils/console.h"

namespace halvorn_sim {

void write_live_summary(const LiveSummary& summary, std::chrono::milliseconds wait) {
  // What the main thread left in stdio's buffer goes first, when standard output has room for it.
  pollfd room{STDOUT_FILENO, POLLOUT, 0};
  if (__fpending(stdout) > 0 && ::poll(&room, 1, static_cast<int>(wait.count())) == 1 &&
      (room.revents & POLLOUT) != 0) {
    std::fflush(stdout);
  }
  std::ostringstream text;
  print_live_summary(summary, text);
  const std::uint64_t dropped = tolvek_utils::queued_lines_dropped();
  if (dropped > 0) text << "  console: " << dropped << " lines dropped (standard output did not take them)\n";
  std::istringstream lines(text.str());
  for (std::string line; std::getline(lines, line);) tolvek_utils::queue_line(line);
  if (tolvek_utils::flush_queued_lines(wait)) return;

  const std::string note = "halvorn-sim: standard output took nothing for " + std::to_string(wait.count()) +
                           " ms: the summary is not written; " + std::to_string(tolvek_utils::queued_lines_dropped()) +
                           " console lines dropped so far, and what is still queued is dropped at exit\n";
  tolvek_utils::write_to_descriptor(STDERR_FILENO, note, wait);
  // Unwritten bytes in stdio's buffer would make the exit wait in its final flush.
  __fpurge(stdout);
}

}  // namespace halvorn_sim

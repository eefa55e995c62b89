// The live host's last output: its summary through the console's line queue, so that an exit
// never waits on a standard output that takes nothing (a pipe that nobody reads).
#ifndef HALVORN_SIM_LIVE_LAST_WORDS_H
#define HALVORN_SIM_LIVE_LAST_WORDS_H

#include <chrono>

#include "sim/live/host.h"

namespace halvorn_sim {

// How long the summary may wait for standard output to take it.
constexpr std::chrono::milliseconds kSummaryWait{500};

// Writes the summary of a live run, with the number of console lines dropped so far when there
// are any, and waits at most `wait` for standard output to take it. When it does not, one line on
// standard error says so (waiting no longer than `wait` either), and stdio's own unwritten bytes
// are discarded so that the exit does not wait on them.
void write_live_summary(const LiveSummary& summary, std::chrono::milliseconds wait = kSummaryWait);

}  // namespace halvorn_sim

#endif

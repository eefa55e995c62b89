// The summary of a simulated run, printed as the host's report.
#ifndef HALVORN_SIM_SUMMARY_H
#define HALVORN_SIM_SUMMARY_H

#include <ostream>

#include "sim/report/statistics.h"

namespace halvorn_sim {

void print_summary(const RunSummary& summary, std::ostream& out);
// The summary of a live run (halvorn-sim --serve).
void print_live_summary(const LiveSummary& summary, std::ostream& out);

}  // namespace halvorn_sim

#endif

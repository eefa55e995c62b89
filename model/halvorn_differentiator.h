// The model's numerical differentiator: its state of two time-stamped samples, the backward
// difference against the sample it picks, and the store of the current sample that closes a step.
#ifndef HALVORN_MODEL_HALVORN_DIFFERENTIATOR_H
#define HALVORN_MODEL_HALVORN_DIFFERENTIATOR_H

#include "model/rt_nonfinite.h"

// One numerical differentiator of N elements: two time-stamped samples of its input.
template <int N>
struct DifferentiatorState_halvorn_T {
  double time_a;
  double input_a[N];
  double time_b;
  double input_b[N];
};

namespace halvorn {
namespace detail {

// Backward difference of u against the stored sample that the differentiator picks at time t;
// zero while neither stored sample is older than t (the first step after initialisation).
template <int N>
void differentiate(const DifferentiatorState_halvorn_T<N>& state, double t, const double u[N], double y[N]) {
  if (state.time_a >= t && state.time_b >= t) {
    for (int i = 0; i < N; ++i) y[i] = 0.0;
    return;
  }
  double last_time = state.time_a;
  const double* last_input = state.input_a;
  if (state.time_a < state.time_b) {
    if (state.time_b < t) {
      last_time = state.time_b;
      last_input = state.input_b;
    }
  } else if (state.time_a >= t) {
    last_time = state.time_b;
    last_input = state.input_b;
  }
  const double elapsed = t - last_time;
  for (int i = 0; i < N; ++i) y[i] = (u[i] - last_input[i]) / elapsed;
}

// Stores the current input u with time t: into a free slot (time +Inf) if there is one, otherwise
// over the older of the two samples.
template <int N>
void store_sample(DifferentiatorState_halvorn_T<N>& state, double t, const double u[N]) {
  double* time;
  double* input;
  if (state.time_a == rtInf) {
    time = &state.time_a;
    input = state.input_a;
  } else if (state.time_b == rtInf) {
    time = &state.time_b;
    input = state.input_b;
  } else if (state.time_a < state.time_b) {
    time = &state.time_a;
    input = state.input_a;
  } else {
    time = &state.time_b;
    input = state.input_b;
  }
  *time = t;
  for (int i = 0; i < N; ++i) input[i] = u[i];
}

}  // namespace detail
}  // namespace halvorn

#endif

// The discrete-time control model of the Cartesian impedance controller: its records, its
// process-wide parameter record halvorn_P, and the SVD routines that its step uses.
#ifndef HALVORN_MODEL_HALVORN_MODEL_H
#define HALVORN_MODEL_HALVORN_MODEL_H

#include <cstdint>

#include "common/halvorn_export.h"
#include "model/halvorn_differentiator.h"
#include "model/rt_invd7x7_snf.h"
#include "model/rt_nonfinite.h"
#include "model/rt_powd_snf.h"

// Block signals: intermediate signals of one step. inertia_sqrt and blend_weight keep their value
// from one step to the next; every other signal is written before it is read in each step.
struct B_halvorn_T {
  double inertia_sqrt[36];  // held square root of the task-space inertia, 6x6
  double blend_weight;      // weight of the new damping design against the previous one
  bool jacobian_ok;         // both singularity relays on

  // Spatial spring.
  double relative_rotation[9];  // R = Rd^T Rm
  double relative_position[3];  // p = Rd^T (pm - pd)
  double spring_wrench[6];      // force, then torque

  // Damping design.
  double inertia_inverse[36];  // Li = J M^-1 J^T
  double singular_values[6];   // of Li, after the floor
  double sigma_t;              // smallest singular value of the translational Jacobian rows
  double sigma_r;              // smallest singular value of the rotational Jacobian rows
  double relay_t_output;
  double relay_r_output;
  bool ramp_rising;           // ok rose in this step
  bool ramp_reset;            // the ramp restarts in this step
  double ramp_base;           // value the ramp state takes on a restart
  double blend_ramp;          // s, the clamped ramp output
  double damping_design[36];  // Dn, the design from the current inertia square root
  double damping[36];         // D, Dn blended with the previous damping

  // Torque command.
  double velocity_filtered[7];  // dqf
  double position_rate[3];      // derivative of the desired position
  double rotation_rate[9];      // derivative of the desired rotation, column-major
  double desired_twist[6];      // vd
  double velocity_error[6];     // e
  double wrench[6];             // F
  double torque_request[7];     // J^T F
  double torque_limited[7];     // after the torque limit
  double torque[7];             // after the rate limit
  double pose_error[6];
};

// States, in the order the model keeps them.
struct DW_halvorn_T {
  double ramp_state;
  double damping_prev[36];
  double velocity_filter_state[7];
  double torque_prev[7];
  DifferentiatorState_halvorn_T<3> position_differentiator;  // over the desired position
  DifferentiatorState_halvorn_T<9> rotation_differentiator;  // over the desired rotation, column-major
  bool first_step;
  bool ok_prev;
  bool reset_delay_1;
  bool reset_delay_2;
  bool relay_mode_t;
  bool relay_mode_r;
};

// External inputs: 163 doubles, in the order of the wrapper's input record and parameter members.
struct ExtU_halvorn_T {
  double pose_desired[16];
  double pose_measured[16];
  double wrench_ff[6];
  double mass_matrix[49];
  double jacobian[42];
  double joint_velocity[7];
  double stiffness[6];
  double damping_ratio[6];
  double torque_limit[7];
  double torque_rate_limit[7];
  double velocity_ff_gain;
};
static_assert(sizeof(ExtU_halvorn_T) == 163 * sizeof(double), "external inputs are 163 doubles");

// External outputs: 13 doubles.
struct ExtY_halvorn_T {
  double tau[7];
  double pose_error[6];
};
static_assert(sizeof(ExtY_halvorn_T) == 13 * sizeof(double), "external outputs are 13 doubles");

// Solver information of the real-time model record.
struct SolverInfo_halvorn_T {
  const char* solverName;
  const double* stepSizePtr;
  const int* simTimeStepPtr;
  const double* tPtr;
};

// The real-time model record: solver, step size, model time and the two tick counters.
struct RT_MODEL_halvorn_T {
  const char* errorStatus;
  SolverInfo_halvorn_T solverInfo;
  struct {
    std::uint32_t clockTick0;   // first tick counter, low word
    std::uint32_t clockTickH0;  // first tick counter, high word
    std::uint32_t clockTick1;   // second tick counter, low word
    std::uint32_t clockTickH1;  // second tick counter, high word
    double stepSize0;
    double t;
    int simTimeStep;  // 1: major time step
  } Timing;
};

// Every constant of the control law, in one record shared by all model objects of the process.
struct P_halvorn_T {
  double blend_ramp_initial;
  double blend_profile;
  double blend_ramp_step;
  double blend_ramp_duration;
  bool ok_flag_initial;
  double inertia_sqrt_initial[36];
  double exp_profile_offset;
  double exp_profile_scale;
  double sample_time;
  double inverse_gain;
  double inverse_bottom_row[3];
  double inverse_corner;
  double spring_identity_t[9];
  double costiffness_factor_t;
  double skew_diagonal;
  double skew_signs[3];
  double skew_half_a;
  double skew_half_b;
  double spring_identity_o[9];
  double costiffness_factor_o;
  double rotation_factor;
  double skew_half_c;
  double singular_value_floor;
  double relay_t_on;
  double relay_t_off;
  double relay_t_on_output;
  double relay_t_off_output;
  double relay_r_on;
  double relay_r_off;
  double relay_r_on_output;
  double relay_r_off_output;
  double blend_ramp_initial_upper;
  double blend_ramp_initial_lower;
  double blend_ramp_target;
  double blend_ramp_duration_upper;
  double blend_ramp_step_upper;
  double blend_ramp_step_lower;
  double blend_ramp_state_initial;
  double blend_ramp_upper;
  double blend_ramp_lower;
  double blend_weight_initial;
  double blend_gain;
  double blend_offset;
  double damping_prev_initial;
  double velocity_filter_initial[7];
  double desired_inverse_gain;
  double desired_inverse_bottom_row[3];
  double desired_inverse_corner;
  double twist_transform_zero_block[9];
  double torque_limit_gain;
  double torque_prev_initial;
  double torque_rate_gain;
  double unit_stiffness[36];
  double spring2_identity_t[9];
  double spring2_costiffness_factor_t;
  double spring2_skew_diagonal;
  double spring2_skew_signs[3];
  double spring2_skew_half_a;
  double spring2_skew_half_b;
  double spring2_identity_o[9];
  double spring2_costiffness_factor_o;
  double spring2_rotation_factor;
  double spring2_skew_half_c;
  bool reset_delay_1_initial;
  bool reset_delay_2_initial;
  bool first_step_initial;
  bool first_step_next;
};

// The control model: one fixed-step cycle of 0.001 s per call of step().
class HALVORN_API halvornModelClass {
 public:
  halvornModelClass();
  ~halvornModelClass();

  void initialize();
  void step();
  void terminate();

  RT_MODEL_halvorn_T* getRTM();

  // The process-wide parameter record, read afresh by every step. The first initialize of the
  // process stores +Inf into its two upper ramp clamps; nothing else of the library writes it.
  static P_halvorn_T halvorn_P;

  // Decompositions used by the damping design. Pure functions of their arguments (column-major).
  // A 6x6: U 6x6, s 6 values descending, V 6x6, with A = U diag(s) V^T.
  void halvorn_svd(const double A[36], double U[36], double s[6], double V[36]);
  // A 3x7: U 3x3, s 3 values descending, V 7x7 (full, its last four columns span the null space).
  void halvorn_svd_cl(const double A[21], double U[9], double s[3], double V[49]);
  // Guarded 3x7 entry: NaN U, V and singular values for non-finite input; S is the 3x7 diagonal.
  void halvorn_svd_c(const double A[21], double U[9], double S[21], double V[49]);

  B_halvorn_T halvorn_B;
  DW_halvorn_T halvorn_DW;
  ExtU_halvorn_T halvorn_U;
  ExtY_halvorn_T halvorn_Y;
  RT_MODEL_halvorn_T halvorn_M;

 private:
  // The stages of one step, in the order step() runs them.
  void compute_spring();          // relative pose and spring wrench
  void design_damping();          // damping matrix D and the Jacobian-ok flag
  void compute_torque_command();  // filtered velocity, desired twist, wrench, limited torques
  void compute_pose_error();      // the spring evaluated with unit stiffness
  void write_outputs();
  void update_states();  // every state, then the clock
  void update_clock();
};

// A single zero double that nothing reads.
extern HALVORN_API const double halvorn_rtZout_l;

#endif

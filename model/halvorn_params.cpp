// The stored values of the model's parameter record halvorn_P, field by field in record order.
#include "model/halvorn_model.h"

const double halvorn_rtZout_l = 0.0;

P_halvorn_T halvornModelClass::halvorn_P = {
    0.0,    // blend_ramp_initial
    5.0,    // blend_profile
    0.001,  // blend_ramp_step
    0.05,   // blend_ramp_duration
    false,  // ok_flag_initial
    // inertia_sqrt_initial, column-major (the stored values are not exactly symmetric)
    {2.9,     -0.023,  0.7,     -0.018,  -0.274, 0.0015,  //
     -0.024,  2.382,   -0.0032, 0.3106,  0.0024, -0.06,   //
     0.7,     -0.0032, 2.705,   0.015,   -0.007, 8e-05,   //
     -0.018,  0.3106,  0.0145,  0.5122,  0.005,  -0.084,  //
     -0.2737, 0.0024,  -0.007,  0.005,   0.3215, 0.0017,  //
     0.0015,  -0.057,  8e-05,   -0.0836, 0.0017, 0.2482},
    1.0,                                            // exp_profile_offset
    0.5819767068693263,                             // exp_profile_scale
    0.001,                                          // sample_time
    -1.0,                                           // inverse_gain
    {0.0, 0.0, 0.0},                                // inverse_bottom_row
    1.0,                                            // inverse_corner
    {1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0},  // spring_identity_t
    0.5,                                            // costiffness_factor_t
    0.0,                                            // skew_diagonal
    {-1.0, -1.0, -1.0},                             // skew_signs
    0.5,                                            // skew_half_a
    0.5,                                            // skew_half_b
    {1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0},  // spring_identity_o
    0.5,                                            // costiffness_factor_o
    2.0,                                            // rotation_factor
    0.5,                                            // skew_half_c
    1e-05,                                          // singular_value_floor
    0.045,                                          // relay_t_on
    0.035,                                          // relay_t_off
    0.0,                                            // relay_t_on_output
    1.0,                                            // relay_t_off_output
    0.045,                                          // relay_r_on
    0.035,                                          // relay_r_off
    0.0,                                            // relay_r_on_output
    1.0,                                            // relay_r_off_output
    1.0,                                            // blend_ramp_initial_upper
    0.0,                                            // blend_ramp_initial_lower
    1.0,                                            // blend_ramp_target
    0.0,                                            // blend_ramp_duration_upper (+Inf after initialize)
    0.0,                                            // blend_ramp_step_upper (+Inf after initialize)
    0.0,                                            // blend_ramp_step_lower
    0.0,                                            // blend_ramp_state_initial
    1.0,                                            // blend_ramp_upper
    0.0,                                            // blend_ramp_lower
    0.0,                                            // blend_weight_initial
    -1.0,                                           // blend_gain
    1.0,                                            // blend_offset
    0.0,                                            // damping_prev_initial
    {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0},            // velocity_filter_initial
    -1.0,                                           // desired_inverse_gain
    {0.0, 0.0, 0.0},                                // desired_inverse_bottom_row
    1.0,                                            // desired_inverse_corner
    {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0},  // twist_transform_zero_block
    -1.0,                                           // torque_limit_gain
    0.0,                                            // torque_prev_initial
    -1.0,                                           // torque_rate_gain
    // unit_stiffness, 6x6 identity
    {1.0, 0.0, 0.0, 0.0, 0.0, 0.0,  //
     0.0, 1.0, 0.0, 0.0, 0.0, 0.0,  //
     0.0, 0.0, 1.0, 0.0, 0.0, 0.0,  //
     0.0, 0.0, 0.0, 1.0, 0.0, 0.0,  //
     0.0, 0.0, 0.0, 0.0, 1.0, 0.0,  //
     0.0, 0.0, 0.0, 0.0, 0.0, 1.0},
    {1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0},  // spring2_identity_t
    0.5,                                            // spring2_costiffness_factor_t
    0.0,                                            // spring2_skew_diagonal
    {-1.0, -1.0, -1.0},                             // spring2_skew_signs
    0.5,                                            // spring2_skew_half_a
    0.5,                                            // spring2_skew_half_b
    {1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0},  // spring2_identity_o
    0.5,                                            // spring2_costiffness_factor_o
    2.0,                                            // spring2_rotation_factor
    0.5,                                            // spring2_skew_half_c
    false,                                          // reset_delay_1_initial
    false,                                          // reset_delay_2_initial
    true,                                           // first_step_initial
    false,                                          // first_step_next
};

// Whole runs of the controller against the independent Eigen implementation of the law: a moving
// arm, a pass through a near-singular Jacobian, torque and rate saturation, a heavy arm on the
// singular-value floor, and NaN in the mass matrix. Torques and pose errors agree to 1e-9 relative.
// The same runs, and more with singular and non-finite inputs, are pinned bit for bit as well.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "halvorn/halvorn_wrapper.h"
#include "law_fixture.h"
#include "law_reference.h"
#include "test_arm.h"
#include "wrapper_input.h"

namespace {

using wrapper_input::copy_input;

using law_reference::LawInput;
using law_reference::LawOutput;
using law_reference::LawReference;
using test_arm::RunSettings;

constexpr double kTolerance = 1e-9;

struct RunCase {
  std::string name;
  RunSettings settings;
  int steps;
  int nan_mass_step;  // step whose mass matrix holds a NaN, or -1
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

// What a run went through, to prove that it exercised what it claims to.
struct RunSummary {
  int ok_false_steps = 0;
  int ok_rises = 0;
  int floored_ok_steps = 0;
  int torque_limited_steps = 0;
  int rate_limited_steps = 0;
  int nan_torque_steps = 0;
};

// Element-wise agreement relative to the largest element of the expected vector; NaN only where
// NaN is expected.
template <typename Vector>
::testing::AssertionResult agree(const Vector& actual, const Vector& expected) {
  const double scale = expected.hasNaN() ? 0.0 : expected.cwiseAbs().maxCoeff();
  for (Eigen::Index i = 0; i < expected.size(); ++i) {
    const bool nan_expected = std::isnan(expected[i]);
    if (nan_expected != std::isnan(actual[i]) ||
        (!nan_expected && !(std::abs(actual[i] - expected[i]) <= kTolerance * scale))) {
      return ::testing::AssertionFailure()
             << "element " << i << ": " << actual[i] << " against " << expected[i] << " (scale " << scale << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

// Distance of a relay input from the nearer switching point (infinite for NaN, which switches nothing).
double switching_margin(double sigma) {
  if (std::isnan(sigma)) return INFINITY;
  return std::min(std::abs(sigma - LawReference::kRelayOn), std::abs(sigma - LawReference::kRelayOff));
}

// Runs the controller and the reference side by side; stops at the first disagreement.
void run_and_compare(const RunCase& c, RunSummary& summary) {
  halvorn::halvorn h;
  LawReference reference;
  copy_input(test_arm::run_input(c.settings, 0), h);
  h.initialize(false, 0, "");
  bool ok_prev = false;
  Eigen::Matrix<double, 7, 1> tau_prev = Eigen::Matrix<double, 7, 1>::Zero();
  for (int n = 0; n < c.steps; ++n) {
    LawInput in = test_arm::run_input(c.settings, n);
    if (n == c.nan_mass_step) in.mass_matrix(2, 4) = NAN;
    copy_input(in, h);
    h.step();
    const LawOutput expected = reference.step(in);

    // The run is shaped so that rounding cannot decide a switch or be amplified by the floor.
    EXPECT_GT(switching_margin(expected.sigma_t), 1e-9) << c.name << " step " << n;
    EXPECT_GT(switching_margin(expected.sigma_r), 1e-9) << c.name << " step " << n;
    if (expected.jacobian_ok && !std::isnan(expected.smallest_li)) {
      const double ratio = expected.smallest_li / LawReference::kFloor;
      EXPECT_TRUE(ratio < 0.5 || ratio > 2.0)
          << c.name << " step " << n << ": smallest eigenvalue " << ratio << " times the floor";
      if (ratio < 1.0) ++summary.floored_ok_steps;
    }

    ASSERT_EQ(h.model->halvorn_B.jacobian_ok, expected.jacobian_ok) << c.name << " step " << n;
    ASSERT_TRUE(agree(h.Y.tau, expected.tau)) << c.name << " step " << n << ": tau";
    ASSERT_TRUE(agree(h.Y.pose_error, expected.pose_error)) << c.name << " step " << n << ": pose error";

    if (!expected.jacobian_ok) ++summary.ok_false_steps;
    if (expected.jacobian_ok && !ok_prev) ++summary.ok_rises;
    ok_prev = expected.jacobian_ok;
    if (expected.tau.hasNaN()) ++summary.nan_torque_steps;
    for (int j = 0; j < 7; ++j) {
      if (std::abs(expected.tau[j]) == in.torque_limit[j]) {
        ++summary.torque_limited_steps;
        break;
      }
    }
    for (int j = 0; j < 7; ++j) {
      if (std::abs(std::abs(expected.tau[j] - tau_prev[j]) - in.torque_rate_limit[j] * 0.001) < 1e-12) {
        ++summary.rate_limited_steps;
        break;
      }
    }
    tau_prev = expected.tau;
  }
}

RunCase moving_arm() { return {"moving_arm", test_arm::moving_arm_settings(), 400, -1}; }

// Elbow and wrist pass through the stretched position: the translational relay switches off and on.
RunCase singular_pass() {
  RunCase c{"singular_pass", test_arm::moving_arm_settings(), 700, 380};
  test_arm::Trajectory& t = c.settings.trajectory;
  t.centre << 0.2, 0.3, -0.3, 0.0, 0.4, 0.0, 0.1;
  t.amplitude << 0.3, 0.2, 0.25, 0.6, 0.4, 0.5, 0.5;
  t.frequency << 0.5, 0.7, 0.4, 0.5, 0.9, 0.5, 1.1;
  t.phase << 0.0, 1.0, 2.0, -1.2, 1.5, -1.2, 0.3;
  return c;
}

RunCase saturation() {
  RunCase c{"saturation", test_arm::moving_arm_settings(), 400, -1};
  c.settings.stiffness << 6000, 5000, 6000, 300, 250, 300;
  c.settings.offset *= 2.0;
  c.settings.torque_limit << 40, 40, 40, 40, 4, 4, 4;
  c.settings.torque_rate_limit << 300, 300, 300, 300, 150, 150, 150;
  return c;
}

// A heavy arm: the two smallest eigenvalues of Li lie below the floor while the Jacobian is fine.
RunCase heavy_arm() {
  RunCase c{"heavy_arm_on_the_floor", test_arm::moving_arm_settings(), 300, -1};
  c.settings.mass_scale = 5000.0;
  c.settings.stiffness << 400, 400, 400, 20, 20, 20;
  c.settings.torque_limit.setConstant(1e5);
  c.settings.torque_rate_limit.setConstant(1e7);
  return c;
}

RunCase nan_mass() { return {"nan_in_mass_matrix", test_arm::moving_arm_settings(), 300, 150}; }

TEST(ReferenceRuns, MovingArm) {
  RunSummary s;
  run_and_compare(moving_arm(), s);
  EXPECT_EQ(s.ok_false_steps, 0);
  EXPECT_EQ(s.torque_limited_steps, 0);
  EXPECT_EQ(s.nan_torque_steps, 0);
}

TEST(ReferenceRuns, PassThroughANearSingularJacobian) {
  // The NaN in the mass matrix arrives while the relays are off: the held root keeps it out.
  RunSummary s;
  run_and_compare(singular_pass(), s);
  EXPECT_GT(s.ok_false_steps, 50);
  EXPECT_EQ(s.ok_rises, 2);
  EXPECT_EQ(s.nan_torque_steps, 0);
}

TEST(ReferenceRuns, TorqueAndRateSaturation) {
  RunSummary s;
  run_and_compare(saturation(), s);
  EXPECT_GT(s.torque_limited_steps, 20);
  EXPECT_GT(s.rate_limited_steps, 20);
}

TEST(ReferenceRuns, HeavyArmOnTheSingularValueFloor) {
  RunSummary s;
  run_and_compare(heavy_arm(), s);
  EXPECT_GT(s.floored_ok_steps, 250);
}

TEST(ReferenceRuns, NanInTheMassMatrixWhileTheJacobianIsFine) {
  // The NaN reaches the inertia root, the damping and the stored torque: every later torque is NaN.
  RunSummary s;
  run_and_compare(nan_mass(), s);
  EXPECT_EQ(s.nan_torque_steps, 150);
}

// Every bit of the same runs, and of runs through singular poses and non-finite inputs, against
// digests written by an earlier build: a change of the step's arithmetic that moves any bit of any
// cycle shows here, however small. The digests pin the results of this compiler, its flags and this
// libm (the test arm's inputs come from sin and cos): built with another compiler or libm, the step
// may differ in the last bits without being wrong, and the fixture is then written anew with the
// disabled test below from a build of the code as it was, not from the code under change.
namespace pinned {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

const std::string kFixture = std::string(HALVORN_SOURCE_DIR) + "/tests/model/reference_runs_digests.txt";

// Changes the inputs of one cycle of a run.
using Perturbation = void (*)(int step, LawInput& in);

struct PinnedRun {
  RunCase run;
  Perturbation perturb;  // or nullptr
  double blend_profile;  // the parameter record's profile during the run
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

// Stretched arm: every joint at 0 in the first cycle, so the translational Jacobian rows lose rank
// exactly and Li is singular; the arm then bends away slowly.
RunCase stretched_arm() {
  RunCase c{"stretched_arm", test_arm::moving_arm_settings(), 200, -1};
  c.settings.trajectory.centre.setZero();
  c.settings.trajectory.amplitude << 0.0, 0.3, 0.0, 0.4, 0.0, 0.2, 0.0;
  c.settings.trajectory.phase.setZero();
  c.settings.offset << 0.0, 0.02, 0.0, -0.03, 0.0, 0.02, 0.0;
  return c;
}

void infinite_jacobian(int step, LawInput& in) {
  if (step == 100) in.jacobian(1, 3) = kInf;
  if (step == 101) in.jacobian(4, 2) = kNaN;
}
void infinite_pose(int step, LawInput& in) {
  if (step == 60) in.pose_measured(0, 3) = kInf;
  if (step == 61) in.pose_desired(1, 1) = -kInf;
}
void nan_velocity(int step, LawInput& in) {
  if (step == 70) in.joint_velocity[5] = kNaN;
}
void singular_mass(int step, LawInput& in) {
  if (step == 90) in.mass_matrix.col(3).setZero();
}
// Stiffness and damping ratios change in steps; at the end a negative stiffness (sqrt gives NaN).
void stiffness_changes(int step, LawInput& in) {
  if (step >= 100) in.stiffness *= 0.3;
  if (step >= 200) in.stiffness << 2000, 300, 1500, 10, 90, 30;
  if (step >= 250) in.damping_ratio << 0.3, 1.5, 0.0, 2.0, 0.5, 1.0;
  if (step >= 350) in.stiffness[4] = -5.0;
}
// Torque limits of zero, of NaN and negative ones; a rate limit of infinity.
void odd_limits(int step, LawInput& in) {
  if (step >= 50) in.torque_limit[0] = 0.0;
  if (step >= 60) in.torque_limit[1] = -10.0;
  if (step >= 70) in.torque_rate_limit[2] = kInf;
  if (step == 80) in.torque_limit[3] = kNaN;
}

std::vector<PinnedRun, Eigen::aligned_allocator<PinnedRun>> pinned_runs() {
  RunCase longer_moving = moving_arm();
  longer_moving.name = "moving_arm_exp_profile";
  longer_moving.steps = 150;
  RunCase quadratic = moving_arm();
  quadratic.name = "moving_arm_quadratic_profile";
  quadratic.steps = 100;
  auto short_run = [](const char* name, int steps) {
    RunCase c = moving_arm();
    c.name = name;
    c.steps = steps;
    return c;
  };
  return {
      {moving_arm(), nullptr, 5.0},
      {singular_pass(), nullptr, 5.0},
      {saturation(), nullptr, 5.0},
      {heavy_arm(), nullptr, 5.0},
      {nan_mass(), nullptr, 5.0},
      {stretched_arm(), nullptr, 5.0},
      {short_run("infinite_and_nan_jacobian", 130), infinite_jacobian, 5.0},
      {short_run("infinite_poses", 90), infinite_pose, 5.0},
      {short_run("nan_joint_velocity", 90), nan_velocity, 5.0},
      {short_run("singular_mass_matrix", 120), singular_mass, 5.0},
      {short_run("stiffness_changes", 400), stiffness_changes, 5.0},
      {short_run("odd_limits", 120), odd_limits, 5.0},
      {longer_moving, nullptr, 2.0},
      {quadratic, nullptr, 3.0},
  };
}

// The values pinned in each cycle: the outputs, the damping design's block signals, and the full
// decompositions of this cycle's Li and Jacobian halves through the model's public routines.
struct Group {
  const char* name;
  int size;
};
constexpr Group kGroups[] = {
    {"tau", 7},         {"pose_error", 6},   {"singular_values", 6}, {"sigma_t", 1},  {"sigma_r", 1},
    {"jacobian_ok", 1}, {"blend_weight", 1}, {"inertia_sqrt", 36},   {"damping", 36}, {"svd6_U", 36},
    {"svd6_s", 6},      {"svd6_V", 36},      {"svd_t_U", 9},         {"svd_t_S", 21}, {"svd_t_V", 49},
    {"svd_r_U", 9},     {"svd_r_S", 21},     {"svd_r_V", 49},
};

std::vector<std::string> value_names() {
  std::vector<std::string> names;
  for (const Group& g : kGroups) {
    for (int i = 0; i < g.size; ++i) names.push_back(g.size == 1 ? g.name : g.name + ("[" + std::to_string(i) + "]"));
  }
  return names;
}

void append(std::vector<double>& values, const double* x, int n) { values.insert(values.end(), x, x + n); }

std::vector<double> cycle_values(halvorn::halvorn& h, const LawInput& in) {
  halvornModelClass& model = *h.model;
  const B_halvorn_T& b = model.halvorn_B;
  std::vector<double> v;
  append(v, h.Y.tau.data(), 7);
  append(v, h.Y.pose_error.data(), 6);
  append(v, b.singular_values, 6);
  v.push_back(b.sigma_t);
  v.push_back(b.sigma_r);
  v.push_back(b.jacobian_ok ? 1.0 : 0.0);
  v.push_back(b.blend_weight);
  append(v, b.inertia_sqrt, 36);
  append(v, b.damping, 36);
  double u6[36], s6[6], v6[36];
  model.halvorn_svd(b.inertia_inverse, u6, s6, v6);
  append(v, u6, 36);
  append(v, s6, 6);
  append(v, v6, 36);
  for (int first_row : {0, 3}) {
    double rows[21], u3[9], s3[21], v7[49];
    law_fixture::store(in.jacobian.middleRows<3>(first_row), rows);
    model.halvorn_svd_c(rows, u3, s3, v7);
    append(v, u3, 9);
    append(v, s3, 21);
    append(v, v7, 49);
  }
  return v;
}

// FNV-1a over the bit patterns; every NaN counts as one pattern (its sign and payload depend on the
// compiler's operand order).
std::uint64_t mix(std::uint64_t hash, double x) {
  std::uint64_t bits = 0x7FF8000000000000ULL;
  if (!std::isnan(x)) std::memcpy(&bits, &x, sizeof bits);
  for (int byte = 0; byte < 8; ++byte) {
    hash ^= (bits >> (8 * byte)) & 0xFFU;
    hash *= 0x100000001B3ULL;
  }
  return hash;
}
constexpr std::uint64_t kHashStart = 0xCBF29CE484222325ULL;

// A run's digests: one per cycle over all its values, one per value over all cycles.
struct Digests {
  std::vector<std::uint64_t> cycles;
  std::vector<std::uint64_t> values;
};

Digests run_digests(const PinnedRun& pinned, std::vector<std::vector<double>>* all_values) {
  const RunCase& c = pinned.run;
  halvorn::halvorn h;
  copy_input(test_arm::run_input(c.settings, 0), h);
  h.initialize(false, 0, "");
  // The first initialize of the process completes the record: the guard saves it after that.
  law_fixture::ParameterGuard guard;
  halvornModelClass::halvorn_P.blend_profile = pinned.blend_profile;
  Digests d;
  for (int n = 0; n < c.steps; ++n) {
    LawInput in = test_arm::run_input(c.settings, n);
    if (n == c.nan_mass_step) in.mass_matrix(2, 4) = NAN;
    if (pinned.perturb != nullptr) pinned.perturb(n, in);
    copy_input(in, h);
    h.step();
    const std::vector<double> values = cycle_values(h, in);
    if (d.values.empty()) d.values.assign(values.size(), kHashStart);
    std::uint64_t cycle = kHashStart;
    for (std::size_t i = 0; i < values.size(); ++i) {
      cycle = mix(cycle, values[i]);
      d.values[i] = mix(d.values[i], values[i]);
    }
    d.cycles.push_back(cycle);
    if (all_values != nullptr) all_values->push_back(values);
  }
  return d;
}

std::string hex(std::uint64_t x) {
  char text[17];
  std::snprintf(text, sizeof text, "%016" PRIx64, x);
  return text;
}

// The fixture: per run a line "run NAME CYCLES VALUES", a line of the value digests, then the cycle
// digests, eight to a line.
bool read_fixture(std::map<std::string, Digests>& runs) {
  std::ifstream file(kFixture);
  if (!file) return false;
  std::string word;
  while (file >> word) {
    if (word == "#") {
      std::getline(file, word);
      continue;
    }
    if (word != "run") return false;
    std::string name;
    std::size_t cycles = 0;
    std::size_t values = 0;
    file >> name >> cycles >> values;
    Digests& d = runs[name];
    for (std::size_t i = 0; i < values + cycles && file >> word; ++i) {
      (i < values ? d.values : d.cycles).push_back(std::stoull(word, nullptr, 16));
    }
    if (d.values.size() != values || d.cycles.size() != cycles) return false;
  }
  return true;
}

TEST(PinnedResults, EveryValueOfEveryCycleAsTheBaseBuild) {
  std::map<std::string, Digests> expected;
  ASSERT_TRUE(read_fixture(expected)) << "cannot read the digests in " << kFixture;
  const std::vector<std::string> names = value_names();
  for (const PinnedRun& pinned : pinned_runs()) {
    SCOPED_TRACE(pinned.run.name);
    const auto found = expected.find(pinned.run.name);
    ASSERT_NE(found, expected.end()) << "no digests for this run in " << kFixture;
    std::vector<std::vector<double>> values;
    const Digests actual = run_digests(pinned, &values);
    ASSERT_EQ(actual.values.size(), names.size());
    ASSERT_EQ(actual.cycles.size(), found->second.cycles.size()) << "the run's length changed";
    ASSERT_EQ(actual.values.size(), found->second.values.size()) << "the set of pinned values changed";
    std::size_t first = 0;
    while (first < actual.cycles.size() && actual.cycles[first] == found->second.cycles[first]) ++first;
    if (first == actual.cycles.size()) {
      EXPECT_EQ(actual.values, found->second.values) << "cycle digests agree, value digests do not";
      continue;
    }
    std::ostringstream differing;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (actual.values[i] != found->second.values[i]) {
        differing << " " << names[i] << " (now " << values[first][i] << ")";
      }
    }
    ADD_FAILURE() << "cycle " << first << " is the first whose values differ from the pinned ones; the values"
                  << " that differ in some cycle of the run, with their value in that first cycle:" << differing.str();
  }
}

// Writes the fixture. Run it in a build of the code whose results are to be pinned:
//   model_reference_runs_test --gtest_also_run_disabled_tests --gtest_filter=PinnedResults.DISABLED_*
TEST(PinnedResults, DISABLED_WriteFixture) {
  std::ofstream file(kFixture);
  ASSERT_TRUE(file) << "cannot write " << kFixture;
  file << "# Digests of whole controller runs (tests/model/reference_runs_test.cpp): per run its name, its\n"
       << "# number of cycles and of values per cycle, one FNV-1a digest per value over all cycles, one per\n"
       << "# cycle over all values.\n";
  for (const PinnedRun& pinned : pinned_runs()) {
    const Digests d = run_digests(pinned, nullptr);
    file << "run " << pinned.run.name << " " << d.cycles.size() << " " << d.values.size() << "\n";
    for (std::size_t i = 0; i < d.values.size(); ++i) file << hex(d.values[i]) << (i % 8 == 7 ? "\n" : " ");
    file << "\n";
    for (std::size_t i = 0; i < d.cycles.size(); ++i) file << hex(d.cycles[i]) << (i % 8 == 7 ? "\n" : " ");
    file << "\n";
  }
  ASSERT_TRUE(file.good()) << "writing " << kFixture << " failed";
}

}  // namespace pinned

}  // namespace

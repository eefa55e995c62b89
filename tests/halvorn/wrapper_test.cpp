// The controller wrapper: alignment, data exchange with the model, recording and the log files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

#include "halvorn/halvorn_wrapper.h"
#include "test_support.h"
#include "tolvek_utils/data_file.h"

using test_support::file_exists;
using test_support::read_file;
using test_support::read_lines;
using test_support::ScratchDir;
using test_support::words_of;

namespace {

// Eigen may use aligned vector loads on fixed-size matrices whose size is a multiple of 16 bytes,
// and such loads fault at any other address, so the address itself is tested.
bool aligned16(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % 16 == 0; }

// Fills every input and parameter with a distinct value: the model input index plus one.
void fill_distinct(halvorn::halvorn& h) {
  // The values run on across the groups: 16 + 16 + 6 + 49 + 42 + 7 = 136 inputs, then 6 + 6 + 7 +
  // 7 + 1 = 27 parameters, so velocity_ff_gain ends at 163. The fill calls must keep the model's
  // input order, or the write_input test below fails.
  double next = 1.0;
  auto fill = [&next](auto& matrix) {
    // data() runs in storage order, which is column by column for Eigen's default matrices: in a
    // 4x4 matrix filled first, element (1, 0) gets 2 and element (0, 1) gets 5.
    for (Eigen::Index i = 0; i < matrix.size(); ++i) matrix.data()[i] = next++;
  };
  fill(h.U.pose_desired);
  fill(h.U.pose_measured);
  fill(h.U.wrench_ff);
  fill(h.U.mass_matrix);
  fill(h.U.jacobian);
  fill(h.U.joint_velocity);
  fill(h.stiffness);
  fill(h.damping_ratio);
  fill(h.torque_limit);
  fill(h.torque_rate_limit);
  h.velocity_ff_gain = next;
}

std::size_t count_words(const std::string& line) { return words_of(line).size(); }

// Compares text, not numbers, so "-0" does not count as zero. An empty line passes, so a caller
// that needs a complete row has to count its words as well.
bool all_zero_words(const std::string& line) {
  for (const std::string& word : words_of(line))
    if (word != "0") return false;
  return true;
}

}  // namespace

TEST(Wrapper, HeapAndStackObjectsAreAligned) {
  auto heap = std::make_unique<halvorn::halvorn>();
  EXPECT_TRUE(aligned16(heap.get()));
  // An aligned object is not enough: 7 doubles take 56 bytes and 49 take 392, neither a multiple
  // of 16, so a member placed after such a matrix needs padding to be aligned itself.
  EXPECT_TRUE(aligned16(&heap->U.pose_desired));
  EXPECT_TRUE(aligned16(&heap->U.jacobian));
  EXPECT_TRUE(aligned16(&heap->Y.pose_error));
  halvorn::halvorn* raw = new halvorn::halvorn;
  EXPECT_TRUE(aligned16(raw));
  delete raw;
  halvorn::halvorn on_stack;
  EXPECT_TRUE(aligned16(&on_stack));
  EXPECT_TRUE(aligned16(&on_stack.stiffness));
}

TEST(Wrapper, ConstructorZeroFillsTheHostRecords) {
  halvorn::halvorn h;
  // The precision 0 demands exact zeros; with Eigen's default precision a tiny nonzero value would
  // pass too.
  EXPECT_TRUE(h.U.pose_desired.isZero(0));
  EXPECT_TRUE(h.U.mass_matrix.isZero(0));
  EXPECT_TRUE(h.U.joint_velocity.isZero(0));
  EXPECT_TRUE(h.Y.tau.isZero(0));
  EXPECT_TRUE(h.stiffness.isZero(0));
  EXPECT_TRUE(h.torque_rate_limit.isZero(0));
  EXPECT_EQ(h.velocity_ff_gain, 0.0);
  EXPECT_TRUE(h.log_u.empty());
  EXPECT_TRUE(h.log_dir.empty());
  ASSERT_NE(h.model, nullptr);
}

TEST(Wrapper, WriteInputCopiesAllValuesInModelInputOrder) {
  halvorn::halvorn h;
  fill_distinct(h);
  h.write_input();
  // Reads the model's input record as one flat array. This holds only while the record is 163
  // doubles with no gaps between them.
  const double* inputs = reinterpret_cast<const double*>(&h.model->halvorn_U);
  for (int i = 0; i < 163; ++i) EXPECT_EQ(inputs[i], i + 1.0) << "model input " << i;
}

TEST(Wrapper, WriteOutputCopiesOutputsAndRecordsUntilTheBuffersAreFull) {
  ScratchDir dir;
  halvorn::halvorn h;
  h.initialize(true, 3, dir.path());
  // Five calls against buffers for three records: calls 0 to 2 are recorded, while calls 3 and 4
  // must still refresh Y but leave the buffers alone.
  for (int step = 0; step < 5; ++step) {
    h.U.joint_velocity[0] = step;
    // The model is not stepped here; its 13 outputs are written directly, 7 torques and then 6
    // pose errors. In step 2 they are 200 to 212, so tau[6] is 206 and pose_error[0] is 207.
    for (int i = 0; i < 13; ++i) reinterpret_cast<double*>(&h.model->halvorn_Y)[i] = 100.0 * step + i;
    h.write_output();
    EXPECT_EQ(h.Y.tau[6], 100.0 * step + 6);
    EXPECT_EQ(h.Y.pose_error[0], 100.0 * step + 7);
    EXPECT_EQ(h.Y.pose_error[5], 100.0 * step + 12);
  }
  EXPECT_EQ(h.log_index, 3U);
  ASSERT_EQ(h.log_u.size(), 3U);
  for (int step = 0; step < 3; ++step) {
    // The input record is taken from the wrapper's own U at the time of the call, so each row has
    // to show the velocity set for that step.
    EXPECT_EQ(h.log_u[step].joint_velocity[0], step);
    EXPECT_EQ(h.log_y[step].tau[0], 100.0 * step);
  }
}

TEST(Wrapper, StepRunsTheModelOnce) {
  halvorn::halvorn h;
  h.initialize(false, 0, "");
  h.step();
  h.step();
  // The tick counter rises by one per model step, so a step() that ran the model twice would show
  // 4 here.
  EXPECT_EQ(h.model->getRTM()->Timing.clockTick0, 2U);
}

TEST(Wrapper, InitializeWithoutLoggingSizesBuffersAndWritesNothing) {
  ScratchDir dir;
  halvorn::halvorn h;
  // The sample count still sizes the buffers with logging off; only the recording and the files
  // depend on the flag.
  h.initialize(false, 4, dir.path());
  EXPECT_EQ(h.log_u.size(), 4U);
  EXPECT_EQ(h.log_y.size(), 4U);
  EXPECT_EQ(h.log_l.size(), 4U);
  // A stale file must survive: with logging off nothing is deleted either.
  tolvek_utils::write_endl_to_file(dir.file("log_halvorn_u.txt"));
  for (int i = 0; i < 3; ++i) h.step();
  EXPECT_EQ(h.log_index, 0U);
  h.terminate();
  // The lone newline is what write_endl_to_file put there, so any write or deletion by the wrapper
  // would show.
  EXPECT_EQ(read_file(dir.file("log_halvorn_u.txt")), "\n");
  EXPECT_FALSE(file_exists(dir.file("log_halvorn_y.txt")));
  EXPECT_FALSE(file_exists(dir.file("log_halvorn_p.txt")));
}

TEST(Wrapper, EmptyDirectoryMeansTheWorkingDirectory) {
  halvorn::halvorn h;
  h.initialize(false, 0, "");
  EXPECT_EQ(h.log_dir, std::filesystem::current_path().string());
  // The second initialize replaces the directory that the first one resolved. Nothing is created
  // or looked up, as logging is off and the path need not exist.
  h.initialize(false, 0, "/some/dir/");
  EXPECT_EQ(h.log_dir, "/some/dir/") << "taken verbatim";
}

TEST(LogFiles, LineLayoutOfARunShorterThanItsBuffers) {
  ScratchDir dir;
  halvorn::halvorn h;
  h.U.pose_desired.setIdentity();
  h.U.pose_measured.setIdentity();
  h.U.pose_measured(0, 3) = 0.25;
  h.stiffness << 400, 400, 400, 25, 25, 25;
  h.damping_ratio.setConstant(0.7);
  h.torque_limit.setConstant(87);
  h.torque_rate_limit.setConstant(1000);
  h.velocity_ff_gain = 0.5;
  // Three samples but only two steps: the files get one line for each buffer slot, so the third
  // line stays at the zeros the buffers start with.
  h.initialize(true, 3, dir.path());
  h.step();
  h.step();
  h.terminate();

  const auto u = read_lines(dir.file("log_halvorn_u.txt"));
  const auto y = read_lines(dir.file("log_halvorn_y.txt"));
  const auto p = read_lines(dir.file("log_halvorn_p.txt"));
  ASSERT_EQ(u.size(), 3U);
  ASSERT_EQ(y.size(), 3U);
  ASSERT_EQ(p.size(), 1U);
  for (const auto& line : u) {
    // 136 is the number of input values: 16 + 16 + 6 + 49 + 42 + 7. Each number is followed by a
    // space, the last one too, so a line ends in a space before its newline.
    EXPECT_EQ(count_words(line), 136U);
    EXPECT_EQ(line.back(), ' ');
  }
  for (const auto& line : y) EXPECT_EQ(count_words(line), 13U);
  // rfind with position 0 tests for a prefix. Poses are written column by column, so
  // pose_measured(0, 3) is at 3 * 4 + 0 = 12 within its matrix, and 0.25 is word 16 + 12 = 28 of
  // the line, counted from 0.
  EXPECT_EQ(u[0].rfind("1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 1 0 0 0 0 1 0 0 0 0 1 0 0.25 0 0 1 ", 0), 0U) << u[0];
  EXPECT_TRUE(all_zero_words(u[2]));
  EXPECT_TRUE(all_zero_words(y[2]));
  EXPECT_EQ(p[0],
            "400 400 400 25 25 25 0.7 0.7 0.7 0.7 0.7 0.7 87 87 87 87 87 87 87 "
            "1000 1000 1000 1000 1000 1000 1000 0.5 ");
  EXPECT_FALSE(file_exists(dir.file("log_halvorn_l.txt")));
  EXPECT_EQ(read_file(dir.file("log_halvorn_u.txt")).back(), '\n');
}

TEST(LogFiles, ZeroSamplesLeaveOnlyTheParameterFile) {
  ScratchDir dir;
  // Older files are put in place first, so that the test can tell a file that was removed from one
  // that was never written.
  for (const char* name : {"log_halvorn_u.txt", "log_halvorn_y.txt", "log_halvorn_l.txt", "log_halvorn_p.txt"})
    tolvek_utils::write_endl_to_file(dir.file(name));
  halvorn::halvorn h;
  h.initialize(true, 0, dir.path());
  h.step();
  h.terminate();
  EXPECT_FALSE(file_exists(dir.file("log_halvorn_u.txt")));
  EXPECT_FALSE(file_exists(dir.file("log_halvorn_y.txt")));
  EXPECT_FALSE(file_exists(dir.file("log_halvorn_l.txt")));
  // The parameter file held an empty line beforehand; a single line now means it was replaced, not
  // appended to. Its 27 words are 6 + 6 + 7 + 7 + 1.
  ASSERT_EQ(read_lines(dir.file("log_halvorn_p.txt")).size(), 1U);
  EXPECT_EQ(count_words(read_lines(dir.file("log_halvorn_p.txt"))[0]), 27U);
}

TEST(LogFiles, ZeroSamplesInTheWorkingDirectory) {
  ScratchDir dir;
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  tolvek_utils::write_endl_to_file("log_halvorn_u.txt");
  halvorn::halvorn h;
  h.initialize(true, 0, "");
  h.terminate();
  // The process-wide working directory goes back before the checks and before the scratch
  // directory is destroyed; later tests would otherwise start in a directory that is gone.
  std::filesystem::current_path(previous);
  EXPECT_FALSE(file_exists(dir.file("log_halvorn_u.txt")));
  EXPECT_TRUE(file_exists(dir.file("log_halvorn_p.txt")));
}

TEST(LogFiles, TrailingSlashGivesTheSameFiles) {
  ScratchDir plain;
  ScratchDir slashed;
  // initialize takes the directory verbatim, so the second run builds its paths with an extra
  // slash, which the file system treats as one.
  for (const std::string& dir : {plain.path(), slashed.path() + "/"}) {
    halvorn::halvorn h;
    h.stiffness.setConstant(3.0);
    h.U.pose_desired.setIdentity();
    h.initialize(true, 2, dir);
    h.step();
    h.terminate();
  }
  for (const char* name : {"log_halvorn_u.txt", "log_halvorn_y.txt", "log_halvorn_p.txt"}) {
    // Without this check, two files that are both empty would compare equal and the test would
    // prove nothing.
    EXPECT_FALSE(read_file(plain.file(name)).empty());
    EXPECT_EQ(read_file(plain.file(name)), read_file(slashed.file(name))) << name;
  }
}

TEST(LogFiles, WriteLogTwiceWritesTheSameFilesAgain) {
  ScratchDir dir;
  halvorn::halvorn h;
  h.U.pose_desired.setIdentity();
  h.initialize(true, 2, dir.path());
  h.step();
  // write_log is called directly, without terminate, and has to leave the buffers intact for the
  // second call. Appending instead of replacing would double the lines of each file.
  h.write_log();
  const std::string first = read_file(dir.file("log_halvorn_u.txt"));
  h.write_log();
  EXPECT_EQ(read_file(dir.file("log_halvorn_u.txt")), first);
  EXPECT_EQ(read_lines(dir.file("log_halvorn_p.txt")).size(), 1U);
}

// Lost logs are named: one line on standard output for each file that cannot be written, and
// terminate returns normally.
TEST(LogFiles, AFileThatCannotBeWrittenIsNamed) {
  ScratchDir dir;
  const std::string missing = dir.file("does-not-exist");
  halvorn::halvorn h;
  // The missing directory does not make initialize fail; the trouble is reported only when the
  // files are written, which is why the capture starts just before terminate.
  h.initialize(true, 2, missing);
  h.step();
  testing::internal::CaptureStdout();
  h.terminate();
  const std::string said = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(file_exists(missing));
  for (const char* name : {"/log_halvorn_u.txt", "/log_halvorn_y.txt", "/log_halvorn_p.txt"}) {
    EXPECT_NE(said.find("halvorn: cannot write the log file " + missing + name), std::string::npos) << said;
  }
  // Exactly three newlines: one for each of the u, y and p files, and no further output.
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 3) << said;
}

// The files are byte for byte what one call of the data-file writer per group gives, for numbers of
// every notation the format has.
TEST(LogFiles, ByteIdenticalToTheDataFileWriter) {
  ScratchDir dir;
  ScratchDir expected;
  halvorn::halvorn h;
  const double special[] = {0.1 + 0.2,
                            -0.0,
                            1e-7,
                            1.0 / 3.0,
                            1e15,
                            1e14,
                            -2.5e-300,
                            1.7976931348623157e308,
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::quiet_NaN(),
                            -std::numeric_limits<double>::quiet_NaN()};
  // 40 slots but 30 filled records, so the last ten rows are zeros and are compared as well. The
  // records are put straight into the buffers without stepping, so log_index plays no part:
  // write_log writes the whole buffer.
  h.initialize(true, 40, dir.path());
  for (int step = 0; step < 30; ++step) {
    double next = step * 0.37 - 4.0;
    auto fill = [&](auto& matrix) {
      for (Eigen::Index i = 0; i < matrix.size(); ++i) {
        // The pick runs through 24 slots, the first 12 special values and the rest generated ones.
        // Step 1 starts at 7, the largest double; step 2 starts at 14, a generated value. Shifting
        // by 7 per step moves the special values to other columns.
        const std::size_t pick = static_cast<std::size_t>(step * 7 + i) % 24;
        // Each generated value is the one before times -1.618, so signs alternate and magnitudes
        // grow. The start, step * 0.37 - 4.0, is not zero for any whole step, so the series never
        // sticks at zero.
        matrix.data()[i] = pick < 12 ? special[pick] : (next *= -1.618);
      }
    };
    fill(h.U.pose_desired);
    fill(h.U.pose_measured);
    fill(h.U.wrench_ff);
    fill(h.U.mass_matrix);
    fill(h.U.jacobian);
    fill(h.U.joint_velocity);
    fill(h.Y.tau);
    fill(h.Y.pose_error);
    h.log_u[step] = h.U;
    h.log_y[step] = h.Y;
  }
  h.stiffness << 1e-5, 2, 3, 4, 5, 6;
  h.velocity_ff_gain = -std::numeric_limits<double>::quiet_NaN();
  h.write_log();

  using tolvek_utils::convert_to_array;
  using tolvek_utils::write_data_to_file;
  auto as_array6 = [](const Eigen::Matrix<double, 6, 1>& v) {
    std::array<double, 6> a{};
    for (int i = 0; i < 6; ++i) a[i] = v[i];
    return a;
  };
  auto as_array7 = [](const Eigen::Matrix<double, 7, 1>& v) {
    std::array<double, 7> a{};
    for (int i = 0; i < 7; ++i) a[i] = v[i];
    return a;
  };
  // The result always has 49 elements, so it suits only the 7x7 mass matrix. The 42 values of the
  // Jacobian would come out with seven extra zeros, which is why they get an array of their own
  // below.
  auto as_array = [](const auto& m) {
    std::array<double, 49> a{};
    for (Eigen::Index i = 0; i < m.size(); ++i) a[i] = m.data()[i];
    return a;
  };
  const std::string u_file = expected.file("log_halvorn_u.txt");
  const std::string y_file = expected.file("log_halvorn_y.txt");
  const std::string p_file = expected.file("log_halvorn_p.txt");
  // The calls append to one file, and the last argument is true only for the final group of a
  // record, where the line ends. The order of the groups must match the order in which write_log
  // writes them.
  for (const halvorn::U_halvorn& u : h.log_u) {
    write_data_to_file(convert_to_array(Eigen::Matrix4d(u.pose_desired)), u_file, false);
    write_data_to_file(convert_to_array(Eigen::Matrix4d(u.pose_measured)), u_file, false);
    write_data_to_file(as_array6(u.wrench_ff), u_file, false);
    write_data_to_file(as_array(u.mass_matrix), u_file, false);
    std::array<double, 42> jacobian{};
    for (int i = 0; i < 42; ++i) jacobian[i] = u.jacobian.data()[i];
    write_data_to_file(jacobian, u_file, false);
    write_data_to_file(as_array7(u.joint_velocity), u_file, true);
  }
  for (const halvorn::Y_halvorn& y : h.log_y) {
    write_data_to_file(as_array7(y.tau), y_file, false);
    write_data_to_file(as_array6(y.pose_error), y_file, true);
  }
  write_data_to_file(as_array6(h.stiffness), p_file, false);
  write_data_to_file(as_array6(h.damping_ratio), p_file, false);
  write_data_to_file(as_array7(h.torque_limit), p_file, false);
  write_data_to_file(as_array7(h.torque_rate_limit), p_file, false);
  write_data_to_file(std::array<double, 1>{h.velocity_ff_gain}, p_file, true);

  for (const char* name : {"log_halvorn_u.txt", "log_halvorn_y.txt", "log_halvorn_p.txt"}) {
    const std::string written = read_file(dir.file(name));
    ASSERT_FALSE(written.empty()) << name;
    // The contents are compared inside EXPECT_TRUE so that a mismatch prints the file's name and
    // not two whole files.
    EXPECT_TRUE(written == read_file(expected.file(name))) << name << " differs from the writer's text";
  }
  // Equality alone would not show that the unusual notations occurred at all; these two searches
  // confirm that a negative NaN and an exponent reached the file.
  EXPECT_NE(read_file(dir.file("log_halvorn_u.txt")).find(" -nan "), std::string::npos);
  EXPECT_NE(read_file(dir.file("log_halvorn_u.txt")).find(" 1e-07 "), std::string::npos);
}

// A failed initialize leaves nothing half-done: no recording, no buffers of an earlier run, and the
// wrapper can still be stepped and terminated safely.
TEST(Wrapper, FailedInitializeLeavesASafeWrapper) {
  struct Case {
    const char* what;
    unsigned long long n_samples;
  };
  // The two counts fail at different points. ~0ULL exceeds the vector's max_size, so it throws
  // before allocating. 2^50 input records of at least 136 * 8 = 1088 bytes need about 2^60 bytes,
  // which is below that limit, so the allocation itself has to fail.
  const Case cases[] = {
      {"beyond the largest vector (length_error)", ~0ULL},
      {"more memory than there is (bad_alloc)", 1ULL << 50},
  };
  for (const Case& c : cases) {
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer ends the program on an allocation beyond any machine instead of throwing.
    if (c.n_samples != ~0ULL) continue;
#endif
    ScratchDir dir;
    halvorn::halvorn h;
    // A good run with one recorded step comes first, so there are buffers, a log_index of 1 and an
    // enabled flag that the failing call has to clear.
    h.initialize(true, 8, dir.path());
    h.step();
    bool threw = false;
    try {
      h.initialize(true, c.n_samples, dir.path());
    } catch (const std::length_error&) {
      threw = true;
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    EXPECT_TRUE(threw) << c.what << ": the allocation error reaches the host";
    EXPECT_FALSE(h.logging) << c.what;
    EXPECT_TRUE(h.log_u.empty() && h.log_y.empty() && h.log_l.empty()) << c.what;
    // The buffers are empty now, so a step that still recorded would write outside them; log_index
    // staying at 0 shows that none did.
    for (int i = 0; i < 5; ++i) h.step();
    EXPECT_EQ(h.log_index, 0U) << c.what;
    h.terminate();
    EXPECT_FALSE(file_exists(dir.file("log_halvorn_p.txt"))) << c.what << ": no logs after a failed initialize";
  }
}

// A working directory that has gone away: initialize does not throw, says so, and no log is
// written anywhere (in particular not into the root directory).
TEST(Wrapper, RemovedWorkingDirectoryMeansNoLogs) {
  const auto previous = std::filesystem::current_path();
  // The file may already exist in the root directory for other reasons, so its absence is checked
  // at the end only if it was absent at the start.
  const bool root_had_log = file_exists("/log_halvorn_p.txt");
  std::string gone;
  {
    // The scope ends while the process is still inside the directory, so the destructor removes
    // the current working directory.
    ScratchDir dir;
    gone = dir.path();
    std::filesystem::current_path(gone);
  }
  ASSERT_FALSE(file_exists(gone));
  halvorn::halvorn h;
  testing::internal::CaptureStdout();
  EXPECT_NO_THROW(h.initialize(true, 2, ""));
  h.step();
  h.terminate();
  // Logging is off by now. write_log is called directly because a host can do so regardless of the
  // flag, and with no directory set it must write nothing.
  h.write_log();
  const std::string said = testing::internal::GetCapturedStdout();
  // Restored before the checks, so that a failing one cannot leave the process in the removed
  // directory.
  std::filesystem::current_path(previous);
  EXPECT_FALSE(h.logging);
  EXPECT_NE(said.find("halvorn: the working directory cannot be read"), std::string::npos) << said;
  EXPECT_NE(said.find("halvorn: no log directory is set"), std::string::npos) << said;
  if (!root_had_log) {
    EXPECT_FALSE(file_exists("/log_halvorn_p.txt"));
  }
}

// A repeated initialize must not let an earlier run's records appear as lines of this run.
TEST(LogFiles, RepeatedInitializeLeavesNoStaleRecords) {
  ScratchDir dir;
  halvorn::halvorn h;
  h.initialize(true, 4, dir.path());
  // The first run fills all four slots with nonzero inputs, so a slot that the second run fails to
  // clear would show up as fives.
  h.U.wrench_ff.setConstant(5.0);
  for (int i = 0; i < 4; ++i) h.step();
  h.terminate();

  h.U.wrench_ff.setConstant(2.0);
  h.initialize(true, 4, dir.path());
  h.step();
  h.terminate();
  const auto u = read_lines(dir.file("log_halvorn_u.txt"));
  ASSERT_EQ(u.size(), 4U);
  // Word 32 is the first wrench component, after two poses of 16 values each. The 2 in the first
  // line also shows that recording restarted at slot 0.
  EXPECT_EQ(words_of(u[0])[32], "2");
  for (int line = 1; line < 4; ++line) EXPECT_TRUE(all_zero_words(u[line])) << "line " << line;
  const auto y = read_lines(dir.file("log_halvorn_y.txt"));
  for (int line = 1; line < 4; ++line) EXPECT_TRUE(all_zero_words(y[line])) << "line " << line;
}

// The watch accessors report the model's own relay states, blend weight and switch points after
// every step, through relays that switch off near a singularity and on again, with the blend ramp
// that follows.
TEST(Wrapper, WatchAccessorsFollowTheModelThroughRelaySwitches) {
  const halvorn::RelayThresholds thresholds = halvorn::halvorn::relay_thresholds();
  const P_halvorn_T& p = halvornModelClass::halvorn_P;
  EXPECT_EQ(thresholds.translational_on, p.relay_t_on);
  EXPECT_EQ(thresholds.translational_off, p.relay_t_off);
  EXPECT_EQ(thresholds.rotational_on, p.relay_r_on);
  EXPECT_EQ(thresholds.rotational_off, p.relay_r_off);
  // Each relay needs a gap between its switch points. A scale inside the gap would keep the
  // relay's earlier state, so the phase scales below must lie outside it for the checks after each
  // phase to hold.
  ASSERT_LT(thresholds.translational_off, thresholds.translational_on);
  ASSERT_LT(thresholds.rotational_off, thresholds.rotational_on);

  halvorn::halvorn h;
  h.stiffness << 400, 400, 400, 25, 25, 25;
  h.damping_ratio.setConstant(0.7);
  h.torque_limit.setConstant(100);
  h.torque_rate_limit.setConstant(1000);
  h.U.pose_desired.setIdentity();
  h.U.pose_measured.setIdentity();
  h.U.mass_matrix.setIdentity();
  h.initialize(false, 0, "");

  // Scales of the translational and rotational Jacobian rows (J = [I 0] scaled): each scale is the
  // smallest singular value of its half, so the relay's expected state follows from the thresholds.
  struct Phase {
    const char* name;
    double translational;
    double rotational;
    int steps;
  };
  // One step is 1 ms of model time, so the short phases last 0.3 s and the last one 3 s, to give
  // the blend weight time to climb back to exactly 1.
  const Phase phases[] = {{"well conditioned", 1.0, 1.0, 300},
                          {"translational singularity", 0.01, 1.0, 300},
                          {"both singular", 0.01, 0.01, 300},
                          {"well conditioned again", 1.0, 1.0, 3000}};
  bool saw_partial_blend = false;
  bool saw_full_blend_after_return = false;
  for (const Phase& phase : phases) {
    // The seventh column stays zero and the two halves share no column, so each scale affects only
    // its own relay.
    h.U.jacobian.setZero();
    h.U.jacobian.topLeftCorner<3, 3>() = phase.translational * Eigen::Matrix3d::Identity();
    h.U.jacobian.block<3, 3>(3, 3) = phase.rotational * Eigen::Matrix3d::Identity();
    for (int i = 0; i < phase.steps; ++i) {
      h.step();
      // Compared after each of the 3900 steps, not only at the end of a phase, so that an accessor
      // lagging one step behind a switch is caught; ASSERT stops at the first mismatch.
      ASSERT_EQ(h.relay_translational_on(), h.model->halvorn_DW.relay_mode_t) << phase.name << ", step " << i;
      ASSERT_EQ(h.relay_rotational_on(), h.model->halvorn_DW.relay_mode_r) << phase.name << ", step " << i;
      ASSERT_EQ(h.damping_blend_weight(), h.model->halvorn_B.blend_weight) << phase.name << ", step " << i;
      if (h.damping_blend_weight() > 0.0 && h.damping_blend_weight() < 1.0) saw_partial_blend = true;
    }
    EXPECT_EQ(h.relay_translational_on(), phase.translational >= thresholds.translational_on) << phase.name;
    EXPECT_EQ(h.relay_rotational_on(), phase.rotational >= thresholds.rotational_on) << phase.name;
    // Picks out the last phase by address, which works only because the loop variable is a
    // reference; a copy would never match and the flag would stay false.
    if (&phase == &phases[3]) saw_full_blend_after_return = h.damping_blend_weight() == 1.0;
  }
  EXPECT_TRUE(saw_partial_blend) << "the blend weight never ramped: the run did not test the ramp";
  EXPECT_TRUE(saw_full_blend_after_return) << "the damping was not blended fully back in";
}

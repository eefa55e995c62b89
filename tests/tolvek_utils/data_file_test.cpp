// Append-only data files: the text of one call, the number format, and the flattening of matrices.
#include "tolvek_utils/data_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "model/rt_nonfinite.h"
#include "test_support.h"

using test_support::read_file;
using test_support::ScratchDir;

// Each value is written alone to a fresh file and the file is compared twice: with a literal,
// which fixes the exact characters, and with what snprintf gives for "%.15g ". The literal catches
// a change that moves the writer and printf together.
TEST(DataFile, NumberFormatMatchesPrintfG15) {
  // Must come before the table below, which copies rtNaN by value when it is built.
  rt_InitInfAndNaN(8);
  struct Case {
    double value;
    const char* text;
  };
  // With 15 significant digits 0.1 + 0.2 (0.30000000000000004) rounds to 0.3. The exponent form
  // starts at exponent 15 or below -4, so 1e14 and 0.0001 stay plain while 1e15 and 0.00001 do
  // not. The last two rows differ only in the sign bit, which fabs clears.
  const Case cases[] = {
      {1.0, "1"},
      {0.1, "0.1"},
      {-0.0, "-0"},
      {1e-7, "1e-07"},
      {1.0 / 3.0, "0.333333333333333"},
      {1152921504606846976.0, "1.15292150460685e+18"},
      {0.1 + 0.2, "0.3"},
      {1e15, "1e+15"},
      {1e14, "100000000000000"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-2.5, "-2.5"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::fabs(rtNaN), "nan"},
      {rtNaN, "-nan"},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    const std::string file = dir.file("number.txt");
    // The writer appends and each case reuses the name, so without this the second case would read
    // "1 0.1 ".
    std::remove(file.c_str());
    tolvek_utils::write_data_to_file(std::array<double, 1>{c.value}, file, false);
    char expected[64];
    std::snprintf(expected, sizeof expected, "%.15g ", c.value);
    EXPECT_EQ(read_file(file), std::string(c.text) + " ");
    EXPECT_EQ(read_file(file), expected) << "printf agrees";
  }
}

// The last argument decides whether a call ends the line. Every number carries its own trailing
// space, so a line end follows a space, and calls without one join up on the same line.
TEST(DataFile, CallsAppendGroupsIntoOneLine) {
  ScratchDir dir;
  const std::string file = dir.file("line.txt");
  tolvek_utils::write_data_to_file(std::array<double, 1>{4.0}, file, true);
  EXPECT_EQ(read_file(file), "4 \n");
  tolvek_utils::write_data_to_file(std::array<double, 2>{1.0, 2.0}, file, false);
  tolvek_utils::write_data_to_file(std::array<double, 3>{3.0, 4.5, -1.0}, file, false);
  tolvek_utils::write_data_to_file(std::array<double, 1>{7.0}, file, true);
  EXPECT_EQ(read_file(file), "4 \n1 2 3 4.5 -1 7 \n") << "appended, never truncated";
  // The file already ends in a line end here, so one more gives an empty line.
  tolvek_utils::write_endl_to_file(file);
  EXPECT_EQ(read_file(file), "4 \n1 2 3 4.5 -1 7 \n\n");
}

TEST(DataFile, NewlineOnAMissingFileCreatesIt) {
  ScratchDir dir;
  tolvek_utils::write_endl_to_file(dir.file("new.txt"));
  EXPECT_EQ(read_file(dir.file("new.txt")), "\n");
}

// Two directory levels are missing. Both writers must return normally and create neither level, so
// checking the topmost one is enough.
TEST(DataFile, MissingDirectoryIsSilent) {
  ScratchDir dir;
  const std::string file = dir.file("missing/sub/file.txt");
  tolvek_utils::write_data_to_file(std::array<double, 6>{}, file, true);
  tolvek_utils::write_endl_to_file(file);
  EXPECT_FALSE(test_support::file_exists(dir.file("missing")));
}

TEST(DataFile, IntegerElementsUseTheSameFormat) {
  ScratchDir dir;
  tolvek_utils::write_data_to_file(std::array<int, 3>{1, -2, 30}, dir.file("ints.txt"), true);
  EXPECT_EQ(read_file(dir.file("ints.txt")), "1 -2 30 \n");
}

// Each element 10 * i + j spells its own row and column: 21 is row 2, column 1, and has to land at
// index 2 + 4 * 1 = 6.
TEST(DataFile, ConvertToArrayFlattensColumnMajor) {
  Eigen::Matrix4d m;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) m(i, j) = 10 * i + j;
  const std::array<double, 16> flat = tolvek_utils::convert_to_array(m);
  const std::array<double, 16> expected = {0, 10, 20, 30, 1, 11, 21, 31, 2, 12, 22, 32, 3, 13, 23, 33};
  EXPECT_EQ(flat, expected);

  Eigen::Matrix<double, 6, 7> jacobian;
  // Filled through data(), in storage order, so element (2, 3) holds 2 + 6 * 3 = 20. The matrix is
  // not square, so a stride of 7 in place of 6 would show.
  for (int i = 0; i < 42; ++i) jacobian.data()[i] = i;
  const auto flat_jacobian = tolvek_utils::convert_to_array(jacobian);
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 7; ++j) EXPECT_EQ(flat_jacobian[i + 6 * j], jacobian(i, j));
}

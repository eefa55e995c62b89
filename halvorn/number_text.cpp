// %.15g text of a double: exact integer arithmetic for the magnitudes a control run logs, and
// std::to_chars (general, precision 15, the same text) for everything else.
#include "halvorn/number_text.h"

#include <charconv>
#include <cstdint>
#include <cstring>

namespace halvorn {
namespace detail {

namespace {

__extension__ typedef unsigned __int128 Uint128;  // GCC's and clang's 128-bit integer

constexpr std::uint64_t kPowersOfTen[20] = {1ULL,
                                            10ULL,
                                            100ULL,
                                            1000ULL,
                                            10000ULL,
                                            100000ULL,
                                            1000000ULL,
                                            10000000ULL,
                                            100000000ULL,
                                            1000000000ULL,
                                            10000000000ULL,
                                            100000000000ULL,
                                            1000000000000ULL,
                                            10000000000000ULL,
                                            100000000000000ULL,
                                            1000000000000000ULL,
                                            10000000000000000ULL,
                                            100000000000000000ULL,
                                            1000000000000000000ULL,
                                            10000000000000000000ULL};
constexpr std::uint64_t kSmallest15Digits = 100000000000000ULL;  // 10^14
constexpr std::uint64_t kBeyond15Digits = 1000000000000000ULL;   // 10^15

void append_by_to_chars(std::string& out, double value) {
  char text[32];
  const std::to_chars_result result = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 15);
  out.append(text, result.ptr);
}

// The fifteen significant digits of mantissa * 2^-shift, rounded to nearest with ties to even, and
// the decimal exponent of the rounded value: digits * 10^(exponent - 14). False when the
// magnitude is outside the range that 128-bit integers cover here.
bool fifteen_digits(std::uint64_t mantissa, int shift, int& exponent, std::uint64_t& digits) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    const int scale = 14 - exponent;
    if (scale < 0 || scale > 19 || shift < 1 || shift > 120) return false;
    const Uint128 product = static_cast<Uint128>(mantissa) * kPowersOfTen[scale];
    Uint128 quotient = product >> shift;
    const Uint128 remainder = product - (quotient << shift);
    const Uint128 half = static_cast<Uint128>(1) << (shift - 1);
    if (remainder > half || (remainder == half && (quotient & 1) != 0)) ++quotient;
    if (quotient >= kBeyond15Digits) {
      ++exponent;
    } else if (quotient < kSmallest15Digits) {
      --exponent;
    } else {
      digits = static_cast<std::uint64_t>(quotient);
      return true;
    }
  }
  return false;
}

// %g's layout of fifteen digits with decimal exponent `exponent`, trailing zeros removed, built in
// a local buffer and appended at once.
void append_layout(std::string& out, bool negative, std::uint64_t digits, int exponent) {
  char text[15];
  for (int i = 14; i >= 0; --i) {
    text[i] = static_cast<char>('0' + digits % 10);
    digits /= 10;
  }
  int count = 15;
  while (count > 1 && text[count - 1] == '0') --count;

  char line[40];
  char* end = line;
  if (negative) *end++ = '-';
  if (exponent < -4 || exponent >= 15) {
    *end++ = text[0];
    if (count > 1) {
      *end++ = '.';
      std::memcpy(end, text + 1, static_cast<std::size_t>(count - 1));
      end += count - 1;
    }
    *end++ = 'e';
    *end++ = exponent < 0 ? '-' : '+';
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude >= 100) *end++ = static_cast<char>('0' + magnitude / 100);
    *end++ = static_cast<char>('0' + magnitude / 10 % 10);
    *end++ = static_cast<char>('0' + magnitude % 10);
  } else if (exponent >= 0) {
    const int whole = exponent + 1;
    for (int i = 0; i < whole; ++i) *end++ = i < count ? text[i] : '0';
    if (count > whole) {
      *end++ = '.';
      std::memcpy(end, text + whole, static_cast<std::size_t>(count - whole));
      end += count - whole;
    }
  } else {
    *end++ = '0';
    *end++ = '.';
    for (int i = 0; i < -exponent - 1; ++i) *end++ = '0';
    std::memcpy(end, text, static_cast<std::size_t>(count));
    end += count;
  }
  out.append(line, end);
}

}  // namespace

void append_number_text(std::string& out, double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const bool negative = (bits >> 63) != 0;
  const int biased_exponent = static_cast<int>((bits >> 52) & 0x7FF);
  const std::uint64_t fraction = bits & ((1ULL << 52) - 1);
  if (biased_exponent == 0 && fraction == 0) {
    out += negative ? "-0" : "0";
    return;
  }
  // Subnormal numbers, infinities and NaN take the general route.
  if (biased_exponent == 0 || biased_exponent == 0x7FF) {
    append_by_to_chars(out, value);
    return;
  }
  const std::uint64_t mantissa = fraction | (1ULL << 52);
  const int shift = 1075 - biased_exponent;  // value = mantissa * 2^-shift
  // floor(log10(2^(biased - 1023))), which is the decimal exponent or one below it.
  int exponent = ((biased_exponent - 1023) * 78913) >> 18;
  std::uint64_t digits = 0;
  if (!fifteen_digits(mantissa, shift, exponent, digits)) {
    append_by_to_chars(out, value);
    return;
  }
  append_layout(out, negative, digits, exponent);
}

}  // namespace detail
}  // namespace halvorn

// The text of one number in the controller's log files: what printf's %.15g writes in the C
// locale, made quickly enough for the millions of numbers of a long run.
#ifndef HALVORN_NUMBER_TEXT_H
#define HALVORN_NUMBER_TEXT_H

#include <string>

namespace halvorn {
namespace detail {

// Appends value as %.15g writes it in the C locale, whatever the process's locale: at most
// fifteen significant digits, correctly rounded (ties to even), trailing zeros removed, exponent
// notation below 1e-4 and from 1e15 on, inf, -inf, nan and -nan.
void append_number_text(std::string& out, double value);

}  // namespace detail
}  // namespace halvorn

#endif

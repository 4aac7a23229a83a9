// repr(float) of a finite double, without the interpreter: the shortest
// decimal digits that read back as the same double (round to nearest, ties to
// even), in positional form for decimal exponents -5 < e < 16 and in exponent
// form otherwise, as Python's float.__repr__ writes them ("0.1", "1e+16",
// "5e-324", "-0.0", "100.0").
//
// The digits come from the Schubfach algorithm (R. Giulietti, "The Schubfach
// way to render doubles", 2020): three products of the double's bounds with
// a 126-bit approximation of a power of ten, and a choice among at most four
// candidates. No loop over digits, no big numbers, no allocation; safe to
// call without the GIL.
#pragma once

#include <cstddef>

namespace pyx {

// The most a repr_double writes: "-2.2250738585072014e-308".
constexpr std::size_t kReprDoubleMax = 24;

// Writes repr(v) of a finite `v` at `out` (room for kReprDoubleMax bytes) and
// returns its end.
char* repr_double(char* out, double v) noexcept;

}  // namespace pyx

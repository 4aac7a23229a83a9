// Copies and comparisons of a few bytes without a call into the C library.
// The encoders copy short runs (a key's opening, a timestamp's digits, a
// number's digits) and compare keys once per value; memcpy and memcmp with a
// length known only at run time are a call and a dispatch on the length,
// which cost more than the work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace pyx {

// Copies `n` bytes (at most 32) from `src` to `out` and returns `out + n`:
// two fixed-size moves that overlap in the middle. `out` and `src` must not
// overlap.
inline char* put_short(char* out, const void* src, std::size_t n) noexcept {
    const char* s = static_cast<const char*>(src);
    if (n >= 16) {
        std::memcpy(out, s, 16);
        std::memcpy(out + n - 16, s + n - 16, 16);
    } else if (n >= 8) {
        std::memcpy(out, s, 8);
        std::memcpy(out + n - 8, s + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(out, s, 4);
        std::memcpy(out + n - 4, s + n - 4, 4);
    } else if (n > 0) {
        out[0] = s[0];
        out[n / 2] = s[n / 2];
        out[n - 1] = s[n - 1];
    }
    return out + n;
}

// The same for any `n`: runs longer than 32 bytes are left to memcpy.
inline char* put_run(char* out, const void* src, std::size_t n) noexcept {
    if (n > 32) {
        std::memcpy(out, src, n);
        return out + n;
    }
    return put_short(out, src, n);
}

// Whether the first and the last sizeof(Word) bytes of `x` and `y` (`n` of
// each, sizeof(Word) <= n <= 2 * sizeof(Word)) are the same.
template <class Word>
inline bool same_ends(const char* x, const char* y, std::size_t n) noexcept {
    Word x0, x1, y0, y1;
    std::memcpy(&x0, x, sizeof x0);
    std::memcpy(&x1, x + n - sizeof x1, sizeof x1);
    std::memcpy(&y0, y, sizeof y0);
    std::memcpy(&y1, y + n - sizeof y1, sizeof y1);
    return ((x0 ^ y0) | (x1 ^ y1)) == 0;
}

// Whether the `n` bytes at `a` and `b` are the same: up to 16 bytes by two
// fixed-size loads from each that overlap in the middle; longer runs memcmp.
inline bool same_bytes(const void* a, const void* b, std::size_t n) noexcept {
    const char* x = static_cast<const char*>(a);
    const char* y = static_cast<const char*>(b);
    if (n > 16) return std::memcmp(x, y, n) == 0;
    if (n >= 8) return same_ends<std::uint64_t>(x, y, n);
    if (n >= 4) return same_ends<std::uint32_t>(x, y, n);
    for (std::size_t i = 0; i < n; ++i)
        if (x[i] != y[i]) return false;
    return true;
}

}  // namespace pyx

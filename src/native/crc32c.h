// CRC32C (Castagnoli, reflected polynomial 0x82F63B78), with the SSE4.2
// instruction where the processor has it (chosen once, at load) and a table
// otherwise. No Python object is touched: callable without the GIL.
//
//   crc32c::of(p, n)                  the CRC of n bytes
//   crc32c::of_word_then(w, p, n)     the CRC of the 4 bytes of w (machine
//                                     order) followed by n bytes, n a multiple
//                                     of eight: one pass of eight-byte steps
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#  include <nmmintrin.h>
#endif

namespace crc32c {
namespace detail {

inline uint32_t load32(const uint8_t* p) { uint32_t v; std::memcpy(&v, p, 4); return v; }
inline uint64_t load64(const uint8_t* p) { uint64_t v; std::memcpy(&v, p, 8); return v; }

constexpr std::array<uint32_t, 256> make_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
        table[i] = c;
    }
    return table;
}
inline constexpr std::array<uint32_t, 256> kTable = make_table();

// The `update` functions carry the register without the initial and final inversion.
template <class Byte>
constexpr uint32_t update_table(uint32_t crc, const Byte* p, std::size_t n) {
    for (; n != 0; --n, ++p) crc = kTable[(crc ^ static_cast<uint8_t>(*p)) & 0xFF] ^ (crc >> 8);
    return crc;
}
static_assert(~update_table(~0u, "123456789", 9) == 0xE3069283u, "CRC32C check value");

inline uint32_t update_soft(uint32_t crc, const uint8_t* p, std::size_t n) { return update_table(crc, p, n); }

inline uint32_t word_then_soft(uint32_t word, const uint8_t* p, std::size_t n) {
    uint8_t bytes[4];
    std::memcpy(bytes, &word, 4);
    return ~update_soft(update_soft(~0u, bytes, 4), p, n);
}

#if defined(__x86_64__)
__attribute__((target("sse4.2,crc32"))) inline uint32_t update_sse42(uint32_t crc, const uint8_t* p, std::size_t n) {
    uint64_t c = crc;
    for (; n >= 8; n -= 8, p += 8) c = _mm_crc32_u64(c, load64(p));
    uint32_t c32 = static_cast<uint32_t>(c);
    if (n >= 4) {
        c32 = _mm_crc32_u32(c32, load32(p));
        n -= 4;
        p += 4;
    }
    for (; n != 0; --n, ++p) c32 = _mm_crc32_u8(c32, *p);
    return c32;
}

__attribute__((target("sse4.2,crc32"))) inline uint32_t word_then_sse42(uint32_t word, const uint8_t* p, std::size_t n) {
    uint64_t c = _mm_crc32_u32(~0u, word);
    for (const uint8_t* end = p + n; p < end; p += 8) c = _mm_crc32_u64(c, load64(p));
    return ~static_cast<uint32_t>(c);
}
#endif

inline bool has_sse42() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.2");
#else
    return false;
#endif
}

using Update = uint32_t (*)(uint32_t, const uint8_t*, std::size_t);
using WordThen = uint32_t (*)(uint32_t, const uint8_t*, std::size_t);

#if defined(__x86_64__)
inline const bool kSse42 = has_sse42();
inline const Update update = kSse42 ? update_sse42 : update_soft;
inline const WordThen word_then = kSse42 ? word_then_sse42 : word_then_soft;
#else
inline const Update update = update_soft;
inline const WordThen word_then = word_then_soft;
#endif

}  // namespace detail

inline uint32_t of(const uint8_t* p, std::size_t n) { return ~detail::update(~0u, p, n); }

inline uint32_t of_word_then(uint32_t word, const uint8_t* p, std::size_t n) { return detail::word_then(word, p, n); }

}  // namespace crc32c

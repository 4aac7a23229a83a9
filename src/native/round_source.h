// A round of log-batch bodies that one module makes and another sends, in one
// stretch without the GIL: the journal reads and encodes the round there, then
// the transport hands the bodies to libcurl, and the GIL is waited for once a
// round instead of twice.
//
// The maker's Python object has the attribute `_source`, a capsule named
// kCapsuleName whose pointer is the Api and whose context is the round. The
// functions take no GIL and touch no Python object; the round stays alive as
// long as its object, which the caller holds. Plain C types only: each module
// carries its own C++ runtime.
#pragma once

#include <cstddef>

namespace round_source {

constexpr const char* kCapsuleName = "zolt_experiment_tracking.round_source";

struct Body {
    const char* data;
    size_t size;
};

struct Api {
    // Makes the round's bodies (once); false when that failed: the maker's
    // object raises the error once the GIL is back.
    bool (*make)(void* round) noexcept;
    size_t (*count)(const void* round) noexcept;
    Body (*body)(const void* round, size_t i) noexcept;
};

}  // namespace round_source

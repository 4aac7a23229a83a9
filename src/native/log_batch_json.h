// The JSON body of an MLflow log-batch request, byte for byte what the
// package's Python encoder writes (json.dumps with ensure_ascii=False and no
// spaces): doubles as Python's repr writes them, non-finite ones as the
// strings MLflow's client sends ("NaN", "Infinity", "-Infinity"). No Python
// object is touched: safe without the GIL.
#pragma once

#include "bytes.h"
#include "float_repr.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace pyx {

inline uint64_t load_word(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Whether any of the eight bytes of `w` is a control character, a quote or a
// backslash (a byte above 0x7f is none of them).
constexpr bool any_to_escape(uint64_t w) {
    constexpr uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
    const auto has_zero = [](uint64_t x) { return ((x - ones) & ~x & highs) != 0; };
    return ((w - 0x20 * ones) & ~w & highs) != 0 || has_zero(w ^ ('"' * ones)) || has_zero(w ^ ('\\' * ones));
}

// Extra bytes JSON spends on escapes: control characters, quotes, backslashes.
inline uint64_t escapes(const uint8_t* p, size_t n) {
    // Keys seldom have any: eight bytes at a time to tell, the tail padded
    // with spaces.
    size_t at = 0;
    bool any = false;
    for (; at + 8 <= n && !any; at += 8) any = any_to_escape(load_word(p + at));
    if (!any && at < n) {
        uint8_t tail[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
        for (size_t j = 0; at + j < n; ++j) tail[j] = p[at + j];
        any = any_to_escape(load_word(tail));
    }
    if (!any) return 0;
    uint64_t extra = 0;
    for (size_t i = 0; i < n; ++i) extra += (p[i] < 0x20 || p[i] == '"' || p[i] == '\\') ? 5 : 0;
    return extra;
}

// The writers put their JSON at `p` and return its end; the caller has made room.
inline char* put(char* p, const void* s, size_t n) {
    if (n) std::memcpy(p, s, n);  // an empty buffer's data may be null
    return p + n;
}
template <size_t N>
char* put(char* p, const char (&s)[N]) {
    return put(p, s, N - 1);
}

// Room a JSON string of `n` bytes takes at most: quotes, and six bytes
// (\u00XX) for each byte that must be escaped.
constexpr size_t string_room(size_t n) { return 6 * n + 2; }
// Room of a double (repr's longest, or "-Infinity" in quotes) and of an int64.
constexpr size_t kDoubleRoom = kReprDoubleMax;
constexpr size_t kIntRoom = 24;

inline char* json_string(char* out, const uint8_t* p, size_t n) {
    static const char hex[] = "0123456789abcdef";
    *out++ = '"';
    size_t run = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t c = p[i];
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out = put(out, p + run, i - run);
        run = i + 1;
        switch (c) {
        case '"': out = put(out, "\\\""); break;
        case '\\': out = put(out, "\\\\"); break;
        case '\n': out = put(out, "\\n"); break;
        case '\r': out = put(out, "\\r"); break;
        case '\t': out = put(out, "\\t"); break;
        case '\b': out = put(out, "\\b"); break;
        case '\f': out = put(out, "\\f"); break;
        default: {
            const char u[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
            out = put(out, u, sizeof u);
        }
        }
    }
    out = put(out, p + run, n - run);
    *out++ = '"';
    return out;
}

// A metric's value as MLflow's client writes it: repr(float), and NaN and
// the infinities as JSON strings.
inline char* json_double(char* out, double v) {
    if (v != v) return put(out, "\"NaN\"");
    if (v == std::numeric_limits<double>::infinity()) return put(out, "\"Infinity\"");
    if (v == -std::numeric_limits<double>::infinity()) return put(out, "\"-Infinity\"");
    return repr_double(out, v);
}

inline char* json_int(char* out, int64_t v) { return std::to_chars(out, out + kIntRoom, v).ptr; }

// A growing byte buffer written through raw pointers: room(n) before writing at
// most n bytes, done(end) after.
class Buffer {
public:
    char* room(size_t n) {
        if (cap_ - len_ < n) grow(n);
        return data_.get() + len_;
    }
    void done(char* end) noexcept { len_ = static_cast<size_t>(end - data_.get()); }
    void append(const Buffer& other) {
        if (other.len_) done(put(room(other.len_), other.data_.get(), other.len_));
    }
    const char* data() const noexcept { return data_.get(); }
    size_t size() const noexcept { return len_; }
    bool empty() const noexcept { return len_ == 0; }

private:
    void grow(size_t n) {
        const size_t cap = std::max({cap_ * 2, len_ + n, size_t{4096}});
        std::unique_ptr<char[]> fresh(new char[cap]);
        if (len_) std::memcpy(fresh.get(), data_.get(), len_);
        data_ = std::move(fresh);
        cap_ = cap;
    }

    std::unique_ptr<char[]> data_;
    size_t len_ = 0, cap_ = 0;
};

// The body of one log-batch request, written value by value: begin, then the
// metrics, params and tags in any order, then finish.
class LogBatchJson {
public:
    Buffer out, params, tags;
    std::ptrdiff_t metrics = 0;

    void begin(const char* run_id, size_t run_id_len) {
        // Room for a full request of metric points (a thousand of some 70 to
        // 110 bytes each) from the start: growing copies all written so far.
        char* p = out.room(160 * 1024 + string_room(run_id_len));
        p = put(p, "{\"run_id\":");
        p = json_string(p, reinterpret_cast<const uint8_t*>(run_id), run_id_len);
        out.done(put(p, ",\"metrics\":["));
    }
    void metric(const uint8_t* key, uint32_t key_len, double value, int64_t timestamp, int64_t step) {
        const std::string& opening = opening_of(key, key_len);
        char* p = out.room(opening.size() + kDoubleRoom + 2 * kIntRoom + 32);
        if (metrics++) *p++ = ',';
        p = put_run(p, opening.data(), opening.size());
        p = json_double(p, value);
        if (timestamp != last_timestamp_ || timestamp_len_ == 0) {
            last_timestamp_ = timestamp;
            char* end = put(timestamp_text_, ",\"timestamp\":");
            timestamp_len_ = static_cast<size_t>(json_int(end, timestamp) - timestamp_text_);
        }
        p = put_run(p, timestamp_text_, timestamp_len_);
        p = put(p, ",\"step\":");
        p = json_int(p, step);
        *p++ = '}';
        out.done(p);
    }
    void param(const uint8_t* key, uint32_t key_len, const uint8_t* value, uint32_t value_len) {
        text(params, key, key_len, value, value_len);
    }
    void tag(const uint8_t* key, uint32_t key_len, const uint8_t* value, uint32_t value_len) {
        text(tags, key, key_len, value, value_len);
    }
    void text(Buffer& list, const uint8_t* key, uint32_t key_len, const uint8_t* value, uint32_t value_len) {
        char* p = list.room(32 + string_room(key_len) + string_room(value_len));
        if (!list.empty()) *p++ = ',';
        p = put(p, "{\"key\":");
        p = json_string(p, key, key_len);
        p = put(p, ",\"value\":");
        p = json_string(p, value, value_len);
        *p++ = '}';
        list.done(p);
    }
    // The body made, leaving the sink empty for the next batch (its caches stay).
    Buffer take() {
        Buffer body = std::move(out);
        out = Buffer();
        params = Buffer();
        tags = Buffer();
        metrics = 0;
        return body;
    }
    void finish() {
        out.done(put(out.room(16), "],\"params\":["));
        out.append(params);
        out.done(put(out.room(16), "],\"tags\":["));
        out.append(tags);
        out.done(put(out.room(4), "]}"));
    }

private:
    // `{"key":"...","value":` of a metric key, made once for each of the batch's
    // keys (a batch has few; past kOpenings, the oldest is made again).
    static constexpr size_t kOpenings = 32;
    const std::string& opening_of(const uint8_t* key, uint32_t key_len) {
        const auto same = [&](const Opening& o) {
            return o.key.size() == key_len && same_bytes(o.key.data(), key, key_len);
        };
        if (last_opening_ < openings_.size() && same(openings_[last_opening_])) return openings_[last_opening_].text;
        for (size_t i = 0; i < openings_.size(); ++i)
            if (same(openings_[i])) return openings_[last_opening_ = i].text;
        if (openings_.size() < kOpenings) {
            last_opening_ = openings_.size();
            openings_.emplace_back();
        } else {
            last_opening_ = replaced_++ % kOpenings;
        }
        Opening& o = openings_[last_opening_];
        o.key.assign(reinterpret_cast<const char*>(key), key_len);
        o.text.resize(string_room(key_len) + 32);
        char* p = o.text.data();
        p = put(p, "{\"key\":");
        p = json_string(p, key, key_len);
        p = put(p, ",\"value\":");
        o.text.resize(static_cast<size_t>(p - o.text.data()));
        return o.text;
    }

    struct Opening {
        std::string key, text;
    };
    std::vector<Opening> openings_;
    size_t last_opening_ = 0, replaced_ = 0;
    // ',"timestamp":' and the last timestamp's digits: the points of a batch
    // mostly share one.
    int64_t last_timestamp_ = 0;
    char timestamp_text_[16 + kIntRoom];
    size_t timestamp_len_ = 0;
};

}  // namespace pyx

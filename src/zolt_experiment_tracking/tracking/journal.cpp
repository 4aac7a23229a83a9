// zolt_experiment_tracking.tracking.journal: a run's logged values, kept on
// disk from the moment they are logged, so that none is lost when the process
// dies.
//
// The training loop appends metrics, params and tags; the run's sender thread
// reads them back in batches for log-batch requests and acknowledges what the
// server took; after a crash, another process opens the folder and sends what
// is left.
//
// The folder holds:
//   seg-00000000.zj, seg-00000001.zj, ...  segments of a fixed size. Records
//       are stored straight into a shared mapping of the segment being
//       written, so a value is in the kernel's page cache when its append call
//       returns; only that segment is mapped.
//   acked  "1 <position> <count> <sent> <refused>\n": where reading resumes,
//       the number of values before it, and the sender's totals; replaced by
//       rename. Segments wholly before the acked one are deleted.
//
// A segment begins with a 64-byte header: "ZOLTJRNL", u32 format version,
// u32 segment size, u64 segment index, zeros, and the CRC32C of the first 60
// bytes in the last 4. Records follow, 8-byte aligned, little endian:
//   u32 total   bytes of the record, padding included (a multiple of 8)
//   u32 crc     CRC32C of `total`'s 4 bytes followed by bytes [8, total)
//   u8  kind    1 metric, 2 param, 3 tag, 4 next segment
//   u8  flags   0
//   u16 key_len
//   u32 value_len
//   metric:      f64 value, i64 step, i64 timestamp (ms), then the key
//   param, tag:  the key, then the value (UTF-8 both)
//   zeros up to the next multiple of 8
// The body is written first and the total/crc word last, so a record cut off
// by the process's death has no valid header. A record with total 0, one that
// runs past the segment or one whose CRC does not match ends the valid data.
// When a record does not fit in the rest of a segment, a 16-byte next-segment
// record sends readers on to the next one (fewer than 16 bytes left say so by
// themselves).
//
// A position is segment_index * 2**32 + byte offset in the segment.
#include "bytes.h"
#include "crc32c.h"
#include "log_batch_json.h"
#include "pyx.h"
#include "round_source.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Version differences live here and nowhere else.
#if PY_VERSION_HEX < 0x03090000
// No module-bound heap types before 3.9.
PyObject* type_from_spec(PyObject*, PyType_Spec* spec) { return PyType_FromSpec(spec); }
// Before 3.9 an instance's traverse must not visit its heap type: subclasses'
// traverse visited it already.
constexpr bool kTraverseVisitsType = false;
#else
PyObject* type_from_spec(PyObject* module, PyType_Spec* spec) {
    return PyType_FromModuleAndSpec(module, spec, nullptr);
}
constexpr bool kTraverseVisitsType = true;
#endif

using pyx::handle;
using pyx::object;

static_assert(std::endian::native == std::endian::little, "records are written in the machine's byte order");

constexpr uint32_t kFormatVersion = 1;
constexpr uint32_t kHeaderSize = 64;
constexpr uint32_t kRecordHeaderSize = 16;
constexpr uint32_t kMetricFixedSize = kRecordHeaderSize + 24;  // value, step, timestamp
constexpr uint32_t kMinSegmentSize = 64 * 1024;
constexpr uint32_t kMaxSegmentSize = 0xFFFFF000u;  // the largest multiple of 4096 in a u32
constexpr uint64_t kDefaultSegmentSize = 8 * 1024 * 1024;
// How far ahead of the writer a round makes the segment's pages present: what a
// loop logging 200,000 values a second writes in some 100 ms, two looks of the
// sender.
constexpr size_t kPrefaultAhead = 1024 * 1024;
constexpr uint64_t kDefaultMaxBytes = 1024ull * 1024 * 1024;
constexpr uint32_t kMaxKeyBytes = 0xFFFF;
// What a reader reads ahead at once: small enough to stay in the caches while
// it is parsed and to come from the heap (a larger buffer is mapped afresh,
// page faults and all, by each encode), and still few reads for a batch.
constexpr uint32_t kReadChunk = 32 * 1024;
constexpr char kMagic[8] = {'Z', 'O', 'L', 'T', 'J', 'R', 'N', 'L'};
constexpr const char* kAckedName = "acked";
constexpr const char* kAckedTmpName = "acked.tmp";

enum Kind : uint8_t { kMetric = 1, kParam = 2, kTag = 3, kNext = 4 };

inline uint16_t load16(const uint8_t* p) { uint16_t v; std::memcpy(&v, p, 2); return v; }
inline uint32_t load32(const uint8_t* p) { uint32_t v; std::memcpy(&v, p, 4); return v; }
inline uint64_t load64(const uint8_t* p) { uint64_t v; std::memcpy(&v, p, 8); return v; }
inline void store16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline void store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void store64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
constexpr uint64_t align8(uint64_t n) { return (n + 7) & ~uint64_t{7}; }
constexpr uint64_t position(uint32_t segment, uint32_t offset) { return (uint64_t{segment} << 32) | offset; }
constexpr uint32_t segment_of(uint64_t pos) { return static_cast<uint32_t>(pos >> 32); }
constexpr uint32_t offset_of(uint64_t pos) { return static_cast<uint32_t>(pos); }

// The CRC of a record whose `total` word may not be written yet: `total`,
// then the record from its kind on (a multiple of eight bytes).
inline uint32_t record_crc(uint32_t total, const uint8_t* record) {
    return crc32c::of_word_then(total, record + 8, total - 8);
}

// ---------------------------------------------------------------------------
// Fork: a journal opened before a fork belongs to the parent. The child
// handler counts forks, so checking costs one load, not a getpid.

std::atomic<uint64_t> g_fork_generation{0};

void count_fork_in_child() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

inline uint64_t fork_generation() { return g_fork_generation.load(std::memory_order_relaxed); }

// ---------------------------------------------------------------------------
// Resources

class Fd {
public:
    Fd() noexcept = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    ~Fd() { reset(); }
    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    void reset() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Closes now and reports close's error (0 or an errno).
    int close() noexcept {
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc == 0 ? 0 : errno;
    }

private:
    int fd_ = -1;
};

#ifdef MADV_POPULATE_WRITE
constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
constexpr int kPopulateWrite = 23;  // Linux 5.14's value; older headers lack it
#endif

class Mapping {
public:
    Mapping() noexcept = default;
    Mapping(uint8_t* data, size_t size) noexcept : data_(data), size_(size) {}
    Mapping(Mapping&& o) noexcept : data_(o.data_), size_(o.size_) { o.data_ = nullptr; }
    Mapping& operator=(Mapping&& o) noexcept {
        std::swap(data_, o.data_);
        std::swap(size_, o.size_);
        return *this;
    }
    ~Mapping() { reset(); }
    uint8_t* data() const noexcept { return data_; }
    explicit operator bool() const noexcept { return data_ != nullptr; }

    // Makes the pages from `offset` on, `bytes` of them, present and writable
    // ahead of the writer, so that its stores into them take no page fault each
    // (on a VM some microseconds a page, in the training loop's thread). Called
    // by the sender without the GIL; the contents are not touched. A kernel
    // without MADV_POPULATE_WRITE (before 5.14) is asked once; any other refusal
    // leaves the pages to fault in as they would without it.
    void prefault(size_t offset, size_t bytes) const noexcept {
        static std::atomic<bool> unsupported{false};
        constexpr size_t kPage = 4096;
        offset -= offset % kPage;
        if (data_ == nullptr || offset >= size_ || unsupported.load(std::memory_order_relaxed)) return;
        const size_t length = std::min(bytes, size_ - offset);
        if (::madvise(data_ + offset, length, kPopulateWrite) != 0 && (errno == EINVAL || errno == ENOSYS))
            unsupported.store(true, std::memory_order_relaxed);
    }

    void reset() noexcept {
        if (data_ != nullptr) ::munmap(data_, size_);
        data_ = nullptr;
    }

private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

// A file of the journal's folder, removed again unless `keep` is called.
class Scratch {
public:
    Scratch(int dir, const char* name) noexcept : dir_(dir), name_(name) {}
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() {
        if (name_ != nullptr) ::unlinkat(dir_, name_, 0);
    }
    void keep() noexcept { name_ = nullptr; }

private:
    int dir_;
    const char* name_;
};

struct SegmentName {
    char text[32];
    explicit SegmentName(uint32_t index, const char* suffix = "") {
        std::snprintf(text, sizeof text, "seg-%08u.zj%s", index, suffix);
    }
};

// The path of a file in the folder, for messages: "<folder>/<name>".
object file_path(handle folder, const char* name) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(folder.get());
    const bool slash = n > 0 && PyUnicode_READ_CHAR(folder.get(), n - 1) == '/';
    return pyx::check(PyUnicode_FromFormat("%U%s%s", folder.get(), slash ? "" : "/", name));
}

[[noreturn]] void raise_os(int err, handle filename) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.get());
    pyx::raise();
}

bool disk_full(int err) { return err == ENOSPC || err == EDQUOT; }

// Releases the GIL for its lifetime; whatever leaves its scope, the GIL is
// back before the exception reaches Python code.
using pyx::NoGil;

// What went wrong in code that runs without the GIL, thrown instead of a Python
// error and turned into one once the GIL is back (`raise_deferred`).
struct Deferred {
    enum Kind { os_error, bad_segment, bad_version, no_record } kind;
    int err = 0;            // os_error
    uint32_t index = 0;     // the segment, for os_error, bad_segment and bad_version
    uint32_t version = 0;   // bad_version
    uint64_t pos = 0;       // no_record
};

// Writes all of data at the file's position, or at offset `at` when it is
// not negative.
bool write_all(int fd, const char* data, size_t n, off_t at = -1) {
    while (n != 0) {
        const ssize_t w = at < 0 ? ::write(fd, data, n) : ::pwrite(fd, data, n, at);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += w;
        if (at >= 0) at += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Segments

void fill_header(uint8_t* h, uint32_t segment_size, uint32_t index) {
    std::memset(h, 0, kHeaderSize);
    std::memcpy(h, kMagic, sizeof kMagic);
    store32(h + 8, kFormatVersion);
    store32(h + 12, segment_size);
    store64(h + 16, index);
    store32(h + 60, crc32c::of(h, 60));
}

bool valid_segment_size(uint64_t size) {
    return size % 4096 == 0 && size >= kMinSegmentSize && size <= kMaxSegmentSize;
}

// What is wrong with the header of segment `index`, if anything; sets `size`
// to the segment size it gives.
std::optional<Deferred> header_problem(const uint8_t* h, size_t got, uint32_t index, uint32_t expected_size,
                                       uint32_t& size) noexcept {
    if (got < kHeaderSize || std::memcmp(h, kMagic, sizeof kMagic) != 0 || load32(h + 60) != crc32c::of(h, 60))
        return Deferred{Deferred::bad_segment, 0, index};
    if (load32(h + 8) != kFormatVersion) return Deferred{Deferred::bad_version, 0, index, load32(h + 8)};
    size = load32(h + 12);
    if (!valid_segment_size(size) || load64(h + 16) != index || (expected_size != 0 && size != expected_size))
        return Deferred{Deferred::bad_segment, 0, index};
    return std::nullopt;
}

[[noreturn]] void raise_header_problem(const Deferred& d, handle filename) {
    if (d.kind == Deferred::bad_version)
        pyx::raise(PyExc_ValueError, "%R has unknown format version %u", filename.get(), d.version);
    pyx::raise(PyExc_ValueError, "%R is not a journal segment (bad header)", filename.get());
}


// One segment file read with pread, through a buffer, or through the writer's
// own mapping of it (no copy, no call into the kernel). Without the GIL
// (`nogil`), its errors are thrown as `Deferred`.
class SegmentFile {
public:
    explicit SegmentFile(bool nogil = false) noexcept : nogil_(nogil) {}

    // Opens segment `index` of the folder and checks its header; false when
    // the file does not exist. `expected_size` 0 takes the size the header gives.
    bool open(int dir, handle folder, uint32_t index, uint32_t expected_size) {
        reset();
        const SegmentName name(index);
        Fd fd(::openat(dir, name.text, O_RDONLY | O_CLOEXEC));
        if (!fd) {
            if (errno == ENOENT) return false;
            fail(errno, folder, index);
        }
        struct stat st;
        if (::fstat(fd.get(), &st) != 0) fail(errno, folder, index);
        uint8_t h[kHeaderSize];
        const ssize_t got = ::pread(fd.get(), h, sizeof h, 0);
        if (got < 0) fail(errno, folder, index);
        if (const auto problem = header_problem(h, static_cast<size_t>(got), index, expected_size, segment_size_)) {
            if (nogil_) throw *problem;
            raise_header_problem(*problem, file_path(folder, name.text));
        }
        fd_ = std::move(fd);
        folder_ = folder;
        index_ = index;
        size_ = static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(st.st_size), segment_size_));
        return true;
    }
    // Reads segment `index` through `mapped`, the writer's mapping of it (its
    // header written by this process).
    void open_mapped(std::shared_ptr<const Mapping> mapped, uint32_t index, uint32_t segment_size) {
        reset();
        mapped_ = std::move(mapped);
        index_ = index;
        segment_size_ = size_ = segment_size;
    }
    void reset() noexcept {
        fd_.reset();
        mapped_.reset();
        index_ = UINT32_MAX;
        start_ = len_ = 0;
    }
    uint32_t index() const noexcept { return index_; }
    uint32_t segment_size() const noexcept { return segment_size_; }

    // Bytes [off, off + n) of the file, or nullptr when the file ends before.
    // Reads ahead up to `ahead_to` when it is further.
    const uint8_t* view(uint32_t off, uint32_t n, uint32_t ahead_to) {
        if (mapped_) return uint64_t{off} + n <= size_ ? mapped_->data() + off : nullptr;
        if (off >= start_ && uint64_t{off} + n <= uint64_t{start_} + len_) return buf_.get() + (off - start_);
        if (uint64_t{off} + n > size_) return nullptr;
        uint32_t want = n;
        if (ahead_to > off) want = std::max(want, std::min(ahead_to - off, kReadChunk));
        want = std::min(want, size_ - off);
        if (capacity_ < want) {
            buf_.reset();  // no copy of the old bytes
            buf_.reset(new uint8_t[want]);
            capacity_ = want;
        }
        size_t got = 0;
        while (got < want) {
            const ssize_t r = ::pread(fd_.get(), buf_.get() + got, want - got, static_cast<off_t>(off + got));
            if (r < 0) {
                if (errno == EINTR) continue;
                start_ = len_ = 0;
                fail(errno, folder_, index_);
            }
            if (r == 0) break;
            got += static_cast<size_t>(r);
        }
        start_ = off;
        len_ = static_cast<uint32_t>(got);
        return got >= n ? buf_.get() : nullptr;
    }

private:
    [[noreturn]] void fail(int err, handle folder, uint32_t index) const {
        if (nogil_) throw Deferred{Deferred::os_error, err, index};
        raise_os(err, file_path(folder, SegmentName(index).text));
    }

    bool nogil_;
    Fd fd_;
    std::shared_ptr<const Mapping> mapped_;
    handle folder_;
    uint32_t index_ = UINT32_MAX;
    uint32_t segment_size_ = 0;
    uint32_t size_ = 0;  // of the file, at most the segment size
    std::unique_ptr<uint8_t[]> buf_;
    uint32_t capacity_ = 0;
    uint32_t start_ = 0, len_ = 0;
};

enum class Step { value, next, end };

struct Record {
    uint8_t kind;
    uint32_t total;
    uint16_t key_len;
    uint32_t value_len;
    const uint8_t* p;  // the whole record, valid until the file's next view
};

// The record at `off`: a value, a move to the next segment, or the end of the
// valid data.
Step record_at(SegmentFile& file, uint32_t off, uint32_t ahead_to, Record& rec) {
    const uint32_t segment_size = file.segment_size();
    if (segment_size - off < kRecordHeaderSize) return Step::next;
    const uint8_t* p = file.view(off, kRecordHeaderSize, ahead_to);
    if (p == nullptr) return Step::end;
    const uint32_t total = load32(p);
    if (total < kRecordHeaderSize || total % 8 != 0 || total > segment_size - off) return Step::end;
    p = file.view(off, total, ahead_to);
    if (p == nullptr || load32(p + 4) != record_crc(total, p) || p[9] != 0) return Step::end;
    rec = {p[8], total, load16(p + 10), load32(p + 12), p};
    switch (rec.kind) {
    case kNext:
        return total == kRecordHeaderSize ? Step::next : Step::end;
    case kMetric:
        return rec.value_len == 0 && total == align8(kMetricFixedSize + rec.key_len) ? Step::value : Step::end;
    case kParam:
    case kTag:
        return total == align8(uint64_t{kRecordHeaderSize} + rec.key_len + rec.value_len) ? Step::value : Step::end;
    default:
        return Step::end;
    }
}

// ---------------------------------------------------------------------------
// Strings

struct Utf8 {
    const char* data;
    size_t size;
};

// The UTF-8 bytes of an exact str; a ValueError for one that has none.
Utf8 utf8(handle s, const char* what) {
    if (PyUnicode_IS_COMPACT_ASCII(s.get()))
        return {static_cast<const char*>(PyUnicode_DATA(s.get())), static_cast<size_t>(PyUnicode_GET_LENGTH(s.get()))};
    Py_ssize_t n = 0;
    const char* data = PyUnicode_AsUTF8AndSize(s.get(), &n);
    if (data == nullptr) {
        pyx::Caught caught;
        if (!caught.matches(PyExc_UnicodeEncodeError)) caught.reraise();
        caught.raise_in_handler(pyx::call(PyExc_ValueError, {pyx::check(PyUnicode_FromFormat(
                                                                "%s is not valid Unicode (it has a lone surrogate)", what))}));
    }
    return {data, static_cast<size_t>(n)};
}

object decode(const uint8_t* p, size_t n) {
    return pyx::check(PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(p), static_cast<Py_ssize_t>(n), nullptr));
}

int64_t now_ms() {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// ---------------------------------------------------------------------------
// The journal

// Where a scan's values go: Python lists, for the sender's rare paths...
struct ListSink {
    object metrics = pyx::list(), params = pyx::list(), tags = pyx::list();
    std::unordered_map<std::string, object> metric_keys;  // one str per key in a batch

    void metric(const uint8_t* key, uint32_t key_len, double value, int64_t timestamp, int64_t step) {
        std::string k(reinterpret_cast<const char*>(key), key_len);
        auto it = metric_keys.find(k);
        if (it == metric_keys.end()) it = metric_keys.emplace(std::move(k), decode(key, key_len)).first;
        pyx::append(metrics, pyx::check(Py_BuildValue("(OdLL)", it->second.get(), value,
                                                      static_cast<long long>(timestamp), static_cast<long long>(step))));
    }
    void text(uint8_t kind, const uint8_t* key, uint32_t key_len, const uint8_t* value, uint32_t value_len) {
        object item = pyx::tuple({decode(key, key_len), decode(value, value_len)});
        pyx::append(kind == kParam ? params : tags, item);
    }
};

// ...or the JSON body of a log-batch request (native/log_batch_json.h).
using pyx::Buffer;
using pyx::escapes;

struct JsonSink : pyx::LogBatchJson {
    void begin(const Utf8& run_id) { LogBatchJson::begin(run_id.data, run_id.size); }
    void text(uint8_t kind, const uint8_t* key, uint32_t key_len, const uint8_t* value, uint32_t value_len) {
        if (kind == kParam) param(key, key_len, value, value_len);
        else tag(key, key_len, value, value_len);
    }
};

struct Limits {
    Py_ssize_t values, metrics, params, tags, bytes;
    bool any_negative() const noexcept { return values < 0 || metrics < 0 || params < 0 || tags < 0 || bytes < 0; }
};
// The defaults of read, encode and encode_round: one log-batch request's worth.
constexpr Limits kBatchLimits{1000, 1000, 100, 100, 950000};

struct Core {
    object path;      // str
    object fallback;          // callable, or empty
    object metrics_fallback;  // callable, or empty
    object known;             // set, or empty

    Fd dir;
    Fd ack_fd;  // the ack file, from this process's first ack on
    // The segment being written; shared with scans that read it without the
    // GIL, so that a roll meanwhile does not unmap it under them.
    std::shared_ptr<const Mapping> map;
    uint32_t segment_size = 0;
    uint32_t current = 0;      // index of the segment being written
    uint32_t write_off = 0;    // where its next record goes
    uint32_t first = 0;        // the acked segment, the first one on disk
    uint64_t max_bytes = 0;
    uint64_t records = 0;
    uint64_t dropped = 0;
    uint64_t acked_pos = position(0, kHeaderSize);
    uint64_t acked_count = 0, acked_sent = 0, acked_refused = 0;
    uint64_t generation = 0;  // the fork generation that opened it

    bool closed() const noexcept { return !dir; }
    bool inherited() const noexcept { return generation != fork_generation(); }
    uint64_t end() const noexcept { return position(current, write_off); }
    uint64_t disk_bytes() const noexcept { return closed() ? 0 : uint64_t{current - first + 1} * segment_size; }
    object file(const char* name) const { return file_path(path, name); }

    void close() noexcept {
        ack_fd.reset();
        map.reset();
        dir.reset();
    }

    void check_open() const {
        if (closed()) pyx::raise(PyExc_ValueError, "journal is closed");
    }
    void check_writable() const {
        check_open();
        if (inherited()) pyx::raise(PyExc_ValueError, "journal belongs to another process");
    }

    bool exists(const char* name) const {
        struct stat st;
        if (::fstatat(dir.get(), name, &st, 0) == 0) return true;
        if (errno != ENOENT) raise_os(errno, file(name));
        return false;
    }

    // Opens the folder, then makes a new journal or opens the one there.
    void open(bool create, uint64_t requested_size, uint64_t bound) {
        object encoded = pyx::check(PyUnicode_EncodeFSDefault(path.get()));
        const char* c_path = PyBytes_AS_STRING(encoded.get());
        if (std::strlen(c_path) != static_cast<size_t>(PyBytes_GET_SIZE(encoded.get())))
            pyx::raise(PyExc_ValueError, "embedded null byte");
        dir = Fd(::open(c_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir) raise_os(errno, path);
        max_bytes = bound;
        generation = fork_generation();
        if (create) {
            if (!valid_segment_size(requested_size))
                pyx::raise(PyExc_ValueError,
                           "segment_size must be a multiple of 4096 from 65536 to 4294963200, not %llu",
                           static_cast<unsigned long long>(requested_size));
            segment_size = static_cast<uint32_t>(requested_size);
            if (exists(kAckedName) || exists(SegmentName(0).text)) raise_os(EEXIST, path);
            map = std::make_shared<const Mapping>(new_segment(0, false));
            current = first = 0;
            write_off = kHeaderSize;
        } else {
            open_existing();
        }
    }

    // Makes segment `index`: full size, zero-filled, header written, mapped.
    // Made under a temporary name and renamed, so a segment file always has its
    // header. Gives an empty mapping when the disk is full and `may_be_full`.
    Mapping new_segment(uint32_t index, bool may_be_full) {
        const SegmentName name(index), tmp(index, ".tmp");
        Fd fd(::openat(dir.get(), tmp.text, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!fd) {
            if (may_be_full && disk_full(errno)) return {};
            raise_os(errno, file(tmp.text));
        }
        Scratch scratch(dir.get(), tmp.text);
        if (::ftruncate(fd.get(), segment_size) != 0) {
            if (may_be_full && disk_full(errno)) return {};
            raise_os(errno, file(tmp.text));
        }
        // Reserve the blocks now: a store into a hole of a full disk would be a SIGBUS.
        if (::fallocate(fd.get(), 0, 0, segment_size) != 0) {
            const int err = errno;
            if (disk_full(err)) {
                if (may_be_full) return {};
                raise_os(err, file(tmp.text));
            }
            if (err != EOPNOTSUPP && err != ENOSYS && err != EINVAL) raise_os(err, file(tmp.text));
        }
        Mapping m = map_file(fd.get(), tmp.text);
        fill_header(m.data(), segment_size, index);
        if (::renameat(dir.get(), tmp.text, dir.get(), name.text) != 0) raise_os(errno, file(name.text));
        scratch.keep();
        return m;
    }

    Mapping map_file(int fd, const char* name) const {
        void* p = ::mmap(nullptr, segment_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) raise_os(errno, file(name));
        return Mapping(static_cast<uint8_t*>(p), segment_size);
    }

    void read_acked() {
        Fd fd(::openat(dir.get(), kAckedName, O_RDONLY | O_CLOEXEC));
        if (!fd) {
            if (errno == ENOENT) return;  // nothing acknowledged yet
            raise_os(errno, file(kAckedName));
        }
        char text[256];
        size_t n = 0;
        while (n < sizeof text - 1) {
            const ssize_t r = ::read(fd.get(), text + n, sizeof text - 1 - n);
            if (r < 0) {
                if (errno == EINTR) continue;
                raise_os(errno, file(kAckedName));
            }
            if (r == 0) break;
            n += static_cast<size_t>(r);
        }
        text[n] = '\0';
        const char* s = text;
        auto number = [&s](uint64_t& out, char sep) {
            if (*s < '0' || *s > '9') return false;
            out = 0;
            for (; *s >= '0' && *s <= '9'; ++s) {
                if (out > (UINT64_MAX - 9) / 10) return false;
                out = out * 10 + static_cast<uint64_t>(*s - '0');
            }
            return *s++ == sep;
        };
        uint64_t version = 0;
        if (!number(version, ' ')) pyx::raise(PyExc_ValueError, "%R is not a journal ack file", file(kAckedName).get());
        if (version != kFormatVersion)
            pyx::raise(PyExc_ValueError, "%R has unknown format version %llu", file(kAckedName).get(),
                       static_cast<unsigned long long>(version));
        if (!number(acked_pos, ' ') || !number(acked_count, ' ') || !number(acked_sent, ' ') ||
            !number(acked_refused, '\n') || *s != '\0')
            pyx::raise(PyExc_ValueError, "%R is not a journal ack file", file(kAckedName).get());
    }

    void open_existing() {
        read_acked();
        const uint32_t seg = segment_of(acked_pos);
        SegmentFile scan;
        if (!scan.open(dir.get(), path, seg, 0)) raise_os(ENOENT, file(SegmentName(seg).text));
        segment_size = scan.segment_size();
        const uint32_t off = offset_of(acked_pos);
        if (off < kHeaderSize || off > segment_size || off % 8 != 0)
            pyx::raise(PyExc_ValueError, "%R gives position %llu, which is not in a segment", file(kAckedName).get(),
                       static_cast<unsigned long long>(acked_pos));
        first = seg;
        // An ack interrupted by the process's death may have left acknowledged segments.
        for (uint32_t i = seg; i-- > 0;)
            if (::unlinkat(dir.get(), SegmentName(i).text, 0) != 0) break;

        current = seg;
        write_off = off;
        records = acked_count;
        for (;;) {
            Record rec;
            const Step step = record_at(scan, write_off, segment_size, rec);
            if (step == Step::value) {
                ++records;
                write_off += rec.total;
                continue;
            }
            if (step == Step::end) break;
            SegmentFile next;
            if (!next.open(dir.get(), path, current + 1, segment_size)) break;
            scan = std::move(next);
            ++current;
            write_off = kHeaderSize;
        }
        scan.reset();
        // Segments after the end hold nothing a reader can reach: one made just
        // before the writer died, or what followed a damaged record.
        ::unlinkat(dir.get(), SegmentName(current + 1, ".tmp").text, 0);
        for (uint32_t i = current + 1; i != 0; ++i)
            if (::unlinkat(dir.get(), SegmentName(i).text, 0) != 0) break;

        const SegmentName name(current);
        Fd fd(::openat(dir.get(), name.text, O_RDWR | O_CLOEXEC));
        if (!fd) raise_os(errno, file(name.text));
        struct stat st;
        if (::fstat(fd.get(), &st) != 0) raise_os(errno, file(name.text));
        // A segment cut short gets its size back: stores past the end of a file are a SIGBUS.
        if (static_cast<uint64_t>(st.st_size) < segment_size && ::ftruncate(fd.get(), segment_size) != 0)
            raise_os(errno, file(name.text));
        map = std::make_shared<const Mapping>(map_file(fd.get(), name.text));
        clear_after(write_off);
    }

    // Zeroes whatever follows the valid data in the mapped segment (a torn
    // record, or records after a damaged one), so that no later append can
    // end up followed by stale bytes that read as records. Pages already zero
    // are left untouched.
    void clear_after(uint32_t off) {
        uint8_t* base = map->data();
        while (off < segment_size) {
            const uint32_t stop = std::min<uint32_t>((off / 4096 + 1) * 4096, segment_size);
            uint64_t any = 0;
            for (uint32_t i = off; i < stop; i += 8) any |= load64(base + i);
            if (any != 0) std::memset(base + off, 0, stop - off);
            off = stop;
        }
    }

    // Moves writing on to a new segment; false when the disk bound, or a full
    // disk, leaves no room for one.
    bool roll() {
        if (current == UINT32_MAX) pyx::raise(PyExc_OverflowError, "the journal has used up its segment indexes");
        if (max_bytes != 0 && (uint64_t{current - first} + 2) * segment_size > max_bytes) return false;
        Mapping next = new_segment(current + 1, true);
        if (!next) return false;
        if (segment_size - write_off >= kRecordHeaderSize) {
            uint8_t* p = map->data() + write_off;
            store64(p + 8, kNext);  // kind, flags 0, key_len 0, value_len 0
            seal(p, kRecordHeaderSize);
        }
        map = std::make_shared<const Mapping>(std::move(next));
        ++current;
        write_off = kHeaderSize;
        return true;
    }

    // Makes the record at `p` valid: its total and CRC, stored last and at once.
    static void seal(uint8_t* p, uint32_t total) {
        const uint64_t word = total | uint64_t{record_crc(total, p)} << 32;
        __atomic_store_n(reinterpret_cast<uint64_t*>(p), word, __ATOMIC_RELEASE);
    }

    // Room for a record of `total` bytes, or nullptr when it is dropped.
    uint8_t* slot(uint64_t total) {
        if (total > segment_size - write_off) [[unlikely]] {
            if (total > segment_size - kHeaderSize)
                pyx::raise(PyExc_ValueError, "a record of %llu bytes does not fit in a journal segment",
                           static_cast<unsigned long long>(total));
            if (!roll()) {
                ++dropped;
                return nullptr;
            }
        }
        uint8_t* p = map->data() + write_off;
        store64(p + total - 8, 0);  // the padding; the fields below overwrite what is not padding
        return p;
    }

    void commit(uint8_t* p, uint32_t total) {
        seal(p, total);
        write_off += total;
        ++records;
    }

    void append_metric(Utf8 key, double value, int64_t step, int64_t timestamp) {
        if (key.size > kMaxKeyBytes) too_long_key(key.size);
        const uint64_t total = align8(kMetricFixedSize + key.size);
        uint8_t* p = slot(total);
        if (p == nullptr) return;
        p[8] = kMetric;
        p[9] = 0;
        store16(p + 10, static_cast<uint16_t>(key.size));
        store32(p + 12, 0);
        std::memcpy(p + 16, &value, 8);
        store64(p + 24, static_cast<uint64_t>(step));
        store64(p + 32, static_cast<uint64_t>(timestamp));
        std::memcpy(p + kMetricFixedSize, key.data, key.size);
        commit(p, static_cast<uint32_t>(total));
    }

    void append_text(Kind kind, Utf8 key, Utf8 value) {
        if (key.size > kMaxKeyBytes) too_long_key(key.size);
        const uint64_t total = align8(uint64_t{kRecordHeaderSize} + key.size + value.size);
        if (value.size > UINT32_MAX || total > segment_size - kHeaderSize)
            pyx::raise(PyExc_ValueError, "a value of %zu bytes does not fit in a journal segment", value.size);
        uint8_t* p = slot(total);
        if (p == nullptr) return;
        p[8] = kind;
        p[9] = 0;
        store16(p + 10, static_cast<uint16_t>(key.size));
        store32(p + 12, static_cast<uint32_t>(value.size));
        std::memcpy(p + kRecordHeaderSize, key.data, key.size);
        std::memcpy(p + kRecordHeaderSize + key.size, value.data, value.size);
        commit(p, static_cast<uint32_t>(total));
    }

    [[noreturn]] static void too_long_key(size_t size) {
        pyx::raise(PyExc_ValueError, "key is %zu bytes long in UTF-8; keys are at most 65535 bytes", size);
    }

    [[noreturn]] static void raise_no_record(uint64_t pos, handle path) {
        pyx::raise(PyExc_ValueError, "position %llu is not a record of the journal in %R",
                   static_cast<unsigned long long>(pos), path.get());
    }
    [[noreturn]] void no_record(uint64_t pos) const { raise_no_record(pos, path); }

    [[noreturn]] void raise_deferred(const Deferred& d) const {
        switch (d.kind) {
        case Deferred::os_error: raise_os(d.err, file(SegmentName(d.index).text));
        case Deferred::no_record: no_record(d.pos);
        default: raise_header_problem(d, file(SegmentName(d.index).text));
        }
    }

    // The values from `pos` on, as much as one log-batch request takes, handed
    // to `sink.metric(key, value, timestamp, step)` and `sink.text(kind, key,
    // value)`; returns (count, next position). Reads with a file of its own:
    // a sink that makes Python objects may run a collection whose finalizers let
    // another thread in, to append, ack or read meanwhile.
    //
    // `at` is the writer's state when the scan began; `nogil`: the scan runs
    // without the GIL, touches no Python object and throws its errors as
    // `Deferred`.
    struct Snapshot {
        int dir;
        uint32_t segment_size, current, write_off;
        std::shared_ptr<const Mapping> mapped;  // segment `current`, when this process writes it
        uint64_t end() const noexcept { return position(current, write_off); }
    };
    Snapshot snapshot() const noexcept { return {dir.get(), segment_size, current, write_off, map}; }

    // Points `reader` at segment `index`, unless it is there already: the
    // writer's mapping for the segment being written, the file for the others.
    static bool open_segment(SegmentFile& reader, const Snapshot& at, handle path, uint32_t index) {
        if (reader.index() == index) return true;
        if (index == at.current && at.mapped) {
            reader.open_mapped(at.mapped, index, at.segment_size);
            return true;
        }
        return reader.open(at.dir, path, index, at.segment_size);
    }

    // `reader` (made with `nogil`) is left where the scan ended, for the next
    // scan of the same snapshot.
    template <class Sink>
    static std::pair<Py_ssize_t, uint64_t> scan(const Snapshot& at, handle path, bool nogil, uint64_t pos,
                                                const Limits& limits, Sink& sink, SegmentFile& reader) {
        const uint64_t stop_at = at.end();
        const uint32_t segment_size = at.segment_size;
        auto no_record = [&](uint64_t where) {
            if (nogil) throw Deferred{Deferred::no_record, 0, 0, 0, where};
            raise_no_record(where, path);
        };
        const uint32_t off = offset_of(pos);
        if (pos > stop_at || off < kHeaderSize || off > segment_size || off % 8 != 0) no_record(pos);
        if (!open_segment(reader, at, path, segment_of(pos))) no_record(pos);

        Py_ssize_t count = 0, n_metrics = 0, n_params = 0, n_tags = 0;
        uint64_t bytes = 0;
        std::unordered_set<std::string> param_keys, tag_keys;
        while (pos < stop_at) {
            const uint32_t seg = segment_of(pos);
            Record rec;
            const Step step = record_at(reader, offset_of(pos), seg == at.current ? at.write_off : segment_size, rec);
            if (step == Step::next) {
                if (!open_segment(reader, at, path, seg + 1)) no_record(position(seg + 1, kHeaderSize));
                pos = position(seg + 1, kHeaderSize);
                continue;
            }
            if (step == Step::end) no_record(pos);

            if (count >= limits.values) break;
            const uint8_t* key = rec.p + (rec.kind == kMetric ? kMetricFixedSize : kRecordHeaderSize);
            const uint8_t* value = key + rec.key_len;
            uint64_t size;
            if (rec.kind == kMetric) {
                if (n_metrics >= limits.metrics) break;
                size = rec.key_len + 100 + escapes(key, rec.key_len);
            } else {
                if ((rec.kind == kParam ? n_params >= limits.params : n_tags >= limits.tags)) break;
                size = uint64_t{rec.key_len} + rec.value_len + 40 + escapes(key, rec.key_len) +
                       escapes(value, rec.value_len);
            }
            if (count > 0 && bytes + size > static_cast<uint64_t>(limits.bytes)) break;

            if (rec.kind == kMetric) {
                double v;
                std::memcpy(&v, rec.p + 16, 8);
                sink.metric(key, rec.key_len, v, static_cast<int64_t>(load64(rec.p + 32)),
                            static_cast<int64_t>(load64(rec.p + 24)));
                ++n_metrics;
            } else {
                auto& seen = rec.kind == kParam ? param_keys : tag_keys;
                if (!seen.emplace(reinterpret_cast<const char*>(key), rec.key_len).second) break;
                sink.text(rec.kind, key, rec.key_len, value, rec.value_len);
                ++(rec.kind == kParam ? n_params : n_tags);
            }
            bytes += size;
            ++count;
            pos += rec.total;
        }
        return {count, pos};
    }

    object read(uint64_t pos, const Limits& limits) {
        check_open();
        ListSink sink;
        SegmentFile reader;
        const auto [count, next] = scan(snapshot(), path, false, pos, limits, sink, reader);
        return pyx::tuple({pyx::check(PyLong_FromSsize_t(count)), pyx::check(PyLong_FromUnsignedLongLong(next)),
                           sink.metrics, sink.params, sink.tags});
    }

    // An ack checked and made ready with the GIL, written without it (alone, or
    // before the encoding of the next round), and then taken into account.
    struct PendingAck {
        uint64_t pos = 0, count = 0, sent = 0, refused = 0;
        char text[128];
        size_t n = 0;        // 0: nothing to write (the first ack of this process is written at once)
        Fd own;              // a copy of the ack file's descriptor: a close meanwhile cannot pull it away
        Fd own_dir;          // a copy of the folder's, when segments go
        uint32_t from = 0, seg = 0;  // segments [from, seg) go
        int write_failed = 0;
        int delete_failed = 0;
        uint32_t failed_index = 0;

        bool anything() const noexcept { return n != 0 || seg > from; }

        // Without the GIL: the ack, one write of a few bytes at the start of a
        // page (the process's death leaves the old text or the new one, never a
        // mix), then the segments wholly before it. Deleting a segment drops its
        // pages from the page cache, which takes a while.
        void write() noexcept {
            if (n != 0 && !write_all(own.get(), text, n, 0)) {
                write_failed = errno;
                return;
            }
            for (uint32_t i = from; i < seg; ++i) {
                if (::unlinkat(own_dir.get(), SegmentName(i).text, 0) != 0 && errno != ENOENT && delete_failed == 0) {
                    delete_failed = errno;
                    failed_index = i;
                }
            }
        }
    };

    // A batch as a log-batch request body: where it starts, its values, where
    // the next starts, its metric points among the values, the JSON.
    struct Encoded {
        uint64_t start;
        Py_ssize_t count;
        uint64_t next;
        Py_ssize_t metrics;
        Buffer body;
    };
    enum class Take { stop, go_on, last };
    // Tells, before the i-th batch of a round is kept, whether to keep it and go
    // on, keep it as the last, or stop before it.
    using TakeFn = Take (*)(bool texts_first, Py_ssize_t i, const Encoded& batch);

    static Take take_one(bool, Py_ssize_t, const Encoded&) noexcept { return Take::last; }

    // Metric batches go on together; a batch that holds params or tags comes
    // only first, and only when `texts_first`, and ends the round; otherwise the
    // round ends before it.
    static Take take_round(bool texts_first, Py_ssize_t i, const Encoded& batch) noexcept {
        const bool texts = batch.metrics < batch.count;
        if (batch.count == 0 || (texts && (i > 0 || !texts_first))) return Take::stop;
        return texts ? Take::last : Take::go_on;
    }

    // Up to `batches` successive batches from `pos`, prepared with the GIL and
    // read and encoded without it (sharing one cache of key openings), on a
    // descriptor of the folder of their own (a close meanwhile cannot pull it
    // away); with `ack`, the ack of the round before is written first, in the
    // same stretch, and when it cannot be, nothing is encoded. Then taken in
    // with the GIL: the ack counts, an error is raised. Made where the bodies
    // are needed: by the transport in the stretch without the GIL that sends
    // them too.
    struct Round {
        Snapshot at{};
        Fd own_dir;
        object path;  // the journal's, for the errors' texts
        uint64_t pos = 0;
        Utf8 run_id{nullptr, 0};  // kept alive by whoever holds the round
        Limits limits = kBatchLimits;
        Py_ssize_t batches = 0;
        bool texts_first = true;
        TakeFn take = take_one;
        std::optional<PendingAck> ack;
        bool made = false;
        bool taken_in = false;
        std::vector<Encoded> encoded;
        std::optional<Deferred> failed;

        // Without the GIL, once; false when it failed (raised by take_in).
        bool make() noexcept {
            if (!made) {
                made = true;
                if (ack) ack->write();
                if (!ack || ack->write_failed == 0) try {
                    JsonSink sink;
                    SegmentFile reader(true);
                    for (Py_ssize_t i = 0; i < batches; ++i) {
                        sink.begin(run_id);
                        const auto [count, next] = scan(at, path, true, pos, limits, sink, reader);
                        Encoded batch{pos, count, next, sink.metrics, Buffer()};
                        const Take taken = take(texts_first, i, batch);
                        if (taken == Take::stop) break;
                        sink.finish();
                        batch.body = sink.take();
                        encoded.push_back(std::move(batch));
                        pos = next;
                        if (taken == Take::last) break;
                    }
                } catch (const Deferred& d) {
                    failed = d;
                } catch (const std::bad_alloc&) {
                    failed = Deferred{Deferred::os_error, ENOMEM, 0, 0, 0};
                }
                // The pages the writer fills next, before it gets there.
                if (at.mapped) at.mapped->prefault(at.write_off, kPrefaultAhead);
            }
            return !failed && (!ack || ack->write_failed == 0);
        }
    };

    void prepare_round(Round& r, uint64_t pos, const Utf8& run_id, const Limits& limits, Py_ssize_t batches,
                       bool texts_first, TakeFn take) {
        check_open();
        r.at = snapshot();
        r.own_dir = Fd(::fcntl(r.at.dir, F_DUPFD_CLOEXEC, 0));
        if (!r.own_dir) raise_os(errno, path);
        r.at.dir = r.own_dir.get();
        r.path = path;
        r.pos = pos;
        r.run_id = run_id;
        r.limits = limits;
        r.batches = batches;
        r.texts_first = texts_first;
        r.take = take;
    }

    // With the GIL, made or not: once made (here, when nobody made it yet), the
    // ack counts and the first error is raised, once.
    void take_in(Round& r) {
        if (!r.made) {
            NoGil released;
            r.make();
        }
        if (r.taken_in) return;
        r.taken_in = true;
        if (r.ack) finish_ack(*r.ack);
        if (r.failed) raise_deferred(*r.failed);
    }

    static object bytes_of(const Buffer& body) {
        return pyx::check(PyBytes_FromStringAndSize(body.data(), static_cast<Py_ssize_t>(body.size())));
    }

    // The same values as `read`, as the JSON body of a log-batch request.
    object encode(uint64_t pos, const Utf8& run_id, const Limits& limits) {
        Round one;
        prepare_round(one, pos, run_id, limits, 1, true, take_one);
        take_in(one);
        const Encoded& e = one.encoded.front();
        return pyx::tuple({pyx::check(PyLong_FromSsize_t(e.count)), pyx::check(PyLong_FromUnsignedLongLong(e.next)),
                           bytes_of(e.body), pyx::check(PyLong_FromSsize_t(e.metrics))});
    }

    // A round's batches as a list of (position, count, next_position, body).
    object round_list(Round& r) {
        take_in(r);
        object result = pyx::list();
        for (const Encoded& e : r.encoded)
            pyx::append(result, pyx::tuple({pyx::check(PyLong_FromUnsignedLongLong(e.start)),
                                            pyx::check(PyLong_FromSsize_t(e.count)),
                                            pyx::check(PyLong_FromUnsignedLongLong(e.next)), bytes_of(e.body)}));
        return result;
    }

    // The first ack of this process: written over the file a journal opened
    // again already has, or made whole under a temporary name and renamed, so
    // that it appears whole or not at all. Its descriptor is kept for the acks
    // that follow. Without the GIL, on a directory descriptor of its own.
    void write_first_ack(const char* text, size_t n) {
        Fd own_dir(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));
        if (!own_dir) raise_os(errno, path);
        const int at = own_dir.get();
        int failed = 0;
        const char* failed_name = kAckedName;
        Fd kept;
        {
            NoGil released;
            Fd fd(::openat(at, kAckedName, O_WRONLY | O_CLOEXEC));
            if (fd) {
                // One write of a few bytes at the start of a page: the process's
                // death leaves the old text or the new one, never a mix.
                if (write_all(fd.get(), text, n, 0))
                    kept = std::move(fd);
                else
                    failed = errno;
            } else if (errno != ENOENT) {
                failed = errno;
            } else {
                failed_name = kAckedTmpName;
                Fd tmp(::openat(at, kAckedTmpName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
                if (!tmp) {
                    failed = errno;
                } else {
                    Scratch scratch(at, kAckedTmpName);
                    if (!write_all(tmp.get(), text, n)) {
                        failed = errno;
                    } else if (::renameat(at, kAckedTmpName, at, kAckedName) != 0) {
                        failed = errno;
                        failed_name = kAckedName;
                    } else {
                        scratch.keep();
                        kept = std::move(tmp);
                    }
                }
            }
        }
        if (failed != 0) raise_os(failed, file(failed_name));
        ack_fd = std::move(kept);
    }

    void prepare_ack(uint64_t pos, uint64_t count, uint64_t sent, uint64_t refused, PendingAck& a) {
        check_writable();
        const uint32_t off = offset_of(pos);
        if (pos < acked_pos || pos > end() || off < kHeaderSize || off > segment_size || off % 8 != 0)
            pyx::raise(PyExc_ValueError, "ack position %llu is not between the acked position %llu and the end %llu",
                       static_cast<unsigned long long>(pos), static_cast<unsigned long long>(acked_pos),
                       static_cast<unsigned long long>(end()));
        if (count < acked_count || count > records)
            pyx::raise(PyExc_ValueError, "ack count %llu is not between the acked count %llu and the records %llu",
                       static_cast<unsigned long long>(count), static_cast<unsigned long long>(acked_count),
                       static_cast<unsigned long long>(records));
        a.pos = pos;
        a.count = count;
        a.sent = sent;
        a.refused = refused;
        // Each number in 20 digits (the most a u64 has): every ack is as long as
        // the last and is written over it in place. Replacing the file by a
        // rename instead makes the file system write the new one out at once,
        // which took the sender more time than its requests.
        const int n = std::snprintf(a.text, sizeof a.text, "%u %020llu %020llu %020llu %020llu\n", kFormatVersion,
                                    static_cast<unsigned long long>(pos), static_cast<unsigned long long>(count),
                                    static_cast<unsigned long long>(sent), static_cast<unsigned long long>(refused));
        if (ack_fd) {
            a.own = Fd(::fcntl(ack_fd.get(), F_DUPFD_CLOEXEC, 0));
            if (!a.own) raise_os(errno, file(kAckedName));
            a.n = static_cast<size_t>(n);
        } else {
            write_first_ack(a.text, static_cast<size_t>(n));
        }
        a.from = first;
        a.seg = std::max(first, segment_of(pos));
        if (a.seg > a.from) {
            a.own_dir = Fd(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));
            if (!a.own_dir) raise_os(errno, path);
        }
    }

    // With the GIL again: the ack counts once written, and the first deletion
    // that failed is raised.
    void finish_ack(const PendingAck& a) {
        if (a.write_failed != 0) raise_os(a.write_failed, file(kAckedName));
        acked_pos = a.pos;
        acked_count = a.count;
        acked_sent = a.sent;
        acked_refused = a.refused;
        first = a.seg;
        if (a.delete_failed != 0) raise_os(a.delete_failed, file(SegmentName(a.failed_index).text));
    }

    void ack(uint64_t pos, uint64_t count, uint64_t sent, uint64_t refused) {
        PendingAck a;
        prepare_ack(pos, count, sent, refused, a);
        if (a.anything()) {
            NoGil released;
            a.write();
        }
        finish_ack(a);
    }
};

struct JournalObject {
    PyObject_HEAD
    Core core;
};

inline Core& core_of(PyObject* self) { return reinterpret_cast<JournalObject*>(self)->core; }

// ---------------------------------------------------------------------------
// Arguments

// Binds a call's arguments to the parameters `names`, the first `required` of
// them without default; parameters not given are left nullptr.
void bind(const char* fname, pyx::interned* names, Py_ssize_t n, Py_ssize_t required, PyObject* const* args,
          Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
    if (nargs > n) pyx::raise(PyExc_TypeError, "%s() takes at most %zd arguments (%zd given)", fname, n, nargs);
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = i < nargs ? args[i] : nullptr;
    if (kwnames != nullptr) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* name = PyTuple_GET_ITEM(kwnames, k);
            Py_ssize_t i = 0;
            while (i < n && names[i].get().get() != name) ++i;
            if (i == n) {
                i = 0;
                while (i < n && PyUnicode_CompareWithASCIIString(name, names[i].text) != 0) ++i;
            }
            if (i == n) pyx::raise(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, name);
            if (out[i] != nullptr)
                pyx::raise(PyExc_TypeError, "%s() got multiple values for argument '%s'", fname, names[i].text);
            out[i] = args[nargs + k];
        }
    }
    for (Py_ssize_t i = 0; i < required; ++i)
        if (out[i] == nullptr)
            pyx::raise(PyExc_TypeError, "%s() missing required argument '%s' (pos %zd)", fname, names[i].text, i + 1);
}

pyx::interned kMetricParams[] = {{"key"}, {"value"}, {"step"}, {"timestamp"}};
pyx::interned kMetricsParams[] = {{"metrics"}, {"step"}, {"timestamp"}};
pyx::interned kTextParams[] = {{"key"}, {"value"}};
pyx::interned kAckParams[] = {{"position"}, {"count"}, {"sent"}, {"refused"}};

void require(bool ok, const char* fname, const char* param, const char* type_name, handle value) {
    if (!ok)
        pyx::raise(PyExc_TypeError, "%s() argument '%s' must be %s, not %.200s", fname, param, type_name,
                   Py_TYPE(value.get())->tp_name);
}

// A non-negative int that fits in 64 bits.
uint64_t to_u64(handle o, const char* fname, const char* param) {
    require(PyLong_Check(o.get()), fname, param, "int", o);
    const unsigned long long v = PyLong_AsUnsignedLongLong(o.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) pyx::raise();
        PyErr_Clear();
        pyx::raise(PyExc_ValueError, "%s() argument '%s' must be from 0 to 2**64 - 1", fname, param);
    }
    return v;
}

int64_t to_i64(handle o) {
    const long long v = PyLong_AsLongLong(o.get());
    if (v == -1 && PyErr_Occurred()) pyx::raise();
    return v;
}

// ---------------------------------------------------------------------------
// Methods

PyObject* Journal_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return pyx::guard([&] {
        static const char* keywords[] = {"path", "create", "segment_size", "max_bytes", nullptr};
        PyObject* path_arg = nullptr;
        int create = 0;
        PyObject* size_arg = nullptr;
        PyObject* max_arg = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|pOO:Journal", const_cast<char**>(keywords), &path_arg,
                                         &create, &size_arg, &max_arg))
            pyx::raise();
        object path = pyx::check(PyOS_FSPath(path_arg));
        if (PyBytes_Check(path.get()))
            path = pyx::check(PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(path.get()), PyBytes_GET_SIZE(path.get())));
        const uint64_t segment_size = size_arg ? to_u64(size_arg, "Journal", "segment_size") : kDefaultSegmentSize;
        const uint64_t max_bytes = max_arg ? to_u64(max_arg, "Journal", "max_bytes") : kDefaultMaxBytes;

        object self = pyx::check(type->tp_alloc(type, 0));
        Core* core = new (&core_of(self.get())) Core();
        core->path = std::move(path);
        core->open(create != 0, segment_size, max_bytes);
        return self;
    });
}

void Journal_dealloc(PyObject* self) noexcept {
    PyObject_GC_UnTrack(self);
    core_of(self).~Core();  // unmaps, closes, lets go of the references
    object type = pyx::steal(reinterpret_cast<PyObject*>(Py_TYPE(self)));  // the instance's reference to its heap type
    Py_TYPE(self)->tp_free(self);
}

int Journal_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    if constexpr (kTraverseVisitsType) Py_VISIT(Py_TYPE(self));
    Core& c = core_of(self);
    Py_VISIT(c.fallback.get());
    Py_VISIT(c.metrics_fallback.get());
    Py_VISIT(c.known.get());
    return 0;
}

int Journal_clear(PyObject* self) noexcept {
    Core& c = core_of(self);
    c.fallback = object();
    c.metrics_fallback = object();
    c.known = object();
    return 0;
}

PyObject* Journal_repr(PyObject* self) noexcept {
    return pyx::guard([&] {
        const Core& c = core_of(self);
        return pyx::check(PyUnicode_FromFormat("<Journal path=%R records=%llu waiting=%llu>", c.path.get(),
                                               static_cast<unsigned long long>(c.records),
                                               static_cast<unsigned long long>(c.records - c.acked_count)));
    });
}

// The fast path's checks: each is true when the argument is one it takes, with
// its value in the out-parameter; anything else goes to the Python checks.

bool fast_key(const Core& c, handle key) {
    if (!c.known || !PyUnicode_CheckExact(key.get())) return false;
    object known = c.known;  // held: comparing keys may run code that replaces it
    const int found = PySet_Contains(known.get(), key.get());
    if (found < 0) pyx::raise();
    return found != 0;
}

bool fast_value(handle value, double& v) {
    if (PyFloat_CheckExact(value.get())) {
        v = PyFloat_AS_DOUBLE(value.get());
        return true;
    }
    if (!PyLong_CheckExact(value.get())) return false;
    v = PyLong_AsDouble(value.get());
    if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();  // too large for a double
        return false;
    }
    return true;
}

bool fast_step(PyObject* step, int64_t& s) {
    s = 0;
    if (step == nullptr || step == Py_None) return true;
    if (!PyLong_CheckExact(step)) return false;
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(step, &overflow);
    s = x;
    return overflow == 0;
}

bool fast_timestamp(PyObject* timestamp, int64_t& t) {
    if (timestamp == nullptr || timestamp == Py_None) {
        t = now_ms();
        return true;
    }
    if (!PyLong_CheckExact(timestamp)) return false;
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(timestamp, &overflow);
    t = x;
    return overflow == 0 && x >= 0;
}

// Journals a log_metric call when it takes the fast path; false otherwise.
bool log_metric_fast(Core& c, handle key, handle value, PyObject* step, PyObject* timestamp) {
    double v;
    int64_t s, t;
    if (!fast_key(c, key) || !fast_value(value, v) || !fast_step(step, s) || !fast_timestamp(timestamp, t))
        return false;
    if (c.closed() || c.inherited()) return false;
    c.append_metric(utf8(key, "metric key"), v, s, t);
    return true;
}

// Journals a log_metrics call when every entry takes the fast path (all are
// checked before any is appended); false otherwise, with nothing appended.
bool log_metrics_fast(Core& c, handle metrics, PyObject* step, PyObject* timestamp) {
    if (!PyDict_CheckExact(metrics.get())) return false;
    int64_t s, t;
    if (!fast_step(step, s) || !fast_timestamp(timestamp, t)) return false;
    object held = pyx::borrow(metrics);  // its entries stay alive while they are appended
    const Py_ssize_t n = PyDict_GET_SIZE(metrics.get());
    std::vector<double> values(static_cast<size_t>(n));
    std::vector<Utf8> keys;
    keys.reserve(static_cast<size_t>(n));
    Py_ssize_t pos = 0, i = 0;
    PyObject *key, *value;
    while (PyDict_Next(metrics.get(), &pos, &key, &value)) {
        if (i >= n || !fast_key(c, key) || !fast_value(value, values[static_cast<size_t>(i)])) return false;
        keys.push_back(utf8(key, "metric key"));
        ++i;
    }
    if (i != n || PyDict_GET_SIZE(metrics.get()) != n) return false;  // changed while it was read
    if (c.closed() || c.inherited()) return false;
    for (size_t k = 0; k < keys.size(); ++k) c.append_metric(keys[k], values[k], s, t);
    return true;
}

PyObject* Journal_log_metric(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return pyx::guard([&] {
        Core& c = core_of(self);
        PyObject* a[4];
        if (kwnames == nullptr && nargs >= 2 && nargs <= 4) {
            for (Py_ssize_t i = 0; i < 4; ++i) a[i] = i < nargs ? args[i] : nullptr;
        } else {
            bind("log_metric", kMetricParams, 4, 2, args, nargs, kwnames, a);
        }
        if (log_metric_fast(c, a[0], a[1], a[2], a[3])) return pyx::none();
        object fallback = c.fallback;
        if (!fallback)
            pyx::raise(PyExc_TypeError, "log_metric() cannot journal these arguments, and the journal has no fallback");
        return pyx::call(fallback, {a[0], a[1], a[2] ? a[2] : Py_None, a[3] ? a[3] : Py_None});
    });
}

PyObject* Journal_log_metrics(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return pyx::guard([&] {
        Core& c = core_of(self);
        PyObject* a[3];
        bind("log_metrics", kMetricsParams, 3, 1, args, nargs, kwnames, a);
        if (log_metrics_fast(c, a[0], a[1], a[2])) return pyx::none();
        object fallback = c.metrics_fallback;
        if (!fallback)
            pyx::raise(PyExc_TypeError,
                       "log_metrics() cannot journal these arguments, and the journal has no metrics_fallback");
        return pyx::call(fallback, {a[0], a[1] ? a[1] : Py_None, a[2] ? a[2] : Py_None});
    });
}

PyObject* Journal_append_metric(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return pyx::guard([&] {
        PyObject* a[4];
        bind("append_metric", kMetricParams, 4, 4, args, nargs, kwnames, a);
        require(PyUnicode_CheckExact(a[0]), "append_metric", "key", "str", a[0]);
        require(PyFloat_CheckExact(a[1]), "append_metric", "value", "float", a[1]);
        require(PyLong_CheckExact(a[2]), "append_metric", "step", "int", a[2]);
        require(PyLong_CheckExact(a[3]), "append_metric", "timestamp", "int", a[3]);
        const int64_t step = to_i64(a[2]), timestamp = to_i64(a[3]);
        const Utf8 key = utf8(a[0], "metric key");
        Core& c = core_of(self);
        c.check_writable();
        c.append_metric(key, PyFloat_AS_DOUBLE(a[1]), step, timestamp);
        return pyx::none();
    });
}

object append_text(PyObject* self, Kind kind, const char* fname, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) {
    PyObject* a[2];
    bind(fname, kTextParams, 2, 2, args, nargs, kwnames, a);
    require(PyUnicode_CheckExact(a[0]), fname, "key", "str", a[0]);
    require(PyUnicode_CheckExact(a[1]), fname, "value", "str", a[1]);
    const bool param = kind == kParam;
    const Utf8 key = utf8(a[0], param ? "param key" : "tag key");
    const Utf8 value = utf8(a[1], param ? "param value" : "tag value");
    Core& c = core_of(self);
    c.check_writable();
    c.append_text(kind, key, value);
    return pyx::none();
}

PyObject* Journal_append_param(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return pyx::guard([&] { return append_text(self, kParam, "append_param", args, nargs, kwnames); });
}

PyObject* Journal_append_tag(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return pyx::guard([&] { return append_text(self, kTag, "append_tag", args, nargs, kwnames); });
}

PyObject* Journal_read(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    return pyx::guard([&] {
        static const char* keywords[] = {"position", "max_values", "max_metrics", "max_params",
                                         "max_tags", "max_bytes",  nullptr};
        PyObject* pos_arg = nullptr;
        Limits limits = kBatchLimits;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|nnnnn:read", const_cast<char**>(keywords), &pos_arg,
                                         &limits.values, &limits.metrics, &limits.params, &limits.tags, &limits.bytes))
            pyx::raise();
        if (limits.any_negative())
            pyx::raise(PyExc_ValueError, "read() limits must not be negative");
        const uint64_t pos = to_u64(pos_arg, "read", "position");
        return core_of(self).read(pos, limits);
    });
}

PyObject* Journal_encode(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    return pyx::guard([&] {
        static const char* keywords[] = {"position", "run_id",   "max_values", "max_metrics",
                                         "max_params", "max_tags", "max_bytes",  nullptr};
        PyObject* pos_arg = nullptr;
        PyObject* run_id = nullptr;
        Limits limits = kBatchLimits;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OU|nnnnn:encode", const_cast<char**>(keywords), &pos_arg,
                                         &run_id, &limits.values, &limits.metrics, &limits.params, &limits.tags,
                                         &limits.bytes))
            pyx::raise();
        if (limits.any_negative())
            pyx::raise(PyExc_ValueError, "encode() limits must not be negative");
        const uint64_t pos = to_u64(pos_arg, "encode", "position");
        return core_of(self).encode(pos, utf8(run_id, "run id"), limits);
    });
}

// The arguments of encode_round and round, as a round prepared to be made.
std::unique_ptr<Core::Round> round_of(PyObject* self, PyObject* args, PyObject* kwargs, const char* format,
                                      object& run_id_out) {
    static const char* keywords[] = {"position",   "run_id",     "batches",  "texts_first", "max_values",
                                     "max_metrics", "max_params", "max_tags", "max_bytes",   "ack",
                                     nullptr};
    const char* name = format + std::strlen("OUn|pnnnnnO:");
    PyObject* pos_arg = nullptr;
    PyObject* run_id = nullptr;
    Py_ssize_t batches = 0;
    int texts_first = 1;
    Limits limits = kBatchLimits;
    PyObject* ack_arg = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &pos_arg, &run_id, &batches,
                                     &texts_first, &limits.values, &limits.metrics, &limits.params, &limits.tags,
                                     &limits.bytes, &ack_arg))
        pyx::raise();
    if (batches < 0 || limits.any_negative())
        pyx::raise(PyExc_ValueError, "%s() batches and limits must not be negative", name);
    const uint64_t pos = to_u64(pos_arg, name, "position");
    const Utf8 run = utf8(run_id, "run id");
    run_id_out = pyx::borrow(run_id);
    Core& c = core_of(self);
    auto round = std::make_unique<Core::Round>();
    if (ack_arg != Py_None) {
        if (!PyTuple_Check(ack_arg) || PyTuple_GET_SIZE(ack_arg) != 4)
            pyx::raise(PyExc_TypeError, "%s() ack must be None or a tuple (position, count, sent, refused)", name);
        const uint64_t ack_pos = to_u64(PyTuple_GET_ITEM(ack_arg, 0), name, "ack position");
        if (pos < ack_pos)
            pyx::raise(PyExc_ValueError, "%s() position %llu is before the ack position %llu", name,
                       static_cast<unsigned long long>(pos), static_cast<unsigned long long>(ack_pos));
        round->ack.emplace();
        c.prepare_ack(ack_pos, to_u64(PyTuple_GET_ITEM(ack_arg, 1), name, "ack count"),
                      to_u64(PyTuple_GET_ITEM(ack_arg, 2), name, "ack sent"),
                      to_u64(PyTuple_GET_ITEM(ack_arg, 3), name, "ack refused"), *round->ack);
    }
    c.prepare_round(*round, pos, run, limits, batches, texts_first != 0, Core::take_round);
    return round;
}

PyObject* Journal_encode_round(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    return pyx::guard([&] {
        object run_id;
        std::unique_ptr<Core::Round> round = round_of(self, args, kwargs, "OUn|pnnnnnO:encode_round", run_id);
        return core_of(self).round_list(*round);
    });
}

// ---------------------------------------------------------------------------
// The Round type: a round of encode_round, made where its bodies are needed.

// What a Round object holds: its journal (whose core lives as long as its
// object), the run id (the round points into its UTF-8 bytes), the round.
struct RoundParts {
    object journal;
    object run_id;
    std::unique_ptr<Core::Round> round;
};

struct RoundObject {
    PyObject_HEAD
    RoundParts parts;
};

inline RoundParts& round_parts(PyObject* self) { return reinterpret_cast<RoundObject*>(self)->parts; }

PyObject* g_round_type = nullptr;  // for the process's life, as the module's own reference

PyObject* Journal_round(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    return pyx::guard([&] {
        object run_id;
        std::unique_ptr<Core::Round> round = round_of(self, args, kwargs, "OUn|pnnnnnO:round", run_id);
        PyTypeObject* type = reinterpret_cast<PyTypeObject*>(g_round_type);
        object made = pyx::check(type->tp_alloc(type, 0));
        new (&round_parts(made.get())) RoundParts{pyx::borrow(self), std::move(run_id), std::move(round)};
        return made;
    });
}

void Round_dealloc(PyObject* self) noexcept {
    round_parts(self).~RoundParts();
    object type = pyx::steal(reinterpret_cast<PyObject*>(Py_TYPE(self)));  // the instance's reference to its heap type
    Py_TYPE(self)->tp_free(self);
}

Py_ssize_t Round_length(PyObject* self) noexcept {
    Py_ssize_t n = -1;
    const int status = pyx::guard_status([&] {
        RoundParts& r = round_parts(self);
        core_of(r.journal.get()).take_in(*r.round);
        n = static_cast<Py_ssize_t>(r.round->encoded.size());
    });
    return status == 0 ? n : -1;
}

PyObject* Round_item(PyObject* self, Py_ssize_t i) noexcept {
    return pyx::guard([&] {
        RoundParts& r = round_parts(self);
        core_of(r.journal.get()).take_in(*r.round);
        if (i < 0 || static_cast<size_t>(i) >= r.round->encoded.size())
            pyx::raise(PyExc_IndexError, "round index out of range");
        return Core::bytes_of(r.round->encoded[static_cast<size_t>(i)].body);
    });
}

PyObject* Round_result(PyObject* self, PyObject*) noexcept {
    return pyx::guard([&] {
        RoundParts& r = round_parts(self);
        return core_of(r.journal.get()).round_list(*r.round);
    });
}

// What the transport calls without the GIL (the round is kept alive by its caller).
bool round_make(void* round) noexcept { return static_cast<Core::Round*>(round)->make(); }
size_t round_count(const void* round) noexcept { return static_cast<const Core::Round*>(round)->encoded.size(); }
round_source::Body round_body(const void* round, size_t i) noexcept {
    const Buffer& body = static_cast<const Core::Round*>(round)->encoded[i].body;
    return {body.data(), body.size()};
}
const round_source::Api kRoundApi{round_make, round_count, round_body};

PyObject* Round_source(PyObject* self, void*) noexcept {
    return pyx::guard([&] {
        object capsule = pyx::check(PyCapsule_New(const_cast<round_source::Api*>(&kRoundApi), round_source::kCapsuleName, nullptr));
        if (PyCapsule_SetContext(capsule.get(), round_parts(self).round.get()) != 0) pyx::raise();
        return capsule;
    });
}

PyObject* Journal_ack(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return pyx::guard([&] {
        PyObject* a[4];
        bind("ack", kAckParams, 4, 4, args, nargs, kwnames, a);
        const uint64_t pos = to_u64(a[0], "ack", "position"), count = to_u64(a[1], "ack", "count"),
                       sent = to_u64(a[2], "ack", "sent"), refused = to_u64(a[3], "ack", "refused");
        core_of(self).ack(pos, count, sent, refused);
        return pyx::none();
    });
}

PyObject* Journal_close(PyObject* self, PyObject*) noexcept {
    return pyx::guard([&] {
        core_of(self).close();
        return pyx::none();
    });
}

// ---------------------------------------------------------------------------
// Attributes

object u64(uint64_t v) { return pyx::check(PyLong_FromUnsignedLongLong(v)); }

template <object (*Get)(const Core&)>
PyObject* get_attr(PyObject* self, void*) noexcept {
    return pyx::guard([&] { return Get(core_of(self)); });
}

object get_path(const Core& c) { return c.path; }
object get_fallback(const Core& c) { return c.fallback ? c.fallback : pyx::none(); }
object get_metrics_fallback(const Core& c) { return c.metrics_fallback ? c.metrics_fallback : pyx::none(); }
object get_known(const Core& c) { return c.known ? c.known : pyx::none(); }
object get_records(const Core& c) { return u64(c.records); }
object get_waiting(const Core& c) { return u64(c.records - c.acked_count); }
object get_end(const Core& c) { return u64(c.end()); }
object get_dropped(const Core& c) { return u64(c.dropped); }
object get_disk_bytes(const Core& c) { return u64(c.disk_bytes()); }
object get_inherited(const Core& c) { return pyx::boolean(c.inherited()); }
object get_closed(const Core& c) { return pyx::boolean(c.closed()); }
object get_acked(const Core& c) {
    return pyx::tuple({u64(c.acked_pos), u64(c.acked_count), u64(c.acked_sent), u64(c.acked_refused)});
}

int set_fallback(PyObject* self, PyObject* value, void*) noexcept {
    return pyx::guard_status([&] {
        if (value == nullptr) pyx::raise(PyExc_AttributeError, "cannot delete fallback");
        if (value != Py_None && !PyCallable_Check(value))
            pyx::raise(PyExc_TypeError, "fallback must be callable or None, not %.200s", Py_TYPE(value)->tp_name);
        core_of(self).fallback = value == Py_None ? object() : pyx::borrow(value);
    });
}

int set_metrics_fallback(PyObject* self, PyObject* value, void*) noexcept {
    return pyx::guard_status([&] {
        if (value == nullptr) pyx::raise(PyExc_AttributeError, "cannot delete metrics_fallback");
        if (value != Py_None && !PyCallable_Check(value))
            pyx::raise(PyExc_TypeError, "metrics_fallback must be callable or None, not %.200s",
                       Py_TYPE(value)->tp_name);
        core_of(self).metrics_fallback = value == Py_None ? object() : pyx::borrow(value);
    });
}

int set_known(PyObject* self, PyObject* value, void*) noexcept {
    return pyx::guard_status([&] {
        if (value == nullptr) pyx::raise(PyExc_AttributeError, "cannot delete known");
        if (value != Py_None && !PyAnySet_Check(value))
            pyx::raise(PyExc_TypeError, "known must be a set or None, not %.200s", Py_TYPE(value)->tp_name);
        core_of(self).known = value == Py_None ? object() : pyx::borrow(value);
    });
}

template <class F>
PyCFunction method(F f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

PyMethodDef journal_methods[] = {
    {"log_metric", method(Journal_log_metric), METH_FASTCALL | METH_KEYWORDS,
     "log_metric($self, key, value, step=None, timestamp=None)\n--\n\n"
     "Journals a metric whose key is in `known`, with a float or int value; hands\n"
     "any other call to `fallback(key, value, step, timestamp)` and returns its result."},
    {"log_metrics", method(Journal_log_metrics), METH_FASTCALL | METH_KEYWORDS,
     "log_metrics($self, metrics, step=None, timestamp=None)\n--\n\n"
     "Journals a dict of metrics when every key is in `known` and every value a\n"
     "float or int, at one step and time; hands any other call to\n"
     "`metrics_fallback(metrics, step, timestamp)` and returns its result."},
    {"append_metric", method(Journal_append_metric), METH_FASTCALL | METH_KEYWORDS,
     "append_metric($self, key, value, step, timestamp)\n--\n\nJournals a metric: str, float, int, int."},
    {"append_param", method(Journal_append_param), METH_FASTCALL | METH_KEYWORDS,
     "append_param($self, key, value)\n--\n\nJournals a param."},
    {"append_tag", method(Journal_append_tag), METH_FASTCALL | METH_KEYWORDS,
     "append_tag($self, key, value)\n--\n\nJournals a tag."},
    {"read", method(Journal_read), METH_VARARGS | METH_KEYWORDS,
     "read($self, position, max_values=1000, max_metrics=1000, max_params=100, max_tags=100, max_bytes=950000)\n--\n\n"
     "The values from `position` on, as much as one log-batch request takes:\n"
     "(count, next_position, metrics, params, tags), metrics as (key, value,\n"
     "timestamp, step), params and tags as (key, value)."},
    {"encode", method(Journal_encode), METH_VARARGS | METH_KEYWORDS,
     "encode($self, position, run_id, max_values=1000, max_metrics=1000, max_params=100, max_tags=100, max_bytes=950000)"
     "\n--\n\n"
     "The values `read` would return, as the JSON body of a log-batch request for\n"
     "`run_id`: (count, next_position, body, metrics), metrics the number of\n"
     "metric points among the count values."},
    {"encode_round", method(Journal_encode_round), METH_VARARGS | METH_KEYWORDS,
     "encode_round($self, position, run_id, batches, texts_first=True, max_values=1000, max_metrics=1000, "
     "max_params=100, max_tags=100, max_bytes=950000, ack=None)"
     "\n--\n\n"
     "Up to `batches` successive bodies of `encode` from `position`, read and\n"
     "encoded in one go: a list of (position, count, next_position, body). A batch\n"
     "with params or tags comes only first, and only with `texts_first`, and ends\n"
     "the list; otherwise the list ends before it. `ack`: the arguments of an\n"
     "`ack` written first, in the same stretch without the GIL (nothing is\n"
     "encoded when it fails)."},
    {"round", method(Journal_round), METH_VARARGS | METH_KEYWORDS,
     "round($self, position, run_id, batches, texts_first=True, max_values=1000, max_metrics=1000, "
     "max_params=100, max_tags=100, max_bytes=950000, ack=None)"
     "\n--\n\n"
     "The round `encode_round` would return, read and encoded where it is first\n"
     "needed: by the transport, in the stretch without the GIL that sends it too,\n"
     "or at the first look at its bodies (len(), round[i]). `result()` then gives\n"
     "what `encode_round` returns, and raises what it would raise. For one thread."},
    {"ack", method(Journal_ack), METH_FASTCALL | METH_KEYWORDS,
     "ack($self, position, count, sent, refused)\n--\n\n"
     "Records that reading resumes at `position`, `count` values before it, and\n"
     "deletes the segments wholly before it."},
    {"close", method(Journal_close), METH_NOARGS, "close($self)\n--\n\nUnmaps the segment and closes the files."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef journal_getset[] = {
    {"path", get_attr<get_path>, nullptr, "The journal's folder.", nullptr},
    {"fallback", get_attr<get_fallback>, set_fallback, "Called by log_metric for what it does not journal itself.",
     nullptr},
    {"metrics_fallback", get_attr<get_metrics_fallback>, set_metrics_fallback,
     "Called by log_metrics for what it does not journal itself.", nullptr},
    {"known", get_attr<get_known>, set_known, "The metric keys log_metric journals itself: a set, or None.", nullptr},
    {"acked", get_attr<get_acked>, nullptr, "(position, count, sent, refused) of the last ack.", nullptr},
    {"records", get_attr<get_records>, nullptr, "Values appended, acknowledged ones included.", nullptr},
    {"waiting", get_attr<get_waiting>, nullptr, "Values not acknowledged yet.", nullptr},
    {"end", get_attr<get_end>, nullptr, "The position after the last record.", nullptr},
    {"dropped", get_attr<get_dropped>, nullptr, "Values not written for want of disk space.", nullptr},
    {"disk_bytes", get_attr<get_disk_bytes>, nullptr, "Bytes of the segment files on disk.", nullptr},
    {"inherited", get_attr<get_inherited>, nullptr, "True in a process forked from the one that opened it.", nullptr},
    {"closed", get_attr<get_closed>, nullptr, "True after close().", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot journal_slots[] = {
    {Py_tp_doc, const_cast<char*>("Journal(path, create=False, segment_size=DEFAULT_SEGMENT_SIZE, "
                                  "max_bytes=1073741824)\n--\n\n"
                                  "The crash-safe journal of one run's logged values, in the folder `path`.")},
    {Py_tp_new, reinterpret_cast<void*>(Journal_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(Journal_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(Journal_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(Journal_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(Journal_repr)},
    {Py_tp_methods, journal_methods},
    {Py_tp_getset, journal_getset},
    {0, nullptr},
};

PyMethodDef round_methods[] = {
    {"result", method(Round_result), METH_NOARGS,
     "result($self)\n--\n\nThe round's batches, made if nobody made them yet: a list of (position, count,\n"
     "next_position, body), as encode_round returns them."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef round_getset[] = {
    {"_source", Round_source, nullptr, "The round for the transport's native code.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot round_slots[] = {
    {Py_tp_doc, const_cast<char*>("A journal's round of log-batch bodies, made where they are first needed "
                                  "(Journal.round).")},
    {Py_tp_dealloc, reinterpret_cast<void*>(Round_dealloc)},
    {Py_tp_methods, round_methods},
    {Py_tp_getset, round_getset},
    {Py_sq_length, reinterpret_cast<void*>(Round_length)},
    {Py_sq_item, reinterpret_cast<void*>(Round_item)},
    {0, nullptr},
};

PyType_Spec round_spec = {
    "zolt_experiment_tracking.tracking.journal.Round",
    sizeof(RoundObject),
    0,
    static_cast<unsigned int>(Py_TPFLAGS_DEFAULT),
    round_slots,
};

PyType_Spec journal_spec = {
    "zolt_experiment_tracking.tracking.journal.Journal",
    sizeof(JournalObject),
    0,
    static_cast<unsigned int>(Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC),
    journal_slots,
};

int exec_module(PyObject* m) noexcept {
    return pyx::guard_status([&] {
        static const int atfork = pthread_atfork(nullptr, nullptr, count_fork_in_child);
        if (atfork != 0) {
            errno = atfork;
            PyErr_SetFromErrno(PyExc_OSError);
            pyx::raise();
        }
        pyx::ready();
        pyx::Module mod(m);
        mod.set("FORMAT_VERSION", pyx::check(PyLong_FromUnsignedLong(kFormatVersion)));
        mod.set("DEFAULT_SEGMENT_SIZE", pyx::check(PyLong_FromUnsignedLongLong(kDefaultSegmentSize)));
        mod.set("Journal", pyx::check(type_from_spec(m, &journal_spec)));
        if (g_round_type == nullptr) g_round_type = pyx::check(type_from_spec(m, &round_spec)).release();
        mod.set("Round", g_round_type);
    });
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "journal", nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace

PYX_MODULE_INIT(journal) { return PyModuleDef_Init(&module_def); }

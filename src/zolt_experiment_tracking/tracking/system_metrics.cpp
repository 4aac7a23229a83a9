// zolt_experiment_tracking.tracking.system_metrics: the machine's load while a
// run lives, read by the kernel's own accounting, under MLflow's metric names
// and units (megabytes are 10**6 bytes, as MLflow counts them).
//
//   cpu_utilization_percentage        /proc/stat, busy share of all CPUs over the
//                                     time since the previous reading
//   system_memory_usage_megabytes     /proc/meminfo, MemTotal - MemAvailable
//   system_memory_usage_percentage
//   disk_usage_megabytes              statvfs of the root folder: used, what is left
//   disk_available_megabytes          to unprivileged users, and the used share of
//   disk_usage_percentage             the two together (as MLflow reports them)
//   disk_read_megabytes               /proc/diskstats, physical devices only, read
//   disk_write_megabytes              and written since the previous reading
//   network_receive_megabytes         /proc/net/dev, every interface but lo,
//   network_transmit_megabytes        since the Sampler was made
//   gpu_<i>_utilization_percentage    NVIDIA GPUs through NVML, when the driver's
//   gpu_<i>_memory_usage_megabytes    libnvidia-ml.so.1 loads and initializes;
//   gpu_<i>_memory_usage_percentage   a reading a GPU does not support is left out
//   gpu_<i>_power_usage_watts
//   gpu_<i>_power_usage_percentage    (of the enforced power limit)
//   gpu_<i>_temperature_celsius
//
// The files are read and NVML is asked without the GIL. A file that does not
// exist (another system than Linux, a container without it) leaves its
// metrics out; one that cannot be read or has an unknown layout raises.
#include "pyx.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Version differences live here and nowhere else.
#if PY_VERSION_HEX < 0x03090000
PyObject* type_from_spec(PyObject*, PyType_Spec* spec) { return PyType_FromSpec(spec); }
#else
PyObject* type_from_spec(PyObject* module, PyType_Spec* spec) {
    return PyType_FromModuleAndSpec(module, spec, nullptr);
}
#endif

using pyx::handle;
using pyx::object;

constexpr double kMegabyte = 1e6;
constexpr uint64_t kSectorBytes = 512;        // /proc/diskstats counts 512-byte sectors, whatever the device
constexpr size_t kMaxFileBytes = 16 << 20;    // far more than any of these files holds

// What went wrong without the GIL, raised once it is back.
struct ReadError {
    std::string path;
    int err = 0;        // an OS error, or 0 for content of an unknown layout
    std::string what;
};

[[noreturn]] void fail(const std::string& path, int err, std::string what = {}) {
    throw ReadError{path, err, std::move(what)};
}

[[noreturn]] void raise_read_error(const ReadError& e) {
    if (e.err != 0) {
        errno = e.err;
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, e.path.c_str());
        pyx::raise();
    }
    pyx::raise(PyExc_ValueError, "%.200s: %.200s", e.path.c_str(), e.what.c_str());
}

class Fd {
public:
    explicit Fd(int fd) noexcept : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

// The whole of a small file; false when there is no such file.
bool read_file(const std::string& path, std::string& out) {
    out.clear();
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return false;
        fail(path, errno);
    }
    Fd file(fd);
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(path, errno);
        }
        if (n == 0) break;
        out.append(buffer, static_cast<size_t>(n));
        if (out.size() > kMaxFileBytes) fail(path, 0, "the file is larger than expected");
    }
    return true;
}

// Splits on blanks (spaces and tabs).
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

template <class F>
void for_each_line(std::string_view text, F&& f) {
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        f(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

bool to_u64(std::string_view s, uint64_t& value) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    return ec == std::errc() && end == s.data() + s.size();
}

uint64_t number(std::string_view s, const std::string& path, const char* what) {
    uint64_t value = 0;
    if (!to_u64(s, value)) fail(path, 0, std::string("not a count: ") + what + " '" + std::string(s.substr(0, 40)) + "'");
    return value;
}

// What a counter grew by since the last reading; a counter that went back
// (an interface or device reset) counts from zero.
uint64_t growth(uint64_t now, uint64_t before) { return now >= before ? now - before : now; }

using Metrics = std::vector<std::pair<std::string, double>>;

// ---------------------------------------------------------------------------
// NVML, declared here by hand: the build needs no NVIDIA headers or libraries.

using nvmlReturn_t = int;
using nvmlDevice_t = struct nvmlDevice_st*;
constexpr nvmlReturn_t NVML_SUCCESS = 0;
constexpr int NVML_TEMPERATURE_GPU = 0;
struct nvmlMemory_t {
    unsigned long long total, free, used;
};
struct nvmlUtilization_t {
    unsigned int gpu, memory;
};

class Nvml {
public:
    Nvml() = default;
    Nvml(const Nvml&) = delete;
    Nvml& operator=(const Nvml&) = delete;
    ~Nvml() { close(); }

    // Loads the driver's library and initializes it; nothing when either fails.
    void open() {
        lib_ = ::dlopen("libnvidia-ml.so.1", RTLD_NOW | RTLD_LOCAL);
        if (lib_ == nullptr) return;
        init_ = reinterpret_cast<nvmlReturn_t (*)()>(::dlsym(lib_, "nvmlInit_v2"));
        shutdown_ = reinterpret_cast<nvmlReturn_t (*)()>(::dlsym(lib_, "nvmlShutdown"));
        count_ = reinterpret_cast<nvmlReturn_t (*)(unsigned*)>(::dlsym(lib_, "nvmlDeviceGetCount_v2"));
        by_index_ = reinterpret_cast<nvmlReturn_t (*)(unsigned, nvmlDevice_t*)>(
            ::dlsym(lib_, "nvmlDeviceGetHandleByIndex_v2"));
        memory_ = reinterpret_cast<nvmlReturn_t (*)(nvmlDevice_t, nvmlMemory_t*)>(
            ::dlsym(lib_, "nvmlDeviceGetMemoryInfo"));
        utilization_ = reinterpret_cast<nvmlReturn_t (*)(nvmlDevice_t, nvmlUtilization_t*)>(
            ::dlsym(lib_, "nvmlDeviceGetUtilizationRates"));
        power_ = reinterpret_cast<nvmlReturn_t (*)(nvmlDevice_t, unsigned*)>(::dlsym(lib_, "nvmlDeviceGetPowerUsage"));
        power_limit_ = reinterpret_cast<nvmlReturn_t (*)(nvmlDevice_t, unsigned*)>(
            ::dlsym(lib_, "nvmlDeviceGetEnforcedPowerLimit"));
        temperature_ = reinterpret_cast<nvmlReturn_t (*)(nvmlDevice_t, int, unsigned*)>(
            ::dlsym(lib_, "nvmlDeviceGetTemperature"));
        if (init_ == nullptr || shutdown_ == nullptr || count_ == nullptr || by_index_ == nullptr ||
            init_() != NVML_SUCCESS) {
            ::dlclose(lib_);
            lib_ = nullptr;
            return;
        }
        initialized_ = true;
        unsigned count = 0;
        if (count_(&count) != NVML_SUCCESS) count = 0;
        for (unsigned i = 0; i < count; ++i) {
            nvmlDevice_t device = nullptr;
            if (by_index_(i, &device) != NVML_SUCCESS) break;  // keeps the numbering of what follows honest
            devices_.push_back(device);
        }
    }

    void close() noexcept {
        devices_.clear();
        if (initialized_) shutdown_();
        initialized_ = false;
        if (lib_ != nullptr) ::dlclose(lib_);
        lib_ = nullptr;
    }

    size_t gpus() const noexcept { return devices_.size(); }

    void read(Metrics& out) const {
        for (size_t i = 0; i < devices_.size(); ++i) {
            nvmlDevice_t device = devices_[i];
            const std::string gpu = "gpu_" + std::to_string(i) + "_";
            nvmlUtilization_t rates{};
            if (utilization_ != nullptr && utilization_(device, &rates) == NVML_SUCCESS)
                out.emplace_back(gpu + "utilization_percentage", rates.gpu);
            nvmlMemory_t memory{};
            if (memory_ != nullptr && memory_(device, &memory) == NVML_SUCCESS) {
                out.emplace_back(gpu + "memory_usage_megabytes", static_cast<double>(memory.used) / kMegabyte);
                if (memory.total != 0)
                    out.emplace_back(gpu + "memory_usage_percentage",
                                     static_cast<double>(memory.used) / static_cast<double>(memory.total) * 100.0);
            }
            unsigned milliwatts = 0, limit = 0;
            if (power_ != nullptr && power_(device, &milliwatts) == NVML_SUCCESS) {
                out.emplace_back(gpu + "power_usage_watts", milliwatts / 1000.0);
                if (power_limit_ != nullptr && power_limit_(device, &limit) == NVML_SUCCESS && limit != 0)
                    out.emplace_back(gpu + "power_usage_percentage", 100.0 * milliwatts / limit);
            }
            unsigned celsius = 0;
            if (temperature_ != nullptr && temperature_(device, NVML_TEMPERATURE_GPU, &celsius) == NVML_SUCCESS)
                out.emplace_back(gpu + "temperature_celsius", celsius);
        }
    }

private:
    void* lib_ = nullptr;
    bool initialized_ = false;
    std::vector<nvmlDevice_t> devices_;
    nvmlReturn_t (*init_)() = nullptr;
    nvmlReturn_t (*shutdown_)() = nullptr;
    nvmlReturn_t (*count_)(unsigned*) = nullptr;
    nvmlReturn_t (*by_index_)(unsigned, nvmlDevice_t*) = nullptr;
    nvmlReturn_t (*memory_)(nvmlDevice_t, nvmlMemory_t*) = nullptr;
    nvmlReturn_t (*utilization_)(nvmlDevice_t, nvmlUtilization_t*) = nullptr;
    nvmlReturn_t (*power_)(nvmlDevice_t, unsigned*) = nullptr;
    nvmlReturn_t (*power_limit_)(nvmlDevice_t, unsigned*) = nullptr;
    nvmlReturn_t (*temperature_)(nvmlDevice_t, int, unsigned*) = nullptr;
};

// ---------------------------------------------------------------------------
// The readings

struct Pair {
    uint64_t first = 0, second = 0;
};

struct Readings {
    std::string root;  // "/" or a folder laid out like it, ending in '/'
    std::string text;  // the file being read, reused

    bool cpu_known = false;
    Pair cpu;  // total and idle time in ticks
    bool disks_known = false;
    std::map<std::string, Pair> disks;             // sectors read, written
    std::map<std::string, bool> physical;          // by device name, as found in /sys/block
    std::map<std::string, Pair> interfaces;        // bytes received, transmitted
    Pair network;                                  // bytes since the start
    Nvml nvml;

    // /proc/stat's first line: user nice system idle iowait irq softirq steal
    // guest guest_nice; guest time is counted in user and nice already.
    bool read_cpu(Pair& now) {
        const std::string path = root + "proc/stat";
        if (!read_file(path, text)) return false;
        std::string_view first(text);
        first = first.substr(0, first.find('\n'));
        std::vector<std::string_view> f = fields(first);
        if (f.size() < 5 || f[0] != "cpu") fail(path, 0, "no 'cpu' line first");
        uint64_t ticks[8] = {};
        for (size_t i = 1; i < f.size() && i <= 8; ++i) ticks[i - 1] = number(f[i], path, "cpu time");
        now = {0, ticks[3] + ticks[4]};
        for (uint64_t t : ticks) now.first += t;
        return true;
    }

    void cpu_sample(Metrics& out) {
        Pair now;
        if (!read_cpu(now)) return;
        if (cpu_known) {
            uint64_t total = growth(now.first, cpu.first), idle = growth(now.second, cpu.second);
            if (total > 0 && idle <= total)
                out.emplace_back("cpu_utilization_percentage", 100.0 * static_cast<double>(total - idle) / total);
        }
        cpu = now;
        cpu_known = true;
    }

    void memory_sample(Metrics& out) {
        const std::string path = root + "proc/meminfo";
        if (!read_file(path, text)) return;
        uint64_t total = 0, available = 0, free = 0, buffers = 0, cached = 0, reclaimable = 0;
        bool has_total = false, has_available = false;
        for_each_line(text, [&](std::string_view line) {
            std::vector<std::string_view> f = fields(line);
            if (f.size() < 2) return;
            uint64_t* slot = nullptr;
            if (f[0] == "MemTotal:") slot = &total, has_total = true;
            else if (f[0] == "MemAvailable:") slot = &available, has_available = true;
            else if (f[0] == "MemFree:") slot = &free;
            else if (f[0] == "Buffers:") slot = &buffers;
            else if (f[0] == "Cached:") slot = &cached;
            else if (f[0] == "SReclaimable:") slot = &reclaimable;
            if (slot != nullptr) *slot = number(f[1], path, "size") * 1024;  // kB
        });
        if (!has_total || total == 0) fail(path, 0, "no MemTotal");
        // Kernels before 3.14 have no MemAvailable: what free(1) estimated then.
        if (!has_available) available = free + buffers + cached + reclaimable;
        if (available > total) available = free;  // a container's view of the host
        const double used = static_cast<double>(total - std::min(available, total));
        out.emplace_back("system_memory_usage_megabytes", used / kMegabyte);
        out.emplace_back("system_memory_usage_percentage", used / total * 100.0);
    }

    void disk_usage_sample(Metrics& out) {
        struct statvfs st;
        if (::statvfs(root.c_str(), &st) != 0) {
            if (errno == ENOENT || errno == ENOSYS) return;
            fail(root, errno);
        }
        const double unit = static_cast<double>(st.f_frsize);
        const double used = static_cast<double>(st.f_blocks - st.f_bfree) * unit;
        const double available = static_cast<double>(st.f_bavail) * unit;
        out.emplace_back("disk_usage_megabytes", used / kMegabyte);
        out.emplace_back("disk_available_megabytes", available / kMegabyte);
        if (used + available > 0) out.emplace_back("disk_usage_percentage", used / (used + available) * 100.0);
    }

    // A whole disk backed by a device: partitions are not in /sys/block, and
    // loop, RAM, zram, device-mapper and md devices have no `device` there.
    bool is_physical(const std::string& name) {
        auto found = physical.find(name);
        if (found != physical.end()) return found->second;
        std::string folder = name;
        for (char& c : folder)
            if (c == '/') c = '!';  // cciss/c0d0 is /sys/block/cciss!c0d0
        struct stat st;
        bool yes = ::stat((root + "sys/block/" + folder + "/device").c_str(), &st) == 0;
        physical.emplace(name, yes);
        return yes;
    }

    // major minor name reads merged sectors-read ms writes merged sectors-written ...
    void disk_sample(Metrics& out) {
        const std::string path = root + "proc/diskstats";
        if (!read_file(path, text)) return;
        std::map<std::string, Pair> now;
        for_each_line(text, [&](std::string_view line) {
            std::vector<std::string_view> f = fields(line);
            if (f.empty()) return;
            if (f.size() < 10) fail(path, 0, "a line of fewer than 10 fields");
            std::string name(f[2]);
            if (!is_physical(name)) return;
            now[name] = {number(f[5], path, "sectors read"), number(f[9], path, "sectors written")};
        });
        if (disks_known) {
            Pair bytes;
            for (const auto& [name, sectors] : now) {
                auto before = disks.find(name);
                Pair was = before == disks.end() ? Pair{} : before->second;
                bytes.first += growth(sectors.first, was.first) * kSectorBytes;
                bytes.second += growth(sectors.second, was.second) * kSectorBytes;
            }
            out.emplace_back("disk_read_megabytes", static_cast<double>(bytes.first) / kMegabyte);
            out.emplace_back("disk_write_megabytes", static_cast<double>(bytes.second) / kMegabyte);
        }
        disks = std::move(now);
        disks_known = true;
    }

    // Two header lines, then "name: rx-bytes packets errs drop fifo frame
    // compressed multicast tx-bytes ..."; a long name or count may touch the colon.
    bool read_interfaces(std::map<std::string, Pair>& now) {
        const std::string path = root + "proc/net/dev";
        if (!read_file(path, text)) return false;
        for_each_line(text, [&](std::string_view line) {
            size_t colon = line.find(':');
            if (colon == std::string_view::npos) return;  // the headers
            std::vector<std::string_view> name = fields(line.substr(0, colon));
            std::vector<std::string_view> f = fields(line.substr(colon + 1));
            if (name.size() != 1 || f.size() < 9) fail(path, 0, "an interface line of an unknown layout");
            if (name[0] == "lo") return;
            now[std::string(name[0])] = {number(f[0], path, "bytes received"), number(f[8], path, "bytes sent")};
        });
        return true;
    }

    void network_sample(Metrics& out) {
        std::map<std::string, Pair> now;
        if (!read_interfaces(now)) return;
        for (const auto& [name, bytes] : now) {
            auto before = interfaces.find(name);
            Pair was = before == interfaces.end() ? Pair{} : before->second;  // a new interface counts from 0
            network.first += growth(bytes.first, was.first);
            network.second += growth(bytes.second, was.second);
        }
        interfaces = std::move(now);
        out.emplace_back("network_receive_megabytes", static_cast<double>(network.first) / kMegabyte);
        out.emplace_back("network_transmit_megabytes", static_cast<double>(network.second) / kMegabyte);
    }

    // The readings that later ones are measured from.
    void start() {
        Metrics ignored;
        cpu_sample(ignored);
        disk_sample(ignored);
        read_interfaces(interfaces);
        nvml.open();
    }

    Metrics sample() {
        Metrics out;
        cpu_sample(out);
        memory_sample(out);
        disk_usage_sample(out);
        disk_sample(out);
        network_sample(out);
        nvml.read(out);
        return out;
    }
};

// ---------------------------------------------------------------------------
// The Sampler type

struct SamplerObject {
    PyObject_HEAD
    Readings* readings;  // null once closed
    bool busy;           // a reading runs without the GIL
};

inline SamplerObject& self_of(PyObject* self) { return *reinterpret_cast<SamplerObject*>(self); }

// Runs `body` without the GIL; a ReadError is raised once the GIL is back.
template <class F>
void without_gil(F&& body) {
    ReadError error;
    bool failed = false;
    {
        pyx::NoGil released;
        try {
            body();
        } catch (const ReadError& e) {
            error = e;
            failed = true;
        } catch (const std::bad_alloc&) {
            error = {"", ENOMEM, {}};
            failed = true;
        }
    }
    if (failed && error.path.empty()) pyx::raise(PyExc_MemoryError, "out of memory reading the system's metrics");
    if (failed) raise_read_error(error);
}

PyObject* Sampler_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return pyx::guard([&] {
        static const char* keywords[] = {"root", nullptr};
        const char* root = "/";
        Py_ssize_t root_len = 1;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$s#:Sampler", const_cast<char**>(keywords), &root,
                                         &root_len))
            pyx::raise();
        if (root_len == 0 || std::strlen(root) != static_cast<size_t>(root_len))
            pyx::raise(PyExc_ValueError, "Sampler() root must be a folder's path");
        object self = pyx::check(type->tp_alloc(type, 0));
        SamplerObject& s = self_of(self.get());
        s.readings = nullptr;
        s.busy = false;
        auto readings = std::make_unique<Readings>();
        readings->root.assign(root, static_cast<size_t>(root_len));
        if (readings->root.back() != '/') readings->root += '/';
        Readings* r = readings.get();
        without_gil([&] { r->start(); });
        s.readings = readings.release();
        return self;
    });
}

// Closes NVML without the GIL: its shutdown may take a moment.
void release_readings(Readings* readings) noexcept {
    if (readings == nullptr) return;
    if (readings->nvml.gpus() == 0 || PYX_IS_FINALIZING()) {
        delete readings;
        return;
    }
    pyx::NoGil released;
    delete readings;
}

void Sampler_dealloc(PyObject* self) noexcept {
    SamplerObject& s = self_of(self);
    release_readings(s.readings);
    s.readings = nullptr;
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

Readings& open_readings(SamplerObject& s, const char* method) {
    if (s.readings == nullptr) pyx::raise(PyExc_ValueError, "%s() on a closed Sampler", method);
    if (s.busy) pyx::raise(PyExc_RuntimeError, "%s() while another thread samples with the same Sampler", method);
    return *s.readings;
}

PyObject* Sampler_sample(PyObject* self, PyObject*) noexcept {
    return pyx::guard([&] {
        SamplerObject& s = self_of(self);
        Readings& readings = open_readings(s, "sample");
        Metrics metrics;
        s.busy = true;
        try {
            without_gil([&] { metrics = readings.sample(); });
        } catch (...) {
            s.busy = false;
            throw;
        }
        s.busy = false;
        object result = pyx::dict();
        for (const auto& [name, value] : metrics) {
            object v = pyx::check(PyFloat_FromDouble(value));
            pyx::setitem(result, pyx::str(name), v);
        }
        return result;
    });
}

PyObject* Sampler_close(PyObject* self, PyObject*) noexcept {
    return pyx::guard([&] {
        SamplerObject& s = self_of(self);
        if (s.busy) pyx::raise(PyExc_RuntimeError, "close() while another thread samples with the same Sampler");
        Readings* readings = s.readings;
        s.readings = nullptr;
        release_readings(readings);
        return pyx::none();
    });
}

PyObject* get_gpus(PyObject* self, void*) noexcept {
    return pyx::guard([&] {
        const SamplerObject& s = self_of(self);
        return pyx::check(PyLong_FromSize_t(s.readings == nullptr ? 0 : s.readings->nvml.gpus()));
    });
}

PyObject* get_closed(PyObject* self, void*) noexcept {
    return pyx::guard([&] { return pyx::boolean(self_of(self).readings == nullptr); });
}

PyObject* Sampler_repr(PyObject* self) noexcept {
    return pyx::guard([&] {
        const SamplerObject& s = self_of(self);
        if (s.readings == nullptr) return pyx::check(PyUnicode_FromString("<Sampler closed>"));
        return pyx::check(PyUnicode_FromFormat("<Sampler %s, %zu GPU%s>", s.readings->root.c_str(),
                                               s.readings->nvml.gpus(), s.readings->nvml.gpus() == 1 ? "" : "s"));
    });
}

template <class F>
PyCFunction method(F f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

PyMethodDef sampler_methods[] = {
    {"sample", method(Sampler_sample), METH_NOARGS,
     "sample($self, /)\n--\n\n"
     "The metrics now, by MLflow's names: a dict of floats. CPU use and disk\n"
     "traffic cover the time since the previous sample (the first: since the\n"
     "Sampler was made), network traffic the time since the Sampler was made.\n"
     "Raises OSError for a file that cannot be read, ValueError for one of an\n"
     "unknown layout."},
    {"close", method(Sampler_close), METH_NOARGS,
     "close($self, /)\n--\n\nReleases NVML; sample() then raises ValueError."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef sampler_getset[] = {
    {"gpus", get_gpus, nullptr, "The number of NVIDIA GPUs sampled (0 without NVML).", nullptr},
    {"closed", get_closed, nullptr, "True once close() was called.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot sampler_slots[] = {
    {Py_tp_doc, const_cast<char*>("Sampler(*, root='/')\n--\n\n"
                                  "Reads the machine's CPU, memory, disk, network and NVIDIA GPU use.\n"
                                  "`root` is the folder that holds proc/ and sys/. Making one takes the\n"
                                  "first readings, that later samples are measured from.")},
    {Py_tp_new, reinterpret_cast<void*>(Sampler_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(Sampler_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(Sampler_repr)},
    {Py_tp_methods, sampler_methods},
    {Py_tp_getset, sampler_getset},
    {0, nullptr},
};

PyType_Spec sampler_spec = {
    "zolt_experiment_tracking.tracking.system_metrics.Sampler",
    sizeof(SamplerObject),
    0,
    static_cast<unsigned int>(Py_TPFLAGS_DEFAULT),
    sampler_slots,
};

int exec_module(PyObject* m) noexcept {
    return pyx::guard_status([&] {
        pyx::ready();
        pyx::Module mod(m);
        mod.set("Sampler", pyx::check(type_from_spec(m, &sampler_spec)));
    });
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "system_metrics", nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace

PYX_MODULE_INIT(system_metrics) { return PyModuleDef_Init(&module_def); }

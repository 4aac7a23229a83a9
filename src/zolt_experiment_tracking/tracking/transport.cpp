// zolt_experiment_tracking.tracking.transport: the log-batch requests of the
// sending path, made by the system's libcurl through its multi interface.
//
// A round's requests (one URL, the same headers, a body each) go in flight
// together and are answered in order, with the GIL released from the first
// byte written to the last byte read: HTTP/1.1 connections stay open from one
// round to the next, HTTP/2 carries them on one connection where the server
// offers it (ALPN), TLS and proxies are libcurl's. Python works out what a
// round needs (URL, headers, proxy, TLS settings) as requests would.
//
// Once a request may have reached the server, nothing sends it again: libcurl
// retries a request on a kept-alive connection that turns out dead, and it
// rewinds the body to do so; the body here is handed out by a read function
// whose seek refuses to rewind once any of it went out, so such a transfer
// fails instead (an ambiguous outcome for the sending path's read-back rule).
// A fork child never uses its parent's connections.
#include "curl_api.h"
#include "pyx.h"
#include "round_source.h"

#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

#if PY_VERSION_HEX < 0x03090000
PyObject* type_from_spec(PyObject*, PyType_Spec* spec) { return PyType_FromSpec(spec); }
#else
PyObject* type_from_spec(PyObject* module, PyType_Spec* spec) {
    return PyType_FromModuleAndSpec(module, spec, nullptr);
}
#endif

using pyx::handle;
using pyx::object;

constexpr size_t kMaxBodyBytes = 64 * 1024 * 1024;  // an answer's body
constexpr long kMaxConnections = 8;                 // kept open between rounds
constexpr size_t kMaxIdleHandles = 16;              // easy handles kept for the next rounds
// Beyond the requests' own time limits, how long a round may last before it is
// ended here (libcurl keeps its limits; this one holds should it not).
constexpr double kGrace = 2.0;
// In the main thread, waits last at most this long before the interpreter's
// signal handlers get their turn.
constexpr double kSignalSlice = 0.05;

curl::Api g_curl{};
bool g_loaded = false;
PyObject* g_connect_error = nullptr;

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// ---------------------------------------------------------------------------
// One request of a round, and libcurl's callbacks for it (no GIL).

struct Transfer {
    curl::Easy* easy = nullptr;
    const char* body = nullptr;
    size_t size = 0;
    size_t handed = 0;  // bytes of the body given to libcurl
    std::vector<std::pair<std::string, std::string>> headers;
    std::string content;
    bool too_big = false;
    bool done = false;
    bool set_up = false;
    curl::Code code = curl::kOk;
    long status = 0;
    long version = 0;
    long connects = 0;
    double pretransfer = 0;
    char error[curl::kErrorSize] = {0};
};

size_t read_body(char* buffer, size_t size, size_t count, void* data) {
    Transfer& t = *static_cast<Transfer*>(data);
    const size_t n = std::min(size * count, t.size - t.handed);
    std::memcpy(buffer, t.body + t.handed, n);
    t.handed += n;
    return n;
}

// libcurl rewinds the body to send the request again (on a fresh connection
// after a kept-alive one died, say): refused once any of it was handed out.
int seek_body(void* data, curl::off_t offset, int origin) {
    Transfer& t = *static_cast<Transfer*>(data);
    if (t.handed != 0 || offset != 0 || origin != SEEK_SET) return curl::kSeekFail;
    return curl::kSeekOk;
}

size_t write_body(char* data, size_t size, size_t count, void* user) {
    Transfer& t = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (t.content.size() + n > kMaxBodyBytes) {
        t.too_big = true;
        return 0;  // ends the transfer
    }
    try {
        t.content.append(data, n);
    } catch (const std::bad_alloc&) {  // nothing may unwind through libcurl
        std::snprintf(t.error, sizeof t.error, "out of memory reading the answer");
        return 0;
    }
    return n;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// A status line starts the headers afresh (after a 1xx answer, after a
// proxy's answer); a line that starts with white space goes on the last header.
void add_header_line(Transfer& t, std::string_view line) {
    if (line.substr(0, 5) == "HTTP/") {
        t.headers.clear();
    } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
        if (!t.headers.empty()) {  // a folded header goes on
            t.headers.back().second += ' ';
            t.headers.back().second += trimmed(line);
        }
    } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
        t.headers.emplace_back(std::string(trimmed(line.substr(0, colon))), std::string(trimmed(line.substr(colon + 1))));
    }
}

// One line of the answer's head at a time, status lines and trailers included.
size_t write_header(char* data, size_t size, size_t count, void* user) {
    Transfer& t = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    try {
        add_header_line(t, std::string_view(data, n));
    } catch (const std::bad_alloc&) {  // nothing may unwind through libcurl
        std::snprintf(t.error, sizeof t.error, "out of memory reading the answer");
        return 0;
    }
    return n;
}


// ---------------------------------------------------------------------------
// What a round needs, copied from Python objects while the GIL is held.

struct Round {
    std::string url;
    std::vector<std::string> headers;
    std::string proxy;  // "" : no proxy at all
    bool verify = true;
    std::string ca_file, ca_path, cert, key;  // "" : not set
    double timeout = 0;
    size_t size = 0;  // requests in the round
};

// The multi handle of one server and the connections it keeps, with the share
// handle of its cookies, host names and TLS sessions, and the easy handles of
// the last rounds (reset and used again: a fresh one costs its allocations and
// libcurl's buffers at each request).
class Engine {
public:
    std::mutex lock;
    uint64_t connects = 0;
    uint64_t requests = 0;

    ~Engine() { close(); }

    // The multi handle of this process: a fork child leaves its parent's handles
    // alone (cleaning them up would end the parent's TLS sessions) and makes its own.
    curl::Multi* multi() {
        if (pid_ != ::getpid()) {
            multi_ = share_ = nullptr;
            idle_.clear();
        }
        if (multi_ == nullptr) {
            share_ = g_curl.share_init();
            if (share_ != nullptr) {
                for (long what : {curl::kLockCookie, curl::kLockDns, curl::kLockSslSession})
                    g_curl.share_setopt(share_, curl::kShareShare, what);
            }
            multi_ = g_curl.multi_init();
            if (multi_ != nullptr) {
                g_curl.multi_setopt(multi_, curl::mopt_pipelining, curl::kPipeMultiplex);
                g_curl.multi_setopt(multi_, curl::mopt_maxconnects, kMaxConnections);
            }
            pid_ = ::getpid();
        }
        return multi_;
    }
    curl::Share* share() const { return share_; }

    // An easy handle with libcurl's defaults: one of the last rounds', or a new one.
    curl::Easy* easy() {
        if (idle_.empty()) return g_curl.easy_init();
        curl::Easy* e = idle_.back();
        idle_.pop_back();
        g_curl.easy_reset(e);
        return e;
    }

    // A handle no multi handle holds any more, kept for the next round.
    void give_back(curl::Easy* e) {
        if (idle_.size() < kMaxIdleHandles) {
            try {
                idle_.push_back(e);
                return;
            } catch (const std::bad_alloc&) {  // then it goes
            }
        }
        g_curl.easy_cleanup(e);
    }

    void close() {
        if (pid_ == ::getpid()) {
            // the easy handles first: they hold on to the share handle
            for (curl::Easy* e : idle_) g_curl.easy_cleanup(e);
            if (multi_ != nullptr) g_curl.multi_cleanup(multi_);
            if (share_ != nullptr) g_curl.share_cleanup(share_);
        }
        idle_.clear();
        multi_ = share_ = nullptr;
    }

private:
    curl::Multi* multi_ = nullptr;
    curl::Share* share_ = nullptr;
    std::vector<curl::Easy*> idle_;
    pid_t pid_ = 0;
};

// Sets the options of one request; false when libcurl refused one it needs.
bool set_up(Transfer& t, const Round& r, curl::slist* headers, curl::Share* share) {
    auto& c = g_curl;
    curl::Easy* e = t.easy;
    // Connecting has the time limit; the whole request that limit for each request
    // of the round, as the server may answer them one after another (the round
    // itself ends when no answer came for the limit, see run_round).
    const long timeout_ms = static_cast<long>(std::ceil(r.timeout * 1000.0));
    const long total_ms = timeout_ms * static_cast<long>(std::max<size_t>(1, r.size));
    bool ok = true;
    auto need = [&](curl::Code code) { ok = ok && code == curl::kOk; };
    need(c.easy_setopt(e, curl::opt_errorbuffer, t.error));
    need(c.easy_setopt(e, curl::opt_private, static_cast<void*>(&t)));
    need(c.easy_setopt(e, curl::opt_url, r.url.c_str()));
    need(c.easy_setopt(e, curl::opt_nosignal, 1L));
    need(c.easy_setopt(e, curl::opt_followlocation, 0L));
    need(c.easy_setopt(e, curl::opt_httpheader, headers));
    need(c.easy_setopt(e, curl::opt_headeropt, curl::kHeaderSeparate));  // the server's headers never go to a proxy
    need(c.easy_setopt(e, curl::opt_post, 1L));
    need(c.easy_setopt(e, curl::opt_postfieldsize_large, static_cast<curl::off_t>(t.size)));
    need(c.easy_setopt(e, curl::opt_readfunction, read_body));
    need(c.easy_setopt(e, curl::opt_readdata, static_cast<void*>(&t)));
    need(c.easy_setopt(e, curl::opt_seekfunction, seek_body));
    need(c.easy_setopt(e, curl::opt_seekdata, static_cast<void*>(&t)));
    need(c.easy_setopt(e, curl::opt_writefunction, write_body));
    need(c.easy_setopt(e, curl::opt_writedata, static_cast<void*>(&t)));
    need(c.easy_setopt(e, curl::opt_headerfunction, write_header));
    need(c.easy_setopt(e, curl::opt_headerdata, static_cast<void*>(&t)));
    need(c.easy_setopt(e, curl::opt_timeout_ms, total_ms));
    need(c.easy_setopt(e, curl::opt_connecttimeout_ms, timeout_ms));
    need(c.easy_setopt(e, curl::opt_proxy, r.proxy.c_str()));  // "": none, whatever the environment says
    need(c.easy_setopt(e, curl::opt_cookiefile, ""));         // cookies kept in memory, as a session keeps them
    need(c.easy_setopt(e, curl::opt_accept_encoding, ""));    // answers decoded as requests decodes them
    need(c.easy_setopt(e, curl::opt_ssl_verifypeer, r.verify ? 1L : 0L));
    need(c.easy_setopt(e, curl::opt_ssl_verifyhost, r.verify ? 2L : 0L));
    if (!r.ca_file.empty()) need(c.easy_setopt(e, curl::opt_cainfo, r.ca_file.c_str()));
    if (!r.ca_path.empty()) {
        need(c.easy_setopt(e, curl::opt_capath, r.ca_path.c_str()));
        // the folder alone, as requests trusts it, not libcurl's own bundle beside it
        if (r.ca_file.empty()) c.easy_setopt(e, curl::opt_cainfo, static_cast<const char*>(nullptr));
    }
    if (!r.cert.empty()) need(c.easy_setopt(e, curl::opt_sslcert, r.cert.c_str()));
    if (!r.key.empty()) need(c.easy_setopt(e, curl::opt_sslkey, r.key.c_str()));
    if (share != nullptr) need(c.easy_setopt(e, curl::opt_share, share));
    // Where libcurl has them; older ones do without.
    c.easy_setopt(e, curl::opt_protocols, curl::kProtoHttp | curl::kProtoHttps);
    c.easy_setopt(e, curl::opt_suppress_connect_headers, 1L);
    c.easy_setopt(e, curl::opt_http_version, curl::kHttpVersion2Tls);
    if (r.url.compare(0, 8, "https://") == 0) c.easy_setopt(e, curl::opt_pipewait, 1L);  // wait to multiplex
    return ok;
}

// The thread state of the main thread while a round runs without the GIL:
// waits there give the interpreter's signal handlers their turn.
class Unlocked : public pyx::NoGil {
public:
    Unlocked() noexcept : sliced_(pyx::is_main_thread()) {}
    bool sliced() const noexcept { return sliced_; }
    // Runs the signal handlers; false when one raised (KeyboardInterrupt).
    bool signals_handled() {
        if (!sliced_) return true;
        PyEval_RestoreThread(state());
        const int status = PyErr_CheckSignals();
        PyEval_SaveThread();  // the same thread state, which the destructor restores
        return status == 0;
    }

private:
    bool sliced_;
};

// The round, without the GIL: false when a signal handler raised.
bool run_round(Engine& engine, const Round& r, std::vector<Transfer>& transfers, Unlocked& unlocked) {
    auto& c = g_curl;
    curl::Multi* multi = engine.multi();
    curl::slist* headers = nullptr;
    bool all_headers = true;  // a request without some of its headers (its token, say) is not sent
    for (const std::string& h : r.headers) {
        curl::slist* more = c.slist_append(headers, h.c_str());
        if (more == nullptr) {
            all_headers = false;
            break;
        }
        headers = more;
    }
    for (Transfer& t : transfers) {
        if (multi == nullptr || !all_headers) {
            std::snprintf(t.error, sizeof t.error, "%s",
                          multi == nullptr ? "libcurl could not make a multi handle" : "out of memory writing the request's headers");
            t.code = -1;
            continue;
        }
        t.easy = engine.easy();
        if (t.easy == nullptr || !set_up(t, r, headers, engine.share()) || c.multi_add_handle(multi, t.easy) != 0) {
            if (t.error[0] == 0) std::snprintf(t.error, sizeof t.error, "libcurl refused the request's settings");
            t.code = -1;
            if (t.easy != nullptr) c.easy_cleanup(t.easy);
            t.easy = nullptr;
            continue;
        }
        t.set_up = true;
    }
    // The round goes on while its answers come: it ends when none came for the
    // time limit (the server works on one request at a time, say, and has
    // stopped), and in any case after every request's own limit.
    bool interrupted = false;
    const double started = now();
    const double deadline = started + r.timeout * static_cast<double>(std::max<size_t>(1, r.size)) + kGrace;
    double last_answer = started;
    int running = 0;
    while (multi != nullptr) {
        const curl::MCode mc = c.multi_perform(multi, &running);
        int left_in_queue = 0;
        while (curl::Message* m = c.multi_info_read(multi, &left_in_queue)) {
            if (m->msg != curl::kMsgDone) continue;
            void* found = nullptr;
            c.easy_getinfo(m->easy, curl::info_private, &found);
            Transfer& t = *static_cast<Transfer*>(found);
            t.done = true;
            t.code = m->data.result;
            last_answer = now();
        }
        if (running == 0) break;
        if (mc != 0) {
            for (Transfer& t : transfers)
                if (t.set_up && !t.done) std::snprintf(t.error, sizeof t.error, "%s", c.multi_strerror(mc));
            break;
        }
        const double left = std::min(deadline, last_answer + r.timeout) - now();
        if (left <= 0) break;
        const double wait = std::min(left, unlocked.sliced() ? kSignalSlice : 1.0);
        const int wait_ms = std::max(1, static_cast<int>(std::ceil(wait * 1000.0)));
        int ready = 0;
        c.multi_poll(multi, nullptr, 0, wait_ms, &ready);
        if (ready == 0 && !c.polls) {  // curl_multi_wait returns at once without sockets
            const timespec pause{0, 1000000};
            ::nanosleep(&pause, nullptr);
        }
        if (!unlocked.signals_handled()) {
            interrupted = true;
            break;
        }
    }
    for (Transfer& t : transfers) {
        if (!t.set_up) continue;
        if (!t.done) {
            t.code = curl::kOperationTimedOut;  // still running at the deadline (or interrupted)
            if (t.error[0] == 0) std::snprintf(t.error, sizeof t.error, "no answer within %.1f s", r.timeout);
        }
        c.easy_getinfo(t.easy, curl::info_response_code, &t.status);
        c.easy_getinfo(t.easy, curl::info_http_version, &t.version);
        c.easy_getinfo(t.easy, curl::info_num_connects, &t.connects);
        c.easy_getinfo(t.easy, curl::info_pretransfer_time, &t.pretransfer);
        if (c.multi_remove_handle(multi, t.easy) == 0) {
            c.easy_setopt(t.easy, curl::opt_errorbuffer, nullptr);  // `t` is gone after the round
            engine.give_back(t.easy);
        } else {
            c.easy_cleanup(t.easy);
        }
        t.easy = nullptr;
        engine.connects += static_cast<uint64_t>(std::max(0L, t.connects));
        engine.requests += 1;
    }
    c.slist_free_all(headers);
    return !interrupted;
}

// ---------------------------------------------------------------------------
// Answers and failures, back with the GIL.

object text_of(const std::string& s) {
    return pyx::check(PyUnicode_DecodeLatin1(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr));
}

object answer_of(const Transfer& t) {
    object headers = pyx::check(PyList_New(static_cast<Py_ssize_t>(t.headers.size())));
    for (size_t i = 0; i < t.headers.size(); ++i)
        PyList_SET_ITEM(headers.get(), static_cast<Py_ssize_t>(i),
                        pyx::tuple({text_of(t.headers[i].first), text_of(t.headers[i].second)}).release());
    object status = pyx::check(PyLong_FromLong(t.status));
    object content = pyx::check(PyBytes_FromStringAndSize(t.content.data(), static_cast<Py_ssize_t>(t.content.size())));
    // libcurl's CURL_HTTP_VERSION_1_0, 1_1, 2_0 and 3 as 10, 11, 20 and 30
    const long version_number = t.version == 1 ? 10 : t.version == 2 ? 11 : t.version == 3 ? 20 : t.version;
    object version = pyx::check(PyLong_FromLong(version_number));
    return pyx::tuple({status, headers, content, version});
}

// The exception of a failed transfer, as the sending path classifies it:
// ConnectError when the request never started (no connection, no TLS session,
// no way through the proxy), socket.timeout when the time ran out after it
// may have been sent, ConnectionError for any other failure.
object failure_of(const Transfer& t) {
    std::string text = t.error[0] != 0 ? t.error : (t.code > 0 ? g_curl.easy_strerror(t.code) : "libcurl failed");
    if (t.too_big) text = "the answer is larger than 64 MiB";
    handle kind = PyExc_ConnectionError;
    object timeout_type;
    if (!t.too_big && t.pretransfer <= 0) {
        kind = g_connect_error;
    } else if (t.code == curl::kOperationTimedOut) {
        object socket = pyx::check(PyImport_ImportModule("socket"));
        timeout_type = pyx::getattr(socket, ID(timeout));
        kind = timeout_type;
    }
    return pyx::call(kind, {pyx::str(text)});
}

// ---------------------------------------------------------------------------
// The Transfers type

struct TransfersObject {
    PyObject_HEAD
    Engine* engine;
};

inline TransfersObject& self_of(PyObject* self) { return *reinterpret_cast<TransfersObject*>(self); }

PyObject* Transfers_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return pyx::guard([&] {
        if (!PyArg_ParseTuple(args, ":Transfers")) pyx::raise();
        if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0) pyx::raise(PyExc_TypeError, "Transfers() takes no arguments");
        if (!g_loaded) pyx::raise(PyExc_RuntimeError, "libcurl is not loaded: call load() first");
        object self = pyx::check(type->tp_alloc(type, 0));
        self_of(self.get()).engine = new Engine();
        return self;
    });
}

void Transfers_dealloc(PyObject* self) noexcept {
    delete self_of(self).engine;
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

std::string utf8_of(handle value, const char* what) {
    if (value.get() == Py_None) return {};
    if (!PyUnicode_Check(value.get()))
        pyx::raise(PyExc_TypeError, "exchange() %s must be str or None, not %.200s", what, Py_TYPE(value.get())->tp_name);
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value.get(), &size);
    if (data == nullptr) pyx::raise();
    if (std::memchr(data, 0, static_cast<size_t>(size)) != nullptr)
        pyx::raise(PyExc_ValueError, "exchange() %s must not hold a NUL character", what);
    return std::string(data, static_cast<size_t>(size));
}

std::string header_of(handle value) {
    if (!PyBytes_Check(value.get()))
        pyx::raise(PyExc_TypeError, "exchange() headers must be bytes, not %.200s", Py_TYPE(value.get())->tp_name);
    std::string line(PyBytes_AS_STRING(value.get()), static_cast<size_t>(PyBytes_GET_SIZE(value.get())));
    if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        pyx::raise(PyExc_ValueError, "exchange() headers must not hold CR, LF or NUL");
    return line;
}

// A journal round's native side, when `bodies` is one (its `_source` capsule).
bool source_of(handle bodies, const round_source::Api*& api, void*& round) {
    if (PyBytes_Check(bodies.get()) || PyList_Check(bodies.get()) || PyTuple_Check(bodies.get())) return false;
    PyObject* found = PyObject_GetAttr(bodies.get(), ID(_source).get());
    if (found == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) pyx::raise();
        PyErr_Clear();  // a sequence of bodies
        return false;
    }
    object capsule = pyx::steal(found);
    if (!PyCapsule_IsValid(capsule.get(), round_source::kCapsuleName)) return false;
    api = static_cast<const round_source::Api*>(PyCapsule_GetPointer(capsule.get(), round_source::kCapsuleName));
    round = PyCapsule_GetContext(capsule.get());
    if (api == nullptr || round == nullptr) pyx::raise();
    return true;
}

// exchange(url, headers, bodies, timeout, proxy, tls)
PyObject* Transfers_exchange(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
    return pyx::guard([&] {
        if (nargs != 6) pyx::raise(PyExc_TypeError, "exchange() takes exactly 6 arguments (%zd given)", nargs);
        Round r;
        r.url = utf8_of(args[0], "url");
        if (r.url.empty()) pyx::raise(PyExc_ValueError, "exchange() needs a url");
        object headers = pyx::check(PySequence_Fast(args[1], "exchange() headers must be a sequence"));
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(headers.get()); ++i)
            r.headers.push_back(header_of(PySequence_Fast_GET_ITEM(headers.get(), i)));
        r.timeout = PyFloat_AsDouble(args[3]);
        if (r.timeout == -1.0 && PyErr_Occurred()) pyx::raise();
        if (!(r.timeout > 0) || std::isinf(r.timeout))
            pyx::raise(PyExc_ValueError, "exchange() timeout must be a positive number of seconds");
        r.proxy = utf8_of(args[4], "proxy");
        object tls[5];
        pyx::unpack(args[5], tls, 5);
        r.verify = pyx::truthy(tls[0]);
        r.ca_file = utf8_of(tls[1], "CA file");
        r.ca_path = utf8_of(tls[2], "CA folder");
        r.cert = utf8_of(tls[3], "client certificate");
        r.key = utf8_of(tls[4], "client key");
        std::vector<Transfer> transfers;
        const round_source::Api* source = nullptr;
        void* round = nullptr;
        if (!source_of(args[2], source, round)) {
            object bodies = pyx::check(PySequence_Fast(args[2], "exchange() bodies must be a sequence or a journal round"));
            const Py_ssize_t n = PySequence_Fast_GET_SIZE(bodies.get());
            transfers.resize(static_cast<size_t>(n));
            for (Py_ssize_t i = 0; i < n; ++i) {
                handle body = PySequence_Fast_GET_ITEM(bodies.get(), i);  // kept alive by the caller's `bodies`
                if (!PyBytes_Check(body.get()))
                    pyx::raise(PyExc_TypeError, "exchange() bodies must be bytes, not %.200s", Py_TYPE(body.get())->tp_name);
                transfers[static_cast<size_t>(i)].body = PyBytes_AS_STRING(body.get());
                transfers[static_cast<size_t>(i)].size = static_cast<size_t>(PyBytes_GET_SIZE(body.get()));
            }
        }
        Engine& engine = *self_of(self).engine;
        bool handled = true;
        if (source != nullptr || !transfers.empty()) {
            Unlocked unlocked;
            if (source != nullptr && source->make(round)) {  // the round made here; failed: nothing is sent
                transfers.resize(source->count(round));
                for (size_t i = 0; i < transfers.size(); ++i) {
                    const round_source::Body body = source->body(round, i);
                    transfers[i].body = body.data;
                    transfers[i].size = body.size;
                }
            }
            r.size = transfers.size();
            if (!transfers.empty()) {
                const std::lock_guard<std::mutex> hold(engine.lock);
                handled = run_round(engine, r, transfers, unlocked);
            }
        }
        if (!handled) pyx::raise();  // the signal handler's exception is set
        const Py_ssize_t n = static_cast<Py_ssize_t>(transfers.size());
        object results = pyx::check(PyList_New(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            const Transfer& t = transfers[static_cast<size_t>(i)];
            object result = t.code == curl::kOk && !t.too_big ? answer_of(t) : failure_of(t);
            PyList_SET_ITEM(results.get(), i, result.release());
        }
        return results;
    });
}

PyObject* Transfers_close(PyObject* self, PyObject*) noexcept {
    return pyx::guard([&] {
        Engine& engine = *self_of(self).engine;
        {
            pyx::NoGil unlocked;
            const std::lock_guard<std::mutex> hold(engine.lock);
            engine.close();
        }
        return pyx::none();
    });
}

PyObject* get_connects(PyObject* self, void*) noexcept {
    return pyx::guard([&] { return pyx::check(PyLong_FromUnsignedLongLong(self_of(self).engine->connects)); });
}
PyObject* get_requests(PyObject* self, void*) noexcept {
    return pyx::guard([&] { return pyx::check(PyLong_FromUnsignedLongLong(self_of(self).engine->requests)); });
}

template <class F>
PyCFunction method(F f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

PyMethodDef transfers_methods[] = {
    {"exchange", method(Transfers_exchange), METH_FASTCALL,
     "exchange($self, url, headers, bodies, timeout, proxy, tls, /)\n--\n\n"
     "POSTs each of `bodies` (bytes) to `url` with `headers` (bytes, 'Name: value'),\n"
     "all in flight together, without the GIL. `bodies` may be a journal's Round,\n"
     "made here in the same stretch without the GIL (nothing is sent when making it\n"
     "fails: its result() raises why). `proxy` is the proxy's URL, or ''\n"
     "for none; `tls` is (verify, CA file, CA folder, client certificate, client\n"
     "key), each None where not set. Connecting lasts at most `timeout` seconds, and\n"
     "the round ends when no answer came for `timeout` seconds.\n"
     "Returns, for each body in order, (status, headers, content, HTTP version),\n"
     "the version as 10, 11, 20 or 30,\n"
     "headers as a list of (name, value), or the exception of its failure:\n"
     "ConnectError when the request never started, socket.timeout when the time\n"
     "ran out after it may have been sent, ConnectionError otherwise."},
    {"close", method(Transfers_close), METH_NOARGS,
     "close($self)\n--\n\nCloses the connections kept open (made again by the next exchange)."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef transfers_getset[] = {
    {"connects", get_connects, nullptr, "Connections made.", nullptr},
    {"requests", get_requests, nullptr, "Requests made.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot transfers_slots[] = {
    {Py_tp_doc, const_cast<char*>("Transfers()\n--\n\n"
                                  "libcurl's transfers to one server, with the connections it keeps open.")},
    {Py_tp_new, reinterpret_cast<void*>(Transfers_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(Transfers_dealloc)},
    {Py_tp_methods, transfers_methods},
    {Py_tp_getset, transfers_getset},
    {0, nullptr},
};

PyType_Spec transfers_spec = {
    "zolt_experiment_tracking.tracking.transport.Transfers",
    sizeof(TransfersObject),
    0,
    static_cast<unsigned int>(Py_TPFLAGS_DEFAULT),
    transfers_slots,
};

// load(library=None)
PyObject* transport_load(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
    return pyx::guard([&] {
        static const char* keywords[] = {"library", nullptr};
        const char* library = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|z:load", const_cast<char**>(keywords), &library)) pyx::raise();
        if (!g_loaded) {
            std::string error;
            if (!curl::load(library != nullptr && library[0] != 0 ? library : "libcurl.so.4", g_curl, error))
                pyx::raise(PyExc_OSError, "%s", error.c_str());
            g_loaded = true;
        }
        return pyx::str(g_curl.version());
    });
}

int exec_module(PyObject* m) noexcept {
    return pyx::guard_status([&] {
        pyx::ready();
        pyx::Module mod(m);
        if (g_connect_error == nullptr) {
            g_connect_error = pyx::check(PyErr_NewExceptionWithDoc(
                "zolt_experiment_tracking.tracking.transport.ConnectError",
                "The request never started (no connection, no TLS session, no way through the proxy): it was not sent.",
                PyExc_ConnectionError, nullptr)).release();
        }
        mod.set("ConnectError", g_connect_error);
        object transfers_type = pyx::check(type_from_spec(m, &transfers_spec));
        mod.set("Transfers", transfers_type);
    });
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyMethodDef module_methods[] = {
    {"load", method(transport_load), METH_VARARGS | METH_KEYWORDS,
     "load(library=None)\n--\n\n"
     "Loads libcurl (`library`, by default the system's libcurl.so.4) once per\n"
     "process and returns its version text; raises OSError when it cannot be\n"
     "loaded. Later calls return the version of the one loaded."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "transport", nullptr, 0, module_methods, slots, nullptr, nullptr, nullptr,
};

}  // namespace

PYX_MODULE_INIT(transport) { return PyModuleDef_Init(&module_def); }

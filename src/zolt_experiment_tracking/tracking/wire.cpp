// zolt_experiment_tracking.tracking.wire: a kept-open HTTP/1.1 connection over
// plain TCP, for the log-batch requests of the sending path.
//
// Python prepares each request as requests would send it (MLflow's request
// headers, the credentials of that request, cookies, the body); a Connection
// writes the head and the body and reads the answer with the GIL released, so
// that the requests in flight cost the training loop nothing while they wait,
// write or parse. The connection is made when first needed, made again when the
// server closed it while idle, and closed after an answer that says so, an
// answer read to the end of the stream, and any failure.
//
// A Connection serves one request at a time; the sending path keeps a pool of
// them, one per request in flight.
#include "pyx.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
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

constexpr size_t kMaxHeadBytes = 64 * 1024;          // status line and headers of an answer
constexpr size_t kMaxBodyBytes = 64 * 1024 * 1024;   // an answer's body
constexpr size_t kReadChunk = 64 * 1024;

// The module's exception for a connection that could not be made: the request
// was certainly not sent.
PyObject* g_connect_error = nullptr;

// ---------------------------------------------------------------------------
// What goes wrong without the GIL, raised once it is back.

struct Failure {
    enum Kind { none, connect, timeout, os_error, closed, malformed, too_big, interrupted } kind = none;
    int err = 0;
    std::string text;
};

[[noreturn]] void raise_failure(const Failure& f) {
    switch (f.kind) {
    case Failure::connect: {
        if (f.err == 0) pyx::raise_with(g_connect_error, {pyx::str(f.text)});
        object message = pyx::check(PyUnicode_FromFormat("%s: %s", f.text.c_str(), std::strerror(f.err)));
        object exc = pyx::check(PyObject_CallFunction(g_connect_error, "iO", f.err, message.get()));
        pyx::raise_instance(exc);
    }
    case Failure::timeout: {
        object socket = pyx::check(PyImport_ImportModule("socket"));
        object timeout = pyx::getattr(socket, ID(timeout));
        object message = pyx::str(f.text);
        pyx::raise_with(timeout, {message});
    }
    case Failure::os_error: {
        object message = pyx::check(PyUnicode_FromFormat("%s: %s", f.text.c_str(), std::strerror(f.err)));
        object exc = pyx::check(PyObject_CallFunction(PyExc_OSError, "iO", f.err, message.get()));
        pyx::raise_instance(exc);
    }
    case Failure::closed:
        pyx::raise(PyExc_ConnectionResetError, "%s", f.text.c_str());
    case Failure::malformed:
    case Failure::too_big:
        pyx::raise(PyExc_ConnectionError, "%s", f.text.c_str());
    case Failure::interrupted:
        pyx::raise();  // the signal handler's exception is set
    case Failure::none:
        break;
    }
    pyx::raise(PyExc_SystemError, "no failure to raise");
}

struct Failed {
    Failure failure;
};

[[noreturn]] void fail(Failure::Kind kind, int err, std::string text) { throw Failed{{kind, err, std::move(text)}}; }

// The thread state of this thread while a request runs without the GIL, when
// this thread is the main thread (the one that runs signal handlers).
thread_local PyThreadState* t_released = nullptr;

// Releases the GIL for its lifetime (pyx::NoGil), and in the main thread lets
// waits run the interpreter's signal handlers.
class NoGil : public pyx::NoGil {
public:
    NoGil() noexcept {
        if (pyx::is_main_thread()) t_released = state();
    }
    ~NoGil() { t_released = nullptr; }
};

// In the main thread, waits last at most this long before the interpreter's
// signal handlers get their turn: a signal that came while the request was not
// waiting (connecting, writing) interrupted nothing.
constexpr double kSignalSlice = 0.05;

// In the main thread, the interpreter runs its signal handlers, as a blocking
// socket call lets it do, and an exception they raise (KeyboardInterrupt) ends
// the request. Elsewhere: nothing.
void handle_signals() {
    if (t_released == nullptr) return;
    PyEval_RestoreThread(t_released);
    const int status = PyErr_CheckSignals();
    t_released = PyEval_SaveThread();
    if (status < 0) throw Failed{{Failure::interrupted, 0, {}}};
}

// ---------------------------------------------------------------------------
// Sockets, without the GIL

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Waits until `fd` is ready for `events`, at most `timeout` seconds; false when
// the time ran out.
bool wait_for(int fd, short events, double timeout) {
    const double deadline = now() + timeout;
    const bool sliced = t_released != nullptr;
    for (;;) {
        const double left = deadline - now();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        const double wait = sliced ? std::min(left, kSignalSlice) : left;
        const int ms = static_cast<int>(std::min(std::ceil(wait * 1000.0), 2147483647.0));
        const int n = ::poll(&p, 1, ms);
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) fail(Failure::os_error, errno, "poll");
        if (n < 0 || sliced) handle_signals();
    }
}

void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

int connect_to(const std::string& host, int port, double timeout) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    const std::string where = "could not connect to " + host + ":" + service;
    const int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (status != 0) {
        const int err = status == EAI_SYSTEM ? errno : 0;
        throw Failed{{Failure::connect, err, where + " (" + ::gai_strerror(status) + ")"}};
    }
    const std::unique_ptr<addrinfo, void (*)(addrinfo*)> found(list, ::freeaddrinfo);
    // Each address in turn, as socket.create_connection tries them.
    int last_err = 0;
    for (addrinfo* ai = found.get(); ai != nullptr; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (fd < 0) {
            last_err = errno;
            continue;
        }
        int err = ::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0 ? 0 : errno;
        if (err == EINPROGRESS) {
            try {
                err = wait_for(fd, POLLOUT, timeout) ? 0 : ETIMEDOUT;
            } catch (const Failed& f) {
                if (f.failure.kind == Failure::interrupted) {
                    close_fd(fd);
                    throw;
                }
                err = f.failure.err;
            }
            socklen_t len = sizeof(err);
            if (err == 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        }
        if (err == 0) {
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));  // as urllib3 sets it
            return fd;
        }
        last_err = err;
        close_fd(fd);
    }
    throw Failed{{Failure::connect, last_err, where}};
}

// Writes all of `parts` (head and body), waiting at most `timeout` seconds each
// time the socket takes nothing.
void send_all(int fd, iovec* parts, int count, double timeout) {
    while (count > 0) {
        msghdr msg{};
        msg.msg_iov = parts;
        msg.msg_iovlen = static_cast<size_t>(count);
        const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                handle_signals();
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (!wait_for(fd, POLLOUT, timeout)) fail(Failure::timeout, 0, "timed out sending the request");
                continue;
            }
            fail(Failure::os_error, errno, "sending the request");
        }
        size_t left = static_cast<size_t>(n);
        while (count > 0 && left >= parts->iov_len) {
            left -= parts->iov_len;
            ++parts;
            --count;
        }
        if (count > 0) {
            parts->iov_base = static_cast<char*>(parts->iov_base) + left;
            parts->iov_len -= left;
        }
    }
}

// The bytes of one answer as they arrive.
class Reader {
public:
    Reader(int fd, double timeout) : fd_(fd), timeout_(timeout) {}

    // Reads more; false at the end of the stream.
    bool more() {
        if (buf_.size() - pos_ > kMaxBodyBytes + kMaxHeadBytes) fail(Failure::too_big, 0, "the answer is too large");
        if (pos_ > 0 && pos_ == buf_.size()) {
            buf_.clear();
            pos_ = 0;
        }
        const size_t old = buf_.size();
        buf_.resize(old + kReadChunk);
        for (;;) {
            const ssize_t n = ::recv(fd_, buf_.data() + old, kReadChunk, 0);
            if (n > 0) {
                buf_.resize(old + static_cast<size_t>(n));
                return true;
            }
            if (n == 0) {
                buf_.resize(old);
                return false;
            }
            if (errno == EINTR) {
                handle_signals();
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (!wait_for(fd_, POLLIN, timeout_)) {
                    buf_.resize(old);
                    fail(Failure::timeout, 0, "timed out waiting for the answer");
                }
                continue;
            }
            const int err = errno;
            buf_.resize(old);
            fail(Failure::os_error, err, "reading the answer");
        }
    }

    std::string_view left() const { return std::string_view(buf_).substr(pos_); }
    void consume(size_t n) { pos_ += n; }

    // The text up to `delimiter`, taken off; `limit` bytes at most.
    std::string_view until(std::string_view delimiter, size_t limit, const char* what) {
        size_t searched = 0;
        for (;;) {
            const std::string_view rest = left();
            const size_t at = rest.find(delimiter, searched > delimiter.size() ? searched - delimiter.size() : 0);
            if (at != std::string_view::npos) {
                pos_ += at + delimiter.size();
                return rest.substr(0, at);
            }
            if (rest.size() > limit) fail(Failure::too_big, 0, std::string(what) + " is too long");
            searched = rest.size();
            if (!more()) fail(Failure::closed, 0, std::string("the server closed the connection before the end of ") + what);
        }
    }

    // Exactly `n` bytes, appended to `out`.
    void take(size_t n, std::string& out) {
        while (left().size() < n) {
            if (!more()) fail(Failure::closed, 0, "the server closed the connection before the end of the answer");
        }
        out.append(left().substr(0, n));
        pos_ += n;
    }

    // Everything to the end of the stream, appended to `out`.
    void rest(std::string& out) {
        for (;;) {
            out.append(left());
            pos_ = buf_.size();
            if (out.size() > kMaxBodyBytes) fail(Failure::too_big, 0, "the answer is too large");
            if (!more()) return;
        }
    }

private:
    int fd_;
    double timeout_;
    std::string buf_;
    size_t pos_ = 0;
};

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// True when the comma-separated list `value` holds `token` (case-insensitive).
bool has_token(std::string_view value, std::string_view token) {
    while (!value.empty()) {
        const size_t comma = value.find(',');
        if (iequals(trim(value.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

// The last coding of a Transfer-Encoding list.
std::string_view last_token(std::string_view value) {
    const size_t comma = value.rfind(',');
    return trim(comma == std::string_view::npos ? value : value.substr(comma + 1));
}

struct Answer {
    int status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool keep_alive = false;
};

void read_chunked(Reader& in, std::string& body) {
    for (;;) {
        std::string_view line = in.until("\r\n", 1024, "a chunk's size line");
        line = trim(line.substr(0, line.find(';')));
        size_t size = 0;
        const auto parsed = std::from_chars(line.data(), line.data() + line.size(), size, 16);
        if (line.empty() || parsed.ec != std::errc() || parsed.ptr != line.data() + line.size())
            fail(Failure::malformed, 0, "malformed answer: a bad chunk size");
        if (size == 0) break;
        if (body.size() + size > kMaxBodyBytes) fail(Failure::too_big, 0, "the answer is too large");
        in.take(size, body);
        if (!in.until("\r\n", 2, "a chunk").empty()) fail(Failure::malformed, 0, "malformed answer: a chunk overruns its size");
    }
    for (;;) {  // trailers, up to the empty line
        if (in.until("\r\n", kMaxHeadBytes, "the trailers").empty()) return;
    }
}

// Reads one answer (interim 1xx answers are skipped).
Answer read_answer(Reader& in) {
    for (;;) {
        Answer a;
        const std::string_view head = in.until("\r\n\r\n", kMaxHeadBytes, "the answer's headers");
        const size_t eol = head.find("\r\n");
        const std::string_view status_line = head.substr(0, eol);
        // HTTP/1.x SSS reason
        if (status_line.size() < 12 || status_line.substr(0, 7) != "HTTP/1." || status_line[8] != ' ')
            fail(Failure::malformed, 0, "malformed answer: " + std::string(status_line.substr(0, 80)));
        const bool http11 = status_line[7] == '1';
        const auto parsed = std::from_chars(status_line.data() + 9, status_line.data() + 12, a.status);
        if (parsed.ec != std::errc() || parsed.ptr != status_line.data() + 12 || a.status < 100 ||
            (status_line.size() > 12 && status_line[12] != ' '))
            fail(Failure::malformed, 0, "malformed answer: " + std::string(status_line.substr(0, 80)));
        a.reason = std::string(trim(status_line.size() > 12 ? status_line.substr(13) : std::string_view()));

        std::string_view fields = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
        bool chunked = false, to_the_end = false, has_length = false, close = !http11;
        size_t length = 0;
        while (!fields.empty()) {
            const size_t end = fields.find("\r\n");
            const std::string_view line = fields.substr(0, end);
            fields = end == std::string_view::npos ? std::string_view() : fields.substr(end + 2);
            if (line.empty()) continue;
            if ((line.front() == ' ' || line.front() == '\t') && !a.headers.empty()) {  // folded onto the last one
                a.headers.back().second += " ";
                a.headers.back().second += trim(line);
                continue;
            }
            const size_t colon = line.find(':');
            if (colon == std::string_view::npos || colon == 0)
                fail(Failure::malformed, 0, "malformed answer: a header line without a name");
            const std::string_view name = line.substr(0, colon);
            const std::string_view value = trim(line.substr(colon + 1));
            a.headers.emplace_back(std::string(name), std::string(value));
            if (iequals(name, "transfer-encoding")) {
                if (iequals(last_token(value), "chunked")) chunked = true;
                else to_the_end = true;
            } else if (iequals(name, "content-length")) {
                size_t n = 0;
                const auto r = std::from_chars(value.data(), value.data() + value.size(), n);
                if (value.empty() || r.ec != std::errc() || r.ptr != value.data() + value.size() ||
                    (has_length && n != length))
                    fail(Failure::malformed, 0, "malformed answer: a bad Content-Length");
                has_length = true;
                length = n;
            } else if (iequals(name, "connection")) {
                if (has_token(value, "close")) close = true;
                else if (has_token(value, "keep-alive")) close = false;
            }
        }
        if (a.status < 200 && a.status != 101) continue;  // interim: the answer follows
        if (a.status == 101) fail(Failure::malformed, 0, "malformed answer: the server switched protocols");
        if (a.status == 204 || a.status == 304) {
            // no body
        } else if (chunked) {
            read_chunked(in, a.body);
        } else if (to_the_end || !has_length) {
            in.rest(a.body);
            close = true;
        } else {
            if (length > kMaxBodyBytes) fail(Failure::too_big, 0, "the answer is too large");
            in.take(length, a.body);
        }
        // Bytes after the answer were not asked for: the connection is not reused.
        a.keep_alive = !close && in.left().empty();
        return a;
    }
}

// True when an idle connection can no longer be used: the server closed it (or
// sent something nobody asked for).
bool dropped(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;
}

// ---------------------------------------------------------------------------
// The Connection type

struct ConnectionObject {
    PyObject_HEAD
    std::string host;
    int port;
    int fd;
    bool busy;     // a request is on its way, with the GIL released
    bool closing;  // close() was called meanwhile: closed when the request is done
    uint64_t requests;
    uint64_t connects;
};

inline ConnectionObject& self_of(PyObject* self) { return *reinterpret_cast<ConnectionObject*>(self); }

PyObject* Connection_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return pyx::guard([&] {
        static const char* keywords[] = {"host", "port", nullptr};
        const char* host = nullptr;
        Py_ssize_t host_len = 0;
        int port = 0;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s#i:Connection", const_cast<char**>(keywords), &host,
                                         &host_len, &port))
            pyx::raise();
        if (host_len == 0) pyx::raise(PyExc_ValueError, "Connection() needs a host");
        if (port <= 0 || port > 65535) pyx::raise(PyExc_ValueError, "Connection() port must be from 1 to 65535, not %d", port);
        object self = pyx::check(type->tp_alloc(type, 0));
        ConnectionObject& c = self_of(self.get());
        new (&c.host) std::string(host, static_cast<size_t>(host_len));
        c.port = port;
        c.fd = -1;
        c.busy = c.closing = false;
        c.requests = c.connects = 0;
        return self;
    });
}

void Connection_dealloc(PyObject* self) noexcept {
    ConnectionObject& c = self_of(self);
    close_fd(c.fd);
    c.host.~basic_string();
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* Connection_repr(PyObject* self) noexcept {
    return pyx::guard([&] {
        const ConnectionObject& c = self_of(self);
        return pyx::check(PyUnicode_FromFormat("<Connection %s:%d %s>", c.host.c_str(), c.port,
                                               c.fd >= 0 ? "open" : "closed"));
    });
}

// One request of a call: its connection, what to send, and what came back.
struct Exchange {
    ConnectionObject* c = nullptr;
    iovec parts[2] = {};
    Answer answer;
    Failure failure;
    bool sent = false;
};

bool interrupted(const Exchange& x) { return x.failure.kind == Failure::interrupted; }

// Without the GIL: makes the connection when needed and writes the request.
void send_request(Exchange& x, double timeout) {
    ConnectionObject& c = *x.c;
    try {
        if (c.fd >= 0 && dropped(c.fd)) close_fd(c.fd);
        if (c.fd < 0) {
            c.fd = connect_to(c.host, c.port, timeout);
            ++c.connects;
        }
        send_all(c.fd, x.parts, x.parts[1].iov_len != 0 ? 2 : 1, timeout);
        x.sent = true;
    } catch (const Failed& f) {
        x.failure = f.failure;
        close_fd(c.fd);
    } catch (const std::bad_alloc&) {
        x.failure = {Failure::too_big, 0, "out of memory sending the request"};
        close_fd(c.fd);
    }
}

// Without the GIL: reads the answer to a request sent.
void read_reply(Exchange& x, double timeout) {
    if (!x.sent) return;
    ConnectionObject& c = *x.c;
    try {
        Reader in(c.fd, timeout);
        x.answer = read_answer(in);
        ++c.requests;
        if (!x.answer.keep_alive) close_fd(c.fd);
    } catch (const Failed& f) {
        x.failure = f.failure;
        close_fd(c.fd);
    } catch (const std::bad_alloc&) {
        x.failure = {Failure::too_big, 0, "out of memory reading the answer"};
        close_fd(c.fd);
    }
}

double timeout_of(handle arg, const char* fname) {
    const double timeout = PyFloat_AsDouble(arg.get());
    if (timeout == -1.0 && PyErr_Occurred()) pyx::raise();
    if (!(timeout > 0) || std::isinf(timeout))
        pyx::raise(PyExc_ValueError, "%s() timeout must be a positive number of seconds", fname);
    return timeout;
}

// Takes `connection` for one request of `fname`'s call, with `head` and `body`
// (immutable bytes the caller keeps referenced: read without the GIL).
void take(Exchange& x, handle connection, handle head, handle body, const char* fname) {
    if (!PyBytes_Check(head.get()))
        pyx::raise(PyExc_TypeError, "%s() head must be bytes, not %.200s", fname, Py_TYPE(head.get())->tp_name);
    if (!PyBytes_Check(body.get()))
        pyx::raise(PyExc_TypeError, "%s() body must be bytes, not %.200s", fname, Py_TYPE(body.get())->tp_name);
    ConnectionObject& c = self_of(connection.get());
    if (c.busy) pyx::raise(PyExc_RuntimeError, "the connection is serving another request");
    c.busy = true;
    x.c = &c;
    x.parts[0] = {PyBytes_AS_STRING(head.get()), static_cast<size_t>(PyBytes_GET_SIZE(head.get()))};
    x.parts[1] = {PyBytes_AS_STRING(body.get()), static_cast<size_t>(PyBytes_GET_SIZE(body.get()))};
}

// Lets go of the connections of a call, closing those close() was called on meanwhile.
void give_back(std::vector<Exchange>& exchanges) {
    for (Exchange& x : exchanges) {
        if (x.c == nullptr) continue;
        x.c->busy = false;
        if (x.c->closing) {
            close_fd(x.c->fd);
            x.c->closing = false;
        }
    }
}

// (status, reason, headers, content) of an answer.
object answer_tuple(const Answer& answer) {
    object headers = pyx::check(PyList_New(static_cast<Py_ssize_t>(answer.headers.size())));
    for (size_t i = 0; i < answer.headers.size(); ++i) {
        const auto& [name, value] = answer.headers[i];
        // As http.client reads them: ISO-8859-1.
        object n = pyx::check(PyUnicode_DecodeLatin1(name.data(), static_cast<Py_ssize_t>(name.size()), nullptr));
        object v = pyx::check(PyUnicode_DecodeLatin1(value.data(), static_cast<Py_ssize_t>(value.size()), nullptr));
        PyList_SET_ITEM(headers.get(), static_cast<Py_ssize_t>(i), pyx::tuple({n, v}).release());
    }
    object status = pyx::check(PyLong_FromLong(answer.status));
    object reason = pyx::check(
        PyUnicode_DecodeLatin1(answer.reason.data(), static_cast<Py_ssize_t>(answer.reason.size()), nullptr));
    object content = pyx::check(
        PyBytes_FromStringAndSize(answer.body.data(), static_cast<Py_ssize_t>(answer.body.size())));
    return pyx::tuple({status, reason, headers, content});
}

// A signal handler's exception ends the whole call: the requests on their way
// leave their connections in no known state, so those are closed.
void raise_if_interrupted(std::vector<Exchange>& exchanges) {
    bool stop = false;
    for (const Exchange& x : exchanges) stop = stop || interrupted(x);
    if (!stop) return;
    for (Exchange& x : exchanges) close_fd(x.c->fd);
    pyx::raise();
}

PyObject* Connection_request(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return pyx::guard([&] {
        if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0)
            pyx::raise(PyExc_TypeError, "request() takes no keyword arguments");
        if (nargs != 3) pyx::raise(PyExc_TypeError, "request() takes exactly 3 arguments (%zd given)", nargs);
        const double timeout = timeout_of(args[2], "request");
        std::vector<Exchange> exchanges(1);
        Exchange& x = exchanges[0];
        take(x, self, args[0], args[1], "request");
        {
            NoGil unlocked;
            send_request(x, timeout);
            if (!interrupted(x)) read_reply(x, timeout);
        }
        give_back(exchanges);
        raise_if_interrupted(exchanges);
        if (x.failure.kind != Failure::none) raise_failure(x.failure);
        return answer_tuple(x.answer);
    });
}

PyTypeObject* g_connection_type = nullptr;

// exchange(requests, timeout): the requests written one after the other, each
// on its own connection, then their answers read in turn, so that the server
// works on all of them at once.
PyObject* wire_exchange(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    return pyx::guard([&] {
        if (nargs != 2) pyx::raise(PyExc_TypeError, "exchange() takes exactly 2 arguments (%zd given)", nargs);
        const double timeout = timeout_of(args[1], "exchange");
        object items = pyx::check(PySequence_Fast(args[0], "exchange() requests must be a sequence"));
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
        std::vector<Exchange> exchanges(static_cast<size_t>(n));
        try {
            for (Py_ssize_t i = 0; i < n; ++i) {
                handle item = PySequence_Fast_GET_ITEM(items.get(), i);
                if (!PyTuple_Check(item.get()) || PyTuple_GET_SIZE(item.get()) != 3 ||
                    !PyObject_TypeCheck(PyTuple_GET_ITEM(item.get(), 0), g_connection_type))
                    pyx::raise(PyExc_TypeError, "exchange() requests must be (Connection, head, body) tuples");
                take(exchanges[static_cast<size_t>(i)], PyTuple_GET_ITEM(item.get(), 0), PyTuple_GET_ITEM(item.get(), 1),
                     PyTuple_GET_ITEM(item.get(), 2), "exchange");
            }
        } catch (...) {
            give_back(exchanges);
            throw;
        }
        {
            NoGil unlocked;
            bool stop = false;
            for (Exchange& x : exchanges) {
                send_request(x, timeout);
                if ((stop = interrupted(x))) break;
            }
            for (Exchange& x : exchanges) {
                if (stop) break;
                read_reply(x, timeout);
                stop = interrupted(x);
            }
        }
        give_back(exchanges);
        raise_if_interrupted(exchanges);
        object results = pyx::check(PyList_New(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            const Exchange& x = exchanges[static_cast<size_t>(i)];
            object result;
            if (x.failure.kind == Failure::none) {
                result = answer_tuple(x.answer);
            } else {
                try {
                    raise_failure(x.failure);
                } catch (const pyx::error_already_set&) {
                    pyx::Caught caught;
                    result = pyx::borrow(caught.value());
                }
            }
            PyList_SET_ITEM(results.get(), i, result.release());
        }
        return results;
    });
}

PyObject* Connection_close(PyObject* self, PyObject*) noexcept {
    return pyx::guard([&] {
        ConnectionObject& c = self_of(self);
        if (c.busy) c.closing = true;
        else close_fd(c.fd);
        return pyx::none();
    });
}

template <class F>
PyCFunction method(F f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

PyObject* get_open(PyObject* self, void*) noexcept {
    return pyx::guard([&] { return pyx::boolean(self_of(self).fd >= 0); });
}
PyObject* get_host(PyObject* self, void*) noexcept {
    return pyx::guard([&] { return pyx::str(self_of(self).host); });
}
PyObject* get_port(PyObject* self, void*) noexcept {
    return pyx::guard([&] { return pyx::check(PyLong_FromLong(self_of(self).port)); });
}
PyObject* get_requests(PyObject* self, void*) noexcept {
    return pyx::guard([&] { return pyx::check(PyLong_FromUnsignedLongLong(self_of(self).requests)); });
}
PyObject* get_connects(PyObject* self, void*) noexcept {
    return pyx::guard([&] { return pyx::check(PyLong_FromUnsignedLongLong(self_of(self).connects)); });
}

PyMethodDef connection_methods[] = {
    {"request", method(Connection_request), METH_FASTCALL | METH_KEYWORDS,
     "request($self, head, body, timeout, /)\n--\n\n"
     "Sends `head` (the request line and headers, up to the empty line) and\n"
     "`body`, and reads the answer: (status, reason, headers, content), headers\n"
     "as a list of (name, value). Each wait (to connect, to send, for the answer)\n"
     "lasts at most `timeout` seconds. Raises ConnectError when the connection\n"
     "could not be made (nothing was sent), socket.timeout when the time ran out\n"
     "and another OSError when the connection failed; the connection is then\n"
     "closed, and made again by the next request."},
    {"close", method(Connection_close), METH_NOARGS,
     "close($self)\n--\n\nCloses the connection (after the request on its way, if any)."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef connection_getset[] = {
    {"open", get_open, nullptr, "True while the connection is made.", nullptr},
    {"host", get_host, nullptr, "The server's host name or address.", nullptr},
    {"port", get_port, nullptr, "The server's port.", nullptr},
    {"requests", get_requests, nullptr, "Requests answered.", nullptr},
    {"connects", get_connects, nullptr, "Connections made.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot connection_slots[] = {
    {Py_tp_doc, const_cast<char*>("Connection(host, port)\n--\n\n"
                                  "A kept-open HTTP/1.1 connection to `host`:`port` over plain TCP.")},
    {Py_tp_new, reinterpret_cast<void*>(Connection_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(Connection_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(Connection_repr)},
    {Py_tp_methods, connection_methods},
    {Py_tp_getset, connection_getset},
    {0, nullptr},
};

PyType_Spec connection_spec = {
    "zolt_experiment_tracking.tracking.wire.Connection",
    sizeof(ConnectionObject),
    0,
    static_cast<unsigned int>(Py_TPFLAGS_DEFAULT),
    connection_slots,
};

int exec_module(PyObject* m) noexcept {
    return pyx::guard_status([&] {
        pyx::ready();
        pyx::Module mod(m);
        if (g_connect_error == nullptr) {
            g_connect_error = pyx::check(PyErr_NewExceptionWithDoc(
                "zolt_experiment_tracking.tracking.wire.ConnectError",
                "The connection to the server could not be made: the request was not sent.",
                PyExc_ConnectionError, nullptr)).release();
        }
        mod.set("ConnectError", g_connect_error);
        object connection_type = pyx::check(type_from_spec(m, &connection_spec));
        mod.set("Connection", connection_type);
        // Kept for the type checks of exchange(); the module keeps it alive.
        g_connection_type = reinterpret_cast<PyTypeObject*>(connection_type.get());
    });
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyMethodDef module_methods[] = {
    {"exchange", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(wire_exchange)), METH_FASTCALL,
     "exchange(requests, timeout, /)\n--\n\n"
     "Sends each (connection, head, body) of `requests` on its connection, all of\n"
     "them before any answer is read, then reads the answers in turn: a list with,\n"
     "for each request, what Connection.request would return or the exception it\n"
     "would raise. The connections must be distinct."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "wire", nullptr, 0, module_methods, slots, nullptr, nullptr, nullptr,
};

}  // namespace

PYX_MODULE_INIT(wire) { return PyModuleDef_Init(&module_def); }

// pyx: the small layer under the package's native modules.
//
// It makes C++ module code behave like the Python it stands for:
//   * `handle` (borrowed) and `object` (owned) references; the only ways in are
//     `borrow` and `steal`, the ways out `get` and `release`;
//   * `error_already_set`, thrown when a C API call failed with a Python
//     exception set, and turned back into that exception at the boundary;
//   * `Function`, a callable type that behaves like a Python function:
//     `__name__`, `__qualname__`, `__module__`, `__doc__`, live `__defaults__`
//     and `__kwdefaults__`, `__annotations__`, `__dict__`, a `__code__` that
//     `inspect.signature` reads, vectorcall, and method binding;
//   * argument binding with the interpreter's own messages, and the exact
//     check for parameters annotated `str`;
//   * classes made by calling their metaclass with a namespace, as a class
//     statement does, with private names mangled as the compiler mangles them.
//
// Module-level names are looked up in the module's namespace when a function
// runs (`Frame::global`), never cached at load.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <initializer_list>
#include <new>
#include <string>
#include <utility>
#include <vector>

// ---------------------------------------------------------------------------
// Version differences live here and nowhere else.
#if PY_VERSION_HEX < 0x03090000
#  define PYX_VECTORCALL _PyObject_Vectorcall
#  define PYX_TPFLAGS_HAVE_VECTORCALL _Py_TPFLAGS_HAVE_VECTORCALL
#else
#  define PYX_VECTORCALL PyObject_Vectorcall
#  define PYX_TPFLAGS_HAVE_VECTORCALL Py_TPFLAGS_HAVE_VECTORCALL
#endif

#if PY_VERSION_HEX < 0x030D0000
#  define PYX_IS_FINALIZING _Py_IsFinalizing
#else
#  define PYX_IS_FINALIZING Py_IsFinalizing
#endif

// The module's init function, exported even where PyMODINIT_FUNC (3.8) does
// not say so and symbols are hidden by default.
#define PYX_MODULE_INIT(name) extern "C" __attribute__((visibility("default"))) PyObject* PyInit_##name(void)

namespace pyx {

// ---------------------------------------------------------------------------
// References

class object;

class handle {
public:
    handle() noexcept = default;
    handle(PyObject* p) noexcept : p_(p) {}  // NOLINT: borrowed views convert freely
    PyObject* get() const noexcept { return p_; }
    PyObject* ptr() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    bool is(handle other) const noexcept { return p_ == other.p_; }
    bool is_none() const noexcept { return p_ == Py_None; }
    PyTypeObject* type() const noexcept { return Py_TYPE(p_); }

protected:
    PyObject* p_ = nullptr;
};

class object : public handle {
public:
    object() noexcept = default;
    object(const object& o) noexcept : handle(o.p_) { Py_XINCREF(p_); }
    object(object&& o) noexcept : handle(o.p_) { o.p_ = nullptr; }
    ~object() { Py_XDECREF(p_); }
    object& operator=(const object& o) noexcept {
        object tmp(o);
        std::swap(p_, tmp.p_);
        return *this;
    }
    object& operator=(object&& o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    // Gives up ownership; the caller now owns the reference.
    PyObject* release() noexcept {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }

    static object steal(PyObject* p) noexcept {
        object o;
        o.p_ = p;
        return o;
    }
    static object borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return steal(p);
    }
};

inline object steal(PyObject* p) noexcept { return object::steal(p); }
inline object borrow(handle h) noexcept { return object::borrow(h.get()); }

// ---------------------------------------------------------------------------
// Errors

// A Python exception is set; unwind to the boundary, which returns the
// interpreter's error indicator.
struct error_already_set {};

[[noreturn]] inline void raise() { throw error_already_set(); }

// Sets `exc` with a formatted message (PyErr_Format rules) and unwinds.
template <class... A>
[[noreturn]] void raise(PyObject* exc, const char* fmt, A... args) {
    PyErr_Format(exc, fmt, args...);
    throw error_already_set();
}

// Raises `exc(*args)`; `args` are borrowed.
[[noreturn]] void raise_with(handle exc, std::initializer_list<handle> args);
// `raise instance`, for an exception object already made.
[[noreturn]] void raise_instance(handle instance);

// The exception caught by an `except` clause: take it after catching
// error_already_set, test it as the clause would, and re-raise it unchanged
// when the clause does not match.
class Caught {
public:
    Caught();  // takes the exception that is set now, normalized, with its traceback
    Caught(const Caught&) = delete;
    Caught& operator=(const Caught&) = delete;
    handle value() const noexcept { return value_; }
    // `except cls:` (a class or a tuple of classes)
    bool matches(handle cls) const noexcept { return PyErr_GivenExceptionMatches(value_.get(), cls.get()) != 0; }
    // `raise` inside the handler: the caught exception goes on unchanged.
    [[noreturn]] void reraise();
    // `raise new` inside the handler: the caught exception becomes the new
    // one's implicit context (__context__), not its cause.
    [[noreturn]] void raise_in_handler(handle new_exception);

private:
    object value_;
};

// New reference from the C API: steal it, or unwind if it is NULL.
inline object check(PyObject* p) {
    if (p == nullptr) raise();
    return steal(p);
}
// Status from the C API: unwind on -1.
inline int check(int status) {
    if (status < 0) raise();
    return status;
}

// Runs `body` and maps escaping C++ exceptions to Python ones. For every
// entry point that the interpreter calls: `noexcept`, CPython's conventions.
template <class F>
PyObject* guard(F&& body) noexcept {
    try {
        return body().release();
    } catch (const error_already_set&) {
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
    return nullptr;
}

template <class F>
int guard_status(F&& body) noexcept {
    try {
        body();
        return 0;
    } catch (const error_already_set&) {
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
    return -1;
}

// ---------------------------------------------------------------------------
// Interned names, made once per use site: ID(username).

struct interned {
    const char* text;
    PyObject* value = nullptr;
    handle get() {
        if (value == nullptr) value = check(PyUnicode_InternFromString(text)).release();
        return value;
    }
};
#define ID(name)                                          \
    ([]() -> ::pyx::handle {                              \
        static ::pyx::interned s_id{#name};               \
        return s_id.get();                                \
    }())
#define STR(text)                                         \
    ([]() -> ::pyx::handle {                              \
        static ::pyx::interned s_str{text};               \
        return s_str.get();                               \
    }())

// ---------------------------------------------------------------------------
// Python operations

inline object none() { return borrow(Py_None); }
inline object boolean(bool v) { return borrow(v ? Py_True : Py_False); }
inline object str(const char* s) { return check(PyUnicode_FromString(s)); }
inline object str(const std::string& s) {
    return check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
inline object str(handle o) { return check(PyObject_Str(o.get())); }
inline object repr(handle o) { return check(PyObject_Repr(o.get())); }
// f"{o}": format with an empty specification; an exact str is taken as is.
inline object format(handle o) {
    if (PyUnicode_CheckExact(o.get())) return borrow(o);
    return check(PyObject_Format(o.get(), nullptr));
}
inline object getattr(handle o, handle name) { return check(PyObject_GetAttr(o.get(), name.get())); }
inline void setattr(handle o, handle name, handle v) { check(PyObject_SetAttr(o.get(), name.get(), v.get())); }
inline bool truthy(handle o) { return check(PyObject_IsTrue(o.get())) != 0; }
inline bool isinstance(handle o, handle cls) { return check(PyObject_IsInstance(o.get(), cls.get())) != 0; }
inline bool contains(handle container, handle item) {
    return check(PySequence_Contains(container.get(), item.get())) != 0;
}
inline object getitem(handle o, handle key) { return check(PyObject_GetItem(o.get(), key.get())); }
inline void setitem(handle o, handle key, handle v) { check(PyObject_SetItem(o.get(), key.get(), v.get())); }
inline void delitem(handle o, handle key) { check(PyObject_DelItem(o.get(), key.get())); }
inline object add(handle a, handle b) { return check(PyNumber_Add(a.get(), b.get())); }
inline object type_of(handle o) { return borrow(reinterpret_cast<PyObject*>(Py_TYPE(o.get()))); }
inline bool equal(handle a, handle b) { return check(PyObject_RichCompareBool(a.get(), b.get(), Py_EQ)) != 0; }
inline object compare(handle a, handle b, int op) { return check(PyObject_RichCompare(a.get(), b.get(), op)); }
inline object iter(handle o) { return check(PyObject_GetIter(o.get())); }
// The next item, or an empty object when the iterator is exhausted.
inline object next(handle it) {
    PyObject* item = PyIter_Next(it.get());
    if (item == nullptr && PyErr_Occurred()) raise();
    return steal(item);
}
inline object list() { return check(PyList_New(0)); }
inline void append(handle list, handle item) { check(PyList_Append(list.get(), item.get())); }
inline object dict() { return check(PyDict_New()); }

// A tuple of borrowed items.
object tuple(std::initializer_list<handle> items);

// f(*args): positional arguments only.
inline object call(handle f, std::initializer_list<handle> args = {}) {
    return check(PYX_VECTORCALL(f.get(), reinterpret_cast<PyObject* const*>(args.begin()), args.size(), nullptr));
}

// A keyword argument for `call_kw`: kw(ID(name), value).
struct kw {
    handle name;
    handle value;
};
// f(*args, **kwargs), keywords in the order given.
object call_kw(handle f, std::initializer_list<handle> args, std::initializer_list<kw> kwargs);

// o.name(*args): the attribute is looked up on the object as Python does.
object call_method(handle o, handle name, std::initializer_list<handle> args = {});

// f(*args, **kwargs) with a tuple and a dict, as built by the caller (either
// may be empty: an empty handle stands for `()` or no keywords).
object call_args(handle f, handle args, handle kwargs = {});

// `a, b = value` with the interpreter's messages; fills `out[0..n)`.
void unpack(handle value, object* out, Py_ssize_t n);

// The compiler's private-name mangling: mangle("Authenticator", "__user")
// gives "_Authenticator__user".
std::string mangle(const std::string& class_name, const std::string& name);

// A docstring as the compiler stores it: from 3.13 on, the compiler removes
// the indentation that docstrings carry in the source.
object docstring(const char* text);

// ---------------------------------------------------------------------------
// Functions

struct FunctionObject;

// The bound arguments of one call, and access to the function's namespace.
class Frame {
public:
    Frame(FunctionObject* fn, PyObject* const* locals) noexcept : fn_(fn), locals_(locals) {}
    handle operator[](size_t i) const noexcept { return locals_[i]; }
    // A module-level name, looked up now: the module's namespace, then builtins.
    object global(handle name) const;
    // The class the function was defined in (its `__class__` cell).
    handle defining_class() const;
    // super() inside a method whose first parameter is `self`.
    object super() const;
    // `from module import name` run inside the function, at every call.
    object import_from(const char* module, const char* name) const;
    FunctionObject* function() const noexcept { return fn_; }

private:
    FunctionObject* fn_;
    PyObject* const* locals_;
};

using Impl = object (*)(const Frame&);

// One parameter: its name, and whether it is annotated `str` (exactly a str
// or None, checked on entry).
struct Param {
    const char* name;
    handle annotation = {};
    bool str_checked = false;
};

// Annotation marker for `name: str`, checked on entry.
struct StrParam : Param {
    explicit StrParam(const char* n) : Param{n, reinterpret_cast<PyObject*>(&PyUnicode_Type), true} {}
};

struct FunctionSpec {
    const char* name;
    Impl impl;
    std::vector<Param> params;       // positional-or-keyword, in order
    std::vector<Param> kwonly = {};  // keyword-only, in order
    const char* varargs = nullptr;   // name of *args, if any
    const char* varkw = nullptr;     // name of **kwargs, if any
    const char* doc = nullptr;
    handle defaults = {};            // tuple for the last positional parameters
    handle kwdefaults = {};          // dict for keyword-only parameters
    handle return_annotation = {};   // set when the function is annotated `-> X`
    bool has_return_annotation = false;
};

// Makes a function of module `module` (its namespace is the function's
// globals). `qualname` defaults to the name.
object make_function(handle module, const FunctionSpec& spec, const char* qualname = nullptr);

bool is_function(handle o) noexcept;
void set_defining_class(handle function, handle cls) noexcept;

// Readies the layer's types; call from every module's exec slot.
void ready();

// ---------------------------------------------------------------------------
// Lazy iterators, for `__iter__` methods written as generators.

struct LazyIterState {
    object slot[3];
    Py_ssize_t index = 0;
};
// `next` returns the next item, or an empty object when the iterator is done.
using LazyNext = object (*)(LazyIterState&);
object make_lazy_iterator(LazyNext next, std::initializer_list<handle> slots);

// ---------------------------------------------------------------------------
// Modules and classes

// The namespace of a module being executed, with the import statements.
class Module {
public:
    explicit Module(PyObject* m) : m_(m), dict_(PyModule_GetDict(m)) {}
    handle ptr() const noexcept { return m_; }
    handle dict() const noexcept { return dict_; }
    object name() const { return getattr(m_, ID(__name__)); }

    void set(const char* name, handle value) const { check(PyDict_SetItemString(dict_.get(), name, value.get())); }
    object get(const char* name) const;

    // import a.b.c        (binds `a`)
    object import_module(const char* dotted) const;
    // import a.b.c as name
    object import_as(const char* dotted, const char* as_name) const;
    // from module import a, b
    void import_from(const char* module, std::initializer_list<const char*> names) const;
    // from module import name as as_name
    void import_from_as(const char* module, const char* name, const char* as_name) const;

    object function(const FunctionSpec& spec, const char* qualname = nullptr) const {
        return make_function(m_, spec, qualname);
    }

private:
    handle m_;
    handle dict_;
};

// A class statement: members are added in order to the namespace made by the
// metaclass's __prepare__, then the metaclass is called.
class ClassBuilder {
public:
    ClassBuilder(const Module& module, const char* name, std::initializer_list<handle> bases,
                 handle metaclass = {}, const char* doc = nullptr);

    const std::string& name() const noexcept { return name_; }
    std::string qualname(const char* member) const { return name_ + "." + member; }
    std::string mangled(const char* member) const { return mangle(name_, member); }

    // A plain member: `name = value`.
    ClassBuilder& attr(const char* name, handle value);
    // def name(...): a method whose qualname is Class.name.
    object method(const FunctionSpec& spec);
    ClassBuilder& def(const FunctionSpec& spec);
    ClassBuilder& def_static(const FunctionSpec& spec);
    ClassBuilder& def_class(const FunctionSpec& spec);
    // @<decorator> def name(...): the decorated function is the member.
    ClassBuilder& def_decorated(handle decorator, const FunctionSpec& spec);
    // A property from a getter, and an optional setter, made with `property_type`
    // (property or a subclass of it).
    ClassBuilder& def_property(const FunctionSpec& getter, const FunctionSpec* setter = nullptr,
                               handle property_type = {});

    // Calls the metaclass; functions defined above get the class as their `__class__`.
    object build();

private:
    const Module& module_;
    std::string name_;
    object bases_;
    object metaclass_;
    object ns_;
    std::vector<object> functions_;
};

// ---------------------------------------------------------------------------
// The GIL

// True in the interpreter's main thread (the one that runs signal handlers and
// finalizes the interpreter), once `ready()` has run.
bool is_main_thread() noexcept;

// Releases the GIL for its lifetime, as Py_BEGIN/END_ALLOW_THREADS do, around
// code that touches no Python object. A thread other than the main one that
// comes back while the interpreter finalizes would be ended by pthread_exit,
// whose unwinding cannot pass C++ frames (the process aborts): such a thread
// waits there for the process to exit instead.
class NoGil {
public:
    NoGil() noexcept : state_(PyEval_SaveThread()) {}
    ~NoGil() { restore(state_); }
    NoGil(const NoGil&) = delete;
    NoGil& operator=(const NoGil&) = delete;
    PyThreadState* state() const noexcept { return state_; }
    // Takes the GIL back for `state` (see above).
    static void restore(PyThreadState* state) noexcept;

private:
    PyThreadState* state_;
};

// ---------------------------------------------------------------------------
// try/finally

// try: body() finally: cleanup(). `cleanup` runs whether `body` returned or
// raised; an exception that `cleanup` raises replaces the pending one, which
// becomes its __context__, as the interpreter chains them.
template <class Body, class Cleanup>
void try_finally(Body&& body, Cleanup&& cleanup) {
    try {
        body();
    } catch (const error_already_set&) {
        Caught pending;
        try {
            cleanup();
        } catch (const error_already_set&) {
            Caught during;
            if (!during.value().is(pending.value()))
                PyException_SetContext(during.value().get(), borrow(pending.value()).release());
            during.reraise();
        }
        pending.reraise();
    } catch (...) {
        cleanup();
        throw;
    }
    cleanup();
}

}  // namespace pyx

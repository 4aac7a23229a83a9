// Implementation of the pyx layer: see pyx.h.
#include "pyx.h"

#include <structmember.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace pyx {

// ---------------------------------------------------------------------------
// Python operations

void raise_with(handle exc, std::initializer_list<handle> args) { raise_instance(call(exc, args)); }

// The no-argument raise() throws for a Python error that is already set, so each caller in this
// file sets the error first and calls raise() last.
void raise_instance(handle instance) {
    if (!PyExceptionInstance_Check(instance.get())) raise(PyExc_TypeError, "exceptions must derive from BaseException");
    // Passing the instance with its own type keeps this very object as the raised exception.
    // PyErr_SetObject also chains the exception being handled, if there is one, as its context.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance.get())), instance.get());
    raise();
}

// Takes the pending Python error out of the interpreter and owns it as an exception instance with
// its traceback. An error must be pending. Afterwards the error indicator is clear, so the handler
// can call Python code until reraise() or raise_in_handler() sets an error again.
Caught::Caught() {
#if PY_VERSION_HEX >= 0x030C0000
    value_ = steal(PyErr_GetRaisedException());
#else
    // Before 3.12 a pending error is three separate references, and the value may still be NULL or
    // just the constructor argument. Normalizing turns it into a real instance. The traceback must
    // then be attached by hand, or it would be lost when tb is released.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
    // PyErr_Fetch gave ownership of all three references; two are dropped here and the third moves
    // into value_.
    Py_XDECREF(type);
    Py_XDECREF(tb);
    value_ = steal(value);
#endif
    if (!value_) {
        PyErr_SetString(PyExc_SystemError, "no exception to catch");
        raise();
    }
}

// Puts the caught exception back as the pending error. value_ keeps its own reference, because the
// setters below take over the ones they are given.
void Caught::reraise() {
    PyObject* value = value_.get();
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(borrow(value).release());
#else
    // PyErr_Restore consumes three references. PyException_GetTraceback already returns a new one,
    // or NULL when there is no traceback, so it needs no borrow().
    PyErr_Restore(borrow(type_of(value)).release(), borrow(value).release(), PyException_GetTraceback(value));
#endif
    raise();
}

// Acts as a raise statement inside an except block: a class is first called without arguments to
// make the instance, and the caught exception becomes the context of the new one.
void Caught::raise_in_handler(handle new_exception) {
    object instance = borrow(new_exception);
    if (PyExceptionClass_Check(new_exception.get())) instance = call(new_exception);
    if (!PyExceptionInstance_Check(instance.get())) raise(PyExc_TypeError, "exceptions must derive from BaseException");
    // Raising the caught exception itself must not make it its own context, which would be a
    // cycle. PyException_SetContext takes over the reference, hence the release().
    if (!instance.is(value_)) PyException_SetContext(instance.get(), borrow(value_).release());
    // Restore, not SetObject: the context is the caught exception, whatever the
    // caller itself may be handling.
    PyObject* type = borrow(type_of(instance)).release();
    // The type was read in a statement of its own because release() empties instance, and C++ does
    // not fix the order in which arguments are evaluated.
    PyErr_Restore(type, instance.release(), nullptr);
    raise();
}

object tuple(std::initializer_list<handle> items) {
    object t = check(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (handle item : items) {
        // PyTuple_SET_ITEM takes over a reference, while a handle only borrows one, so each item
        // is counted up first.
        Py_INCREF(item.get());
        PyTuple_SET_ITEM(t.get(), i++, item.get());
    }
    return t;
}

// Lays the arguments out as the vectorcall protocol wants them: positional values, then keyword
// values, with the keyword names in a separate tuple. For f(a, b=1) the stack is [a, 1], nargs is
// 1 and names is ("b",).
object call_kw(handle f, std::initializer_list<handle> args, std::initializer_list<kw> kwargs) {
    const size_t nargs = args.size();
    const size_t total = nargs + kwargs.size();
    // Up to eight values fit in this array without a heap allocation. The stack holds borrowed
    // pointers only: the caller's handles must stay valid until the call returns.
    PyObject* small[8];
    std::vector<PyObject*> large;
    PyObject** stack = small;
    if (total > 8) {
        large.resize(total);
        stack = large.data();
    }
    size_t i = 0;
    for (handle a : args) stack[i++] = a.get();
    object names = check(PyTuple_New(static_cast<Py_ssize_t>(kwargs.size())));
    Py_ssize_t k = 0;
    for (const kw& item : kwargs) {
        Py_INCREF(item.name.get());
        PyTuple_SET_ITEM(names.get(), k++, item.name.get());
        stack[i++] = item.value.get();
    }
    // nargs counts the positional values alone; the callee finds the keyword values after them by
    // the length of names.
    return check(PYX_VECTORCALL(f.get(), stack, nargs, names.get()));
}

object call_method(handle o, handle name, std::initializer_list<handle> args) {
#if PY_VERSION_HEX >= 0x03090000
    // The receiver takes slot 0, so seven arguments fit before the vector is needed.
    PyObject* small[8];
    std::vector<PyObject*> large;
    PyObject** stack = small;
    if (args.size() + 1 > 8) {
        large.resize(args.size() + 1);
        stack = large.data();
    }
    stack[0] = o.get();
    size_t i = 1;
    for (handle a : args) stack[i++] = a.get();
    // The count includes the receiver. The offset flag lets the callee overwrite slot 0 for the
    // length of the call, which is allowed because the array belongs to this function.
    return check(PyObject_VectorcallMethod(name.get(), stack, (args.size() + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           nullptr));
#else
    object method = getattr(o, name);
    return call(method, args);
#endif
}

// Calls f(*args, **kwargs). PyObject_Call insists on a tuple, so null args become an empty one,
// while null kwargs may be passed on as they are.
object call_args(handle f, handle args, handle kwargs) {
    object empty;
    if (!args) empty = check(PyTuple_New(0));
    return check(PyObject_Call(f.get(), args ? args.get() : empty.get(), kwargs.get()));
}

// Assigns exactly n items of any iterable to out[0..n-1]. Items are stored as they arrive, so
// after an error the leading entries may already be replaced: with n = 3 and one item, out[0] is
// set before the ValueError.
void unpack(handle value, object* out, Py_ssize_t n) {
    PyObject* v = value.get();
    object it = steal(PyObject_GetIter(v));
    if (!it) {
        // The message is replaced only when the type has no way to iterate at all. A TypeError
        // raised inside an object's own __iter__ passes through unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(v)->tp_iter == nullptr && !PySequence_Check(v)) {
            PyErr_Clear();
            raise(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(v)->tp_name);
        }
        raise();
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        object item = next(it);
        if (!item) raise(PyExc_ValueError, "not enough values to unpack (expected %d, got %d)", (int)n, (int)i);
        out[i] = std::move(item);
    }
    // One item more than needed is requested to detect a surplus, so an endless iterator is
    // advanced n + 1 times and no further.
    object extra = next(it);
    if (extra) {
#if PY_VERSION_HEX >= 0x030E0000
        // Python 3.14 adds the real size to this message for exact lists, tuples and dicts. A dict
        // is not a variable-size object, so Py_SIZE would not give its length.
        if (PyList_CheckExact(v) || PyTuple_CheckExact(v) || PyDict_CheckExact(v)) {
            Py_ssize_t size = PyDict_CheckExact(v) ? PyDict_Size(v) : Py_SIZE(v);
            raise(PyExc_ValueError, "too many values to unpack (expected %d, got %zd)", (int)n, size);
        }
#endif
        raise(PyExc_ValueError, "too many values to unpack (expected %d)", (int)n);
    }
}

std::string mangle(const std::string& class_name, const std::string& name) {
    // Only __private names are mangled: not __dunder__ names, not dotted names.
    if (name.size() < 2 || name[0] != '_' || name[1] != '_') return name;
    if (name.size() >= 4 && name.compare(name.size() - 2, 2, "__") == 0) return name;
    if (name.find('.') != std::string::npos) return name;
    // Leading underscores of the class are dropped before one is put back: for class "_Foo" and
    // name "__x", start is 1 and the result is "_" + "Foo" + "__x" = "_Foo__x".
    size_t start = class_name.find_first_not_of('_');
    if (start == std::string::npos) return name;  // a class named only with underscores
    std::string mangled;
    mangled.reserve(1 + class_name.size() - start + name.size());
    mangled.push_back('_');
    mangled.append(class_name, start, std::string::npos);
    mangled.append(name);
    return mangled;
}

object docstring(const char* text) {
    object doc = str(text);
#if PY_VERSION_HEX >= 0x030D0000
    // As the compiler's clean-up of docstrings: tabs expanded, leading blanks
    // of the first line dropped, and the smallest indentation of the later
    // non-blank lines removed from every later line.
    doc = call_method(doc, ID(expandtabs));
    Py_ssize_t size;
    const char* utf8 = PyUnicode_AsUTF8AndSize(doc.get(), &size);
    if (utf8 == nullptr) raise();
    const std::string in(utf8, static_cast<size_t>(size));
    // The scan for the margin starts at the second line, because the indentation of the first is
    // removed separately and does not count.
    size_t p = in.find('\n');
    p = p == std::string::npos ? in.size() : p + 1;
    size_t margin = std::string::npos;
    while (p < in.size()) {
        size_t s = p;
        while (p < in.size() && in[p] == ' ') ++p;
        // Lines of blanks alone do not lower the margin. For "A\n    b\n      c" the later lines
        // indent by 4 and 6, so margin is 4 and the result is "A\nb\n  c".
        if (p < in.size() && in[p] != '\n') margin = std::min(margin, p - s);
        size_t nl = in.find('\n', p);
        p = nl == std::string::npos ? in.size() : nl + 1;
    }
    // No later line had any text, so there is nothing to cut from them.
    if (margin == std::string::npos) margin = 0;
    size_t first = in.find_first_not_of(' ');
    // A text of blanks alone ends up as an empty docstring.
    if (first == std::string::npos) first = in.size();
    if (first == 0 && margin == 0) return doc;
    std::string out;
    size_t nl = in.find('\n', first);
    size_t end = nl == std::string::npos ? in.size() : nl + 1;
    out.append(in, first, end - first);
    p = end;
    while (p < in.size()) {
        // The loop also stops at the first character that is not a blank, so a blank line shorter
        // than the margin keeps its newline: two spaces under a margin of 4 leave an empty line.
        for (size_t i = 0; i < margin && p < in.size() && in[p] == ' '; ++i) ++p;
        nl = in.find('\n', p);
        end = nl == std::string::npos ? in.size() : nl + 1;
        out.append(in, p, end - p);
        p = end;
    }
    return str(out);
#else
    // Before 3.13 the interpreter keeps docstrings exactly as they are written, and so does this.
    return doc;
#endif
}

// ---------------------------------------------------------------------------
// The function type

#if PY_VERSION_HEX < 0x030E0000
// Dictionaries carry a version that changes with every change to them: a
// module-level name looked up once stays valid while the module's namespace
// and the builtins keep their versions.
#  define PYX_GLOBAL_CACHE 1
// A function caches the first eight distinct global names it finds; further names take the full
// lookup at every use.
constexpr int kGlobalCacheSize = 8;
// One cached lookup of Frame::global(). The value counts only while the namespace has the same
// version, and the builtins are the same dictionary at the same version.
struct GlobalSlot {
    PyObject* name;      // owned
    PyObject* builtins;  // borrowed: compared by identity only
    uint64_t globals_version;
    uint64_t builtins_version;
    PyObject* value;     // owned
};
#  if defined(__GNUC__)
#    pragma GCC diagnostic push
#    pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#  endif
inline uint64_t dict_version(PyObject* d) { return reinterpret_cast<PyDictObject*>(d)->ma_version_tag; }
#  if defined(__GNUC__)
#    pragma GCC diagnostic pop
#  endif
#endif

// A native function that offers the attributes of a Python function. The PyObject pointers are
// owned references, and function_dealloc() releases them. The interpreter reaches the vectorcall
// field through the offset that ready() puts in the type.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* defaults;     // tuple or NULL
    PyObject* kwdefaults;   // dict or NULL
    PyObject* annotations;  // dict or NULL
    PyObject* dict;
    PyObject* globals;      // the module's namespace
    PyObject* code;         // describes the parameters to inspect
    // Set by ClassBuilder::build() once the class exists; Frame::super() needs it.
    PyObject* klass;        // the defining class, or NULL
    // The order is positional parameters, keyword-only ones, *args, **kwargs, and an index here is
    // also the index in the locals of a call. For f(a, *args, k, **kw) it is (a, k, args, kw),
    // with argcount 1 and kwonlycount 1.
    PyObject* varnames;     // tuple: parameters, then *args and **kwargs names
    PyObject* weakreflist;
    Impl impl;
    int argcount;
    int kwonlycount;
    bool has_varargs;
    bool has_varkw;
    uint64_t str_checked;   // bit i: parameter i must be exactly str or None
#ifdef PYX_GLOBAL_CACHE
    // Only the first ncached slots are initialized; the rest of the array is raw memory and must
    // not be read.
    int ncached;
    GlobalSlot cached[kGlobalCacheSize];
#endif
};

namespace {

// Size of the fixed locals array in function_vectorcall(). make_function() refuses anything
// larger, so the binding code does not check it again.
constexpr int kMaxLocals = 32;

// Only the header is set here; ready() fills in the rest before the first function is made.
PyTypeObject FunctionType = {PyVarObject_HEAD_INIT(nullptr, 0)};

FunctionObject* as_function(PyObject* o) { return reinterpret_cast<FunctionObject*>(o); }

// The name the interpreter uses in messages about a bad call.
PyObject* call_name(FunctionObject* f) {
#if PY_VERSION_HEX >= 0x030A0000
    // Python 3.10 switched these messages to the qualified name: "A.f() takes ..." instead of "f()
    // takes ...".
    return f->qualname;
#else
    return f->name;
#endif
}

// The messages of bad calls are built directly: formatting them through
// PyUnicode_FromFormat would cost most of a failed call.
struct Message {
    std::string text;
    // Turns false when a name has no UTF-8 form, such as one with a lone surrogate.
    // raise_type_error() then sets nothing, and the caller falls back to PyErr_Format.
    bool ok = true;
    Message& operator<<(const char* s) {
        text += s;
        return *this;
    }
    Message& operator<<(Py_ssize_t n) {
        text += std::to_string(n);
        return *this;
    }
    Message& operator<<(PyObject* unicode) {
        Py_ssize_t size;
        const char* utf8 = PyUnicode_AsUTF8AndSize(unicode, &size);
        if (utf8 == nullptr) {
            ok = false;
            PyErr_Clear();
        } else {
            text.append(utf8, static_cast<size_t>(size));
        }
        return *this;
    }
    // %.200s: at most 200 characters of a UTF-8 text.
    Message& limited(const char* s) {
        size_t chars = 0, i = 0;
        for (; s[i] != '\0'; ++i) {
            // Bytes of the form 10xxxxxx continue a character and are not counted. The loop stops
            // at the first byte of character 201, so a character is not cut in half.
            if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && chars++ == 200) break;
        }
        text.append(s, i);
        return *this;
    }
    // Sets TypeError with the text; false when a part could not be encoded.
    bool raise_type_error() {
        if (!ok) return false;
        // If this allocation fails, its MemoryError is the pending error, so true is still right:
        // some error is set.
        object msg = steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
        if (msg) PyErr_SetObject(PyExc_TypeError, msg.get());
        return true;
    }
};

// Examples: f(a, b=1) called with three values gives "f() takes from 1 to 2 positional arguments
// but 3 were given". With f(a, *, k), the call f(1, 2, k=3) gives "... but 2 positional arguments
// (and 1 keyword-only argument) were given".
void too_many_positional(FunctionObject* f, Py_ssize_t given, PyObject* defaults, PyObject* const* locals) {
    Py_ssize_t kwonly_given = 0;
    for (int i = f->argcount; i < f->argcount + f->kwonlycount; ++i)
        if (locals[i] != nullptr) ++kwonly_given;
    Py_ssize_t defcount = defaults == nullptr ? 0 : PyTuple_GET_SIZE(defaults);
    Message m;
    m << call_name(f) << "() takes ";
    if (defcount) {
        m << "from " << static_cast<Py_ssize_t>(f->argcount - defcount) << " to " << static_cast<Py_ssize_t>(f->argcount)
          << " positional arguments";
    } else {
        m << static_cast<Py_ssize_t>(f->argcount) << (f->argcount != 1 ? " positional arguments" : " positional argument");
    }
    m << " but " << given;
    if (kwonly_given) {
        m << (given != 1 ? " positional arguments" : " positional argument") << " (and " << kwonly_given
          << (kwonly_given != 1 ? " keyword-only arguments)" : " keyword-only argument)");
    }
    m << (given == 1 && !kwonly_given ? " was given" : " were given");
    if (!m.raise_type_error()) PyErr_Format(PyExc_TypeError, "%U() takes too many positional arguments", call_name(f));
}

// Names every unbound parameter in the half-open range from start to end. It must run before
// defaults are filled in for that range. The list reads 'a', then 'a' and 'b', then 'a', 'b', and
// 'c' as it grows.
void missing_arguments(FunctionObject* f, const char* kind, int start, int end, PyObject* const* locals) {
    std::vector<PyObject*> names;
    for (int i = start; i < end; ++i)
        if (locals[i] == nullptr) names.push_back(PyTuple_GET_ITEM(f->varnames, i));
    const size_t len = names.size();
    Message m;
    m << call_name(f) << "() missing " << static_cast<Py_ssize_t>(len) << " required " << kind
      << (len == 1 ? " argument: " : " arguments: ");
    // Parameter names are identifiers, whose repr() is the name in quotes.
    for (size_t i = 0; i < len; ++i) {
        if (i > 0) m << (len == 2 ? " and " : (i + 1 == len ? ", and " : ", "));
        m << "'" << names[i] << "'";
    }
    if (!m.raise_type_error()) PyErr_Format(PyExc_TypeError, "%U() missing required arguments", call_name(f));
}

#if PY_VERSION_HEX >= 0x030D0000
// The interpreter's "Did you mean" suggestion: the closest parameter name by
// its weighted Levenshtein distance, if close enough.
constexpr size_t kMoveCost = 2, kCaseCost = 1, kMaxStringSize = 40;

size_t substitution_cost(char a, char b) {
    // Upper and lower case of a letter share their low five bits, so a difference there rules out
    // a mere change of case at once.
    if ((a & 31) != (b & 31)) return kMoveCost;
    if (a == b) return 0;
    if ('A' <= a && a <= 'Z') a += 'a' - 'A';
    if ('A' <= b && b <= 'Z') b += 'a' - 'A';
    // With case folded, "a" against "A" costs 1, and two different characters cost 2.
    return a == b ? kCaseCost : kMoveCost;
}

// Cost of turning one name into the other, where an insertion, a deletion or a replacement costs 2
// and a change of case costs 1. Any result above max_cost only means "too far", not the real
// distance.
size_t levenshtein(const char* a, size_t a_size, const char* b, size_t b_size, size_t max_cost) {
    while (a_size && b_size && a[0] == b[0]) ++a, ++b, --a_size, --b_size;
    while (a_size && b_size && a[a_size - 1] == b[b_size - 1]) --a_size, --b_size;
    // With the common ends cut off, only insertions may be left: "nme" against "name" leaves
    // nothing and "a", so the cost is 2.
    if (a_size == 0 || b_size == 0) return (a_size + b_size) * kMoveCost;
    // Also keeps the indexes into buffer within its 40 entries.
    if (a_size > kMaxStringSize || b_size > kMaxStringSize) return max_cost + 1;
    // The shorter name becomes a, which buffer is indexed by.
    if (b_size < a_size) {
        std::swap(a, b);
        std::swap(a_size, b_size);
    }
    // The difference in length alone forces that many insertions, so the table need not be
    // computed.
    if ((b_size - a_size) * kMoveCost > max_cost) return max_cost + 1;
    size_t buffer[kMaxStringSize];
    size_t tmp = kMoveCost;
    // Row zero of the table: the cost of building each prefix of a from nothing, 2, 4, 6 and so
    // on. Only one row is kept and is overwritten in place.
    for (size_t i = 0; i < a_size; ++i, tmp += kMoveCost) buffer[i] = tmp;
    size_t result = 0;
    for (size_t bi = 0; bi < b_size; ++bi) {
        // distance is the diagonal cell and result the cell to the left. Starting result at the
        // same value, not one move higher, changes nothing, because a replacement from the
        // diagonal costs at most one move.
        size_t distance = result = bi * kMoveCost;
        size_t minimum = SIZE_MAX;
        for (size_t i = 0; i < a_size; ++i) {
            size_t substitute = distance + substitution_cost(b[bi], a[i]);
            // buffer[i] still holds the cell of the row above. It must be read after substitute
            // has used the old diagonal and before the new result overwrites it.
            distance = buffer[i];
            size_t insert_delete = std::min(result, distance) + kMoveCost;
            result = std::min(insert_delete, substitute);
            buffer[i] = result;
            minimum = std::min(minimum, result);
        }
        // Every later cell builds on this row and costs do not fall, so the limit can no longer be
        // met.
        if (minimum > max_cost) return max_cost + 1;
    }
    return result;
}

// Returns a borrowed reference into varnames, or NULL when no name is close enough. It leaves no
// error pending, because the caller goes on to set its own TypeError.
PyObject* suggest_keyword(FunctionObject* f, PyObject* keyword) {
    Py_ssize_t name_size;
    const char* name = PyUnicode_AsUTF8AndSize(keyword, &name_size);
    if (name == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject* suggestion = nullptr;
    size_t best = SIZE_MAX;
    for (int i = 0; i < f->argcount + f->kwonlycount; ++i) {
        PyObject* item = PyTuple_GET_ITEM(f->varnames, i);
        if (PyUnicode_Compare(item, keyword) == 0) continue;
        Py_ssize_t item_size;
        const char* candidate = PyUnicode_AsUTF8AndSize(item, &item_size);
        if (candidate == nullptr) {
            PyErr_Clear();
            return nullptr;
        }
        // The limit grows with the lengths of both names. For "nme" and "name" it is (3 + 4 + 3) *
        // 2 / 6 = 3, and their distance of 2 is accepted.
        size_t max_distance = static_cast<size_t>((name_size + item_size + 3) * kMoveCost / 6);
        // A later candidate must be strictly closer, so the earliest parameter wins a tie. best
        // does not reach 0, since an equal name is skipped above.
        max_distance = std::min(max_distance, best - 1);
        size_t d = levenshtein(name, name_size, candidate, item_size, max_distance);
        if (d > max_distance) continue;
        if (suggestion == nullptr || d < best) {
            suggestion = item;
            best = d;
        }
    }
    return suggestion;
}
#endif

void unexpected_keyword(FunctionObject* f, PyObject* keyword) {
#if PY_VERSION_HEX >= 0x030D0000
    if (PyObject* suggestion = suggest_keyword(f, keyword)) {
        PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'. Did you mean '%S'?",
                     call_name(f), keyword, suggestion);
        return;
    }
#endif
    Message m;
    m << call_name(f) << "() got an unexpected keyword argument '" << keyword << "'";
    if (!m.raise_type_error())
        PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", call_name(f), keyword);
}

// Checks the parameters annotated `str`, then runs the body with the bound arguments.
PyObject* run_body(FunctionObject* f, PyObject* const* locals) noexcept {
    // Each step clears the lowest set bit: for binary 101 it checks parameter 0, then parameter 2.
    // The bits number the parameters as locals does.
    for (uint64_t bits = f->str_checked; bits != 0; bits &= bits - 1) {
        const int i = __builtin_ctzll(bits);
        PyObject* v = locals[i];
        // An instance of a subclass of str is refused as well; None passes.
        if (v != Py_None && !PyUnicode_CheckExact(v)) {
            Message m;
            m << "Argument '";
            m.limited(PyUnicode_AsUTF8(PyTuple_GET_ITEM(f->varnames, i)));
            m << "' has incorrect type (expected ";
            m.limited(PyUnicode_Type.tp_name);
            m << ", got ";
            m.limited(Py_TYPE(v)->tp_name);
            m << ")";
            m.raise_type_error();
            return nullptr;
        }
    }
    // From here on every path has to reach Py_LeaveRecursiveCall(), or the interpreter's depth
    // count would drift.
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    // The body may drop the last other reference to the function.
    object self = borrow(reinterpret_cast<PyObject*>(f));
    PyObject* result = guard([&] { return f->impl(Frame(f, locals)); });
    Py_LeaveRecursiveCall();
    return result;
}

// Binds positional and keyword arguments to the parameters, as the
// interpreter does for a Python function, then runs the body.
PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    FunctionObject* f = as_function(callable);
    // The upper bit of nargsf is a flag, which PyVectorcall_NARGS strips.
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // total counts the parameters that can be named in a call. The collecting slots follow them:
    // for f(a, *args, k, **kw), total is 2, args is slot 2 and kw is slot 3.
    const int total = f->argcount + f->kwonlycount;
    const int nslots = total + (f->has_varargs ? 1 : 0) + (f->has_varkw ? 1 : 0);
    // The common call: every parameter given by position, nothing to collect.
    if (kwnames == nullptr && nargs == total && nslots == total) return run_body(f, args);

    // The entries are borrowed. Their owners are the caller's arguments and the local objects
    // below, which therefore have to live until run_body() returns.
    PyObject* locals[kMaxLocals];
    // NULL means "not bound yet"; the checks for duplicates, for missing arguments and for
    // defaults all rely on it.
    for (int i = 0; i < nslots; ++i) locals[i] = nullptr;
    // Defaults may be replaced while the body runs; hold the ones in use.
    object defaults = borrow(f->defaults);
    object kwdefaults = borrow(f->kwdefaults);
    object varargs, varkw;

    if (f->has_varkw) {
        varkw = steal(PyDict_New());
        if (!varkw) return nullptr;
        locals[total + (f->has_varargs ? 1 : 0)] = varkw.get();
    }
    // Surplus positional values go into *args, or are reported further down if there is none. For
    // f(a, *args) called with three values, ncopy is 1 and the tuple holds two.
    const Py_ssize_t ncopy = nargs < f->argcount ? nargs : f->argcount;
    for (Py_ssize_t i = 0; i < ncopy; ++i) locals[i] = args[i];
    if (f->has_varargs) {
        varargs = steal(PyTuple_New(nargs - ncopy));
        if (!varargs) return nullptr;
        for (Py_ssize_t i = ncopy; i < nargs; ++i) {
            Py_INCREF(args[i]);
            PyTuple_SET_ITEM(varargs.get(), i - ncopy, args[i]);
        }
        locals[total] = varargs.get();
    }

    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        // Keyword values follow the positional ones in args, in the order of kwnames.
        PyObject* value = args[nargs + k];
        if (!PyUnicode_Check(keyword)) {
            PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", call_name(f));
            return nullptr;
        }
        int found = -1;
        // Parameter names are interned, and so are the keywords of ordinary calls, so comparing
        // pointers usually finds the match without comparing text.
        for (int i = 0; i < total; ++i) {
            if (PyTuple_GET_ITEM(f->varnames, i) == keyword) {
                found = i;
                break;
            }
        }
        if (found < 0) {
            for (int i = 0; i < total; ++i) {
                // Reached for keywords built at run time, which may be equal without being the
                // same object. The comparison can run Python code for a subclass of str, so it can
                // fail.
                int eq = PyObject_RichCompareBool(keyword, PyTuple_GET_ITEM(f->varnames, i), Py_EQ);
                if (eq < 0) return nullptr;
                if (eq) {
                    found = i;
                    break;
                }
            }
        }
        if (found < 0) {
            if (!varkw) {
                unexpected_keyword(f, keyword);
                return nullptr;
            }
            if (PyDict_SetItem(varkw.get(), keyword, value) < 0) return nullptr;
            continue;
        }
        // Already bound by position or by an earlier keyword, as in f(1, a=2) for a parameter a.
        if (locals[found] != nullptr) {
            Message m;
            m << call_name(f) << "() got multiple values for argument '" << keyword << "'";
            if (!m.raise_type_error())
                PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", call_name(f), keyword);
            return nullptr;
        }
        locals[found] = value;
    }

    // Checked only after the keywords are bound, because the message counts the keyword-only
    // arguments given.
    if (nargs > f->argcount && !f->has_varargs) {
        too_many_positional(f, nargs, defaults.get(), locals);
        return nullptr;
    }
    if (nargs < f->argcount) {
        const Py_ssize_t defcount = defaults ? PyTuple_GET_SIZE(defaults.get()) : 0;
        // m is the number of parameters without a default. For f(a, b, c=1, d=2) it is 4 - 2 = 2,
        // so the call f(1) finds b missing.
        const Py_ssize_t m = f->argcount - defcount;
        for (Py_ssize_t i = nargs; i < m; ++i) {
            if (locals[i] == nullptr) {
                missing_arguments(f, "positional", static_cast<int>(nargs), static_cast<int>(m), locals);
                return nullptr;
            }
        }
        // Starts at the first default that no positional value covers. In the same example f(1, 2,
        // 3) has nargs 3, so i starts at 1 and only d is filled. Parameters bound by keyword keep
        // their value.
        for (Py_ssize_t i = nargs > m ? nargs - m : 0; i < defcount; ++i) {
            if (locals[m + i] == nullptr) locals[m + i] = PyTuple_GET_ITEM(defaults.get(), i);
        }
    }
    if (f->kwonlycount > 0) {
        bool missing = false;
        for (int i = f->argcount; i < total; ++i) {
            if (locals[i] != nullptr) continue;
            if (kwdefaults) {
                PyObject* def = PyDict_GetItemWithError(kwdefaults.get(), PyTuple_GET_ITEM(f->varnames, i));
                if (def != nullptr) {
                    locals[i] = def;
                    continue;
                }
                // NULL alone means the name has no default; only a pending error marks a failed
                // lookup.
                if (PyErr_Occurred()) return nullptr;
            }
            // The loop goes on after a miss, so that the message can list all the missing names.
            missing = true;
        }
        if (missing) {
            missing_arguments(f, "keyword-only", f->argcount, total, locals);
            return nullptr;
        }
    }
    // Keyword-only defaults come from a dict that the body could change: hold
    // each value for the call.
    object kwdefaults_used;
    if (kwdefaults && f->kwonlycount > 0) {
        kwdefaults_used = steal(PyTuple_New(f->kwonlycount));
        if (!kwdefaults_used) return nullptr;
        // The check above has returned if any keyword-only slot was still empty, so none of these
        // entries is NULL.
        for (int i = 0; i < f->kwonlycount; ++i) {
            Py_INCREF(locals[f->argcount + i]);
            PyTuple_SET_ITEM(kwdefaults_used.get(), i, locals[f->argcount + i]);
        }
    }
    return run_body(f, locals);
}

// Makes functions behave as methods: read through an instance they give a bound method, read
// through the class, where obj is NULL, the function itself.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) noexcept {
    if (obj == Py_None || obj == nullptr) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

int function_traverse(PyObject* o, visitproc visit, void* arg) {
    FunctionObject* f = as_function(o);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->dict);
    Py_VISIT(f->globals);
    Py_VISIT(f->code);
    Py_VISIT(f->klass);
    Py_VISIT(f->varnames);
#ifdef PYX_GLOBAL_CACHE
    for (int i = 0; i < f->ncached; ++i) Py_VISIT(f->cached[i].value);
#endif
    return 0;
}

// Breaks reference cycles, such as the one between a class and its methods. name, qualname and
// varnames stay until function_dealloc(), because the getters and function_repr() read them
// without a check for NULL.
int function_clear(PyObject* o) {
    FunctionObject* f = as_function(o);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->code);
    Py_CLEAR(f->klass);
#ifdef PYX_GLOBAL_CACHE
    // The count drops to zero before any reference does: releasing a value can run Python code
    // that reaches this function again, and it must not find a slot that is half cleared.
    const int n = f->ncached;
    f->ncached = 0;
    for (int i = 0; i < n; ++i) {
        Py_CLEAR(f->cached[i].value);
        Py_CLEAR(f->cached[i].name);
    }
#endif
    return 0;
}

void function_dealloc(PyObject* o) {
    FunctionObject* f = as_function(o);
    // Untracked first, so that a collection started by the releases below does not visit a
    // function that is partly torn down.
    PyObject_GC_UnTrack(o);
    // Weak references go while the fields are still intact, because their callbacks can run Python
    // code.
    if (f->weakreflist != nullptr) PyObject_ClearWeakRefs(o);
    function_clear(o);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->varnames);
    PyObject_GC_Del(o);
}

PyObject* function_repr(PyObject* o) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(o)->qualname, o);
}

PyObject* get_name(PyObject* o, void*) {
    Py_INCREF(as_function(o)->name);
    return as_function(o)->name;
}
int set_name(PyObject* o, PyObject* value, void*) {
    // Deleting the attribute arrives here as a NULL value and is refused, so name is not NULL once
    // the function is built.
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__name__ must be set to a string object");
        return -1;
    }
    Py_INCREF(value);
    // Py_SETREF stores the new value before it releases the old one, so code run by that release
    // sees a valid field.
    Py_SETREF(as_function(o)->name, value);
    return 0;
}
PyObject* get_qualname(PyObject* o, void*) {
    Py_INCREF(as_function(o)->qualname);
    return as_function(o)->qualname;
}
int set_qualname(PyObject* o, PyObject* value, void*) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__qualname__ must be set to a string object");
        return -1;
    }
    Py_INCREF(value);
    Py_SETREF(as_function(o)->qualname, value);
    return 0;
}
PyObject* get_defaults(PyObject* o, void*) {
    PyObject* v = as_function(o)->defaults;
    if (v == nullptr) v = Py_None;
    Py_INCREF(v);
    return v;
}
int set_defaults(PyObject* o, PyObject* value, void*) {
    // None and deletion both store NULL, which stands for "no defaults". A call already in
    // progress keeps the tuple it took at its start.
    if (value == Py_None) value = nullptr;
    if (value != nullptr && !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    Py_XINCREF(value);
    Py_XSETREF(as_function(o)->defaults, value);
    return 0;
}
PyObject* get_kwdefaults(PyObject* o, void*) {
    PyObject* v = as_function(o)->kwdefaults;
    if (v == nullptr) v = Py_None;
    Py_INCREF(v);
    return v;
}
int set_kwdefaults(PyObject* o, PyObject* value, void*) {
    if (value == Py_None) value = nullptr;
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
        return -1;
    }
    Py_XINCREF(value);
    Py_XSETREF(as_function(o)->kwdefaults, value);
    return 0;
}
PyObject* get_annotations(PyObject* o, void*) {
    FunctionObject* f = as_function(o);
    // The dict is created on first use and stored, so that entries added through the returned
    // object persist.
    if (f->annotations == nullptr) {
        f->annotations = PyDict_New();
        if (f->annotations == nullptr) return nullptr;
    }
    Py_INCREF(f->annotations);
    return f->annotations;
}
int set_annotations(PyObject* o, PyObject* value, void*) {
    if (value == Py_None) value = nullptr;
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XINCREF(value);
    Py_XSETREF(as_function(o)->annotations, value);
    return 0;
}
PyObject* get_code(PyObject* o, void*) {
    Py_INCREF(as_function(o)->code);
    return as_function(o)->code;
}
PyObject* get_globals(PyObject* o, void*) {
    Py_INCREF(as_function(o)->globals);
    return as_function(o)->globals;
}
// A Python function without captured variables also reports None here.
PyObject* get_closure(PyObject*, void*) { Py_RETURN_NONE; }

// An entry without a setter is read-only from Python.
PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__closure__", get_closure, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// These two can be assigned from Python, and a NULL field reads as None.
PyMemberDef function_members[] = {
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Pickled by reference, as a Python function is: by its qualified name.
PyObject* function_reduce(PyObject* o, PyObject*) {
    Py_INCREF(as_function(o)->qualname);
    return as_function(o)->qualname;
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// Lazy iterator type

struct LazyIterObject {
    PyObject_HEAD
    LazyNext next;
    LazyIterState* state;  // NULL once exhausted or failed
};

PyTypeObject LazyIterType = {PyVarObject_HEAD_INIT(nullptr, 0)};

int lazy_traverse(PyObject* o, visitproc visit, void* arg) {
    LazyIterObject* it = reinterpret_cast<LazyIterObject*>(o);
    // A finished iterator has no state left to visit.
    if (it->state != nullptr)
        for (object& s : it->state->slot) Py_VISIT(s.get());
    return 0;
}

int lazy_clear(PyObject* o) {
    LazyIterObject* it = reinterpret_cast<LazyIterObject*>(o);
    LazyIterState* state = it->state;
    // The state is detached before it is deleted: releasing its slots can run code that calls
    // next() on this same iterator, which then finds it exhausted.
    it->state = nullptr;
    delete state;
    return 0;
}

void lazy_dealloc(PyObject* o) {
    PyObject_GC_UnTrack(o);
    lazy_clear(o);
    PyObject_GC_Del(o);
}

PyObject* lazy_next(PyObject* o) {
    LazyIterObject* it = reinterpret_cast<LazyIterObject*>(o);
    // NULL without a pending error is how an iterator tells the interpreter that it has ended.
    if (it->state == nullptr) return nullptr;
    PyObject* item = guard([&] { return it->next(*it->state); });
    // Dropping the state at once releases the held objects and makes every later next() report the
    // end, even after an error.
    if (item == nullptr) lazy_clear(o);  // done, or failed: finished either way
    return item;
}

bool g_ready = false;
unsigned long g_main_thread = 0;  // known once ready() ran

}  // namespace

// Answers false for every thread until ready() has recorded the main one.
bool is_main_thread() noexcept { return g_main_thread != 0 && PyThread_get_thread_ident() == g_main_thread; }

void NoGil::restore(PyThreadState* state) noexcept {
    // Once the interpreter is shutting down, a thread that asks for the GIL can be ended on the
    // spot or never get it, without an orderly unwinding of its C++ frames. Such a thread is
    // parked here until the process exits; the main thread still has to pass.
    if (PYX_IS_FINALIZING() && g_main_thread != 0 && !is_main_thread()) {
        // pause() returns after a handled signal, hence the endless loop.
        for (;;) ::pause();
    }
    PyEval_RestoreThread(state);
}

// Fills in both types and records the main thread. make_function() calls it every time, so later
// calls return at once; make_lazy_iterator() does not call it and needs it to have run.
void ready() {
    if (g_ready) return;
    {
        object threading = check(PyImport_ImportModule("threading"));
        // The main thread is asked for by name because the thread running this may be a different
        // one.
        object main_thread = call_method(threading, ID(main_thread));
        const unsigned long ident = PyLong_AsUnsignedLong(getattr(main_thread, ID(ident)).get());
        // The conversion has no return value reserved for failure, so the error indicator is what
        // tells.
        if (PyErr_Occurred()) raise();
        g_main_thread = ident;
    }
    // type(f).__name__ then reads as it does for a Python function, yet this is a separate type,
    // and is_function() recognizes only this one.
    FunctionType.tp_name = "function";
    FunctionType.tp_basicsize = sizeof(FunctionObject);
    // The method-descriptor flag lets obj.f(x) pass obj as the first argument without creating a
    // bound method. It requires function_descr_get() to bind in just that way.
    FunctionType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR |
                            PYX_TPFLAGS_HAVE_VECTORCALL;
    FunctionType.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    // Serves callers that pass a tuple and a dict, by converting them to the vectorcall form.
    FunctionType.tp_call = PyVectorcall_Call;
    FunctionType.tp_descr_get = function_descr_get;
    FunctionType.tp_dealloc = function_dealloc;
    FunctionType.tp_traverse = function_traverse;
    FunctionType.tp_clear = function_clear;
    FunctionType.tp_repr = function_repr;
    FunctionType.tp_getset = function_getset;
    FunctionType.tp_members = function_members;
    FunctionType.tp_methods = function_methods;
    FunctionType.tp_dictoffset = offsetof(FunctionObject, dict);
    FunctionType.tp_weaklistoffset = offsetof(FunctionObject, weakreflist);
    check(PyType_Ready(&FunctionType));

    // Only iteration is provided under this name: there is no send(), throw() or close().
    LazyIterType.tp_name = "generator";
    LazyIterType.tp_basicsize = sizeof(LazyIterObject);
    LazyIterType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    LazyIterType.tp_dealloc = lazy_dealloc;
    LazyIterType.tp_traverse = lazy_traverse;
    LazyIterType.tp_clear = lazy_clear;
    LazyIterType.tp_iter = PyObject_SelfIter;
    LazyIterType.tp_iternext = lazy_next;
    check(PyType_Ready(&LazyIterType));
    // Set last, so that a failed attempt is repeated by the next call.
    g_ready = true;
}

// The caller must not pass more slots than LazyIterState has. next runs once per item on that
// state until it returns NULL.
object make_lazy_iterator(LazyNext next, std::initializer_list<handle> slots) {
    LazyIterObject* it = PyObject_GC_New(LazyIterObject, &LazyIterType);
    if (it == nullptr) raise();
    it->next = next;
    // Set before result takes ownership: if creating the state throws, lazy_dealloc() runs and has
    // to find NULL here.
    it->state = nullptr;
    object result = steal(reinterpret_cast<PyObject*>(it));
    it->state = new LazyIterState();
    size_t i = 0;
    for (handle s : slots) it->state->slot[i++] = borrow(s);
    // Tracked only when complete, so the collector does not visit an object that is half built.
    PyObject_GC_Track(result.get());
    return result;
}

bool is_function(handle o) noexcept { return Py_TYPE(o.get()) == &FunctionType; }

// The function must be one made by make_function(), since the cast is not checked. It owns the
// class, which usually owns the function in turn; function_traverse() lets the collector see that
// cycle.
void set_defining_class(handle function, handle cls) noexcept {
    Py_XINCREF(cls.get());
    Py_XSETREF(as_function(function.get())->klass, cls.get());
}

namespace {

// A code object that describes the parameters, so that `inspect` reads the
// signature as it does for a Python function.
object make_code(handle module, FunctionObject* f, const char* qualname) {
    // Modules without a __file__, such as built-in ones, use the module's name in its place.
    object filename = steal(PyObject_GetAttrString(module.get(), "__file__"));
    if (!filename) {
        PyErr_Clear();
        filename = getattr(module, ID(__name__));
    }
    // PyCode_NewEmpty yields a valid code object without parameters; its replace() method then
    // returns a copy with the parameter data filled in.
    object empty = check(reinterpret_cast<PyObject*>(
        PyCode_NewEmpty(PyUnicode_AsUTF8(filename.get()), PyUnicode_AsUTF8(f->name), 1)));
    if (PyErr_Occurred()) raise();
    int flags = CO_OPTIMIZED | CO_NEWLOCALS;
    // These flags tell a reader of the code object that names after the counted parameters are
    // *args and **kwargs.
    if (f->has_varargs) flags |= CO_VARARGS;
    if (f->has_varkw) flags |= CO_VARKEYWORDS;
    object replace = getattr(empty, ID(replace));
    object argcount = check(PyLong_FromLong(f->argcount));
    object kwonly = check(PyLong_FromLong(f->kwonlycount));
    object flags_obj = check(PyLong_FromLong(flags));
    // co_nlocals has to match the length of co_varnames, so it is taken from the tuple itself.
    object nlocals = check(PyLong_FromSsize_t(PyTuple_GET_SIZE(f->varnames)));
#if PY_VERSION_HEX >= 0x030B0000
    object qual = str(qualname);
    return call_kw(replace, {},
                   {{ID(co_argcount), argcount}, {ID(co_kwonlyargcount), kwonly}, {ID(co_nlocals), nlocals},
                    {ID(co_varnames), f->varnames}, {ID(co_flags), flags_obj}, {ID(co_qualname), qual}});
#else
    (void)qualname;
    return call_kw(replace, {},
                   {{ID(co_argcount), argcount}, {ID(co_kwonlyargcount), kwonly}, {ID(co_nlocals), nlocals},
                    {ID(co_varnames), f->varnames}, {ID(co_flags), flags_obj}});
#endif
}

}  // namespace

// Builds the function in stages. The fields are first put into a state that function_dealloc() can
// handle, then filled one by one, so that an exception at any stage releases what exists so far.
object make_function(handle module, const FunctionSpec& spec, const char* qualname) {
    ready();
    const size_t nslots =
        spec.params.size() + spec.kwonly.size() + (spec.varargs ? 1 : 0) + (spec.varkw ? 1 : 0);
    // The slots of *args and **kwargs count towards the limit as well: 30 parameters plus both
    // collectors just fit.
    if (nslots > kMaxLocals || spec.params.size() + spec.kwonly.size() > 64) {
        PyErr_SetString(PyExc_SystemError, "too many parameters for a native function");
        raise();
    }
    FunctionObject* f = PyObject_GC_New(FunctionObject, &FunctionType);
    if (f == nullptr) raise();
    f->vectorcall = function_vectorcall;
    // PyObject_GC_New does not clear the fields, so each pointer needs a NULL before the first
    // step that can throw.
    f->name = f->qualname = f->module = f->doc = nullptr;
    f->defaults = f->kwdefaults = f->annotations = f->dict = f->globals = f->code = f->klass = nullptr;
    f->varnames = f->weakreflist = nullptr;
    f->impl = spec.impl;
    f->argcount = static_cast<int>(spec.params.size());
    f->kwonlycount = static_cast<int>(spec.kwonly.size());
    f->has_varargs = spec.varargs != nullptr;
    f->has_varkw = spec.varkw != nullptr;
    f->str_checked = 0;
#ifdef PYX_GLOBAL_CACHE
    f->ncached = 0;
#endif
    // From here on result owns f, and every exception below releases it.
    object result = steal(reinterpret_cast<PyObject*>(f));

    f->name = check(PyUnicode_InternFromString(spec.name)).release();
    f->qualname = check(PyUnicode_FromString(qualname ? qualname : spec.name)).release();
    f->module = getattr(module, ID(__name__)).release();
    f->doc = spec.doc ? docstring(spec.doc).release() : borrow(Py_None).release();
    // The live dictionary of the module is kept, not a copy, so later changes to module-level
    // names are seen by the function.
    f->globals = borrow(PyModule_GetDict(module.get())).release();

    object varnames = check(PyTuple_New(static_cast<Py_ssize_t>(nslots)));
    object annotations = dict();
    Py_ssize_t i = 0;
    auto add = [&](const Param& p) {
        object n = check(PyUnicode_InternFromString(p.name));
        // Must come before the i++ below: bit i has to carry the index this parameter gets in
        // varnames and in locals.
        if (p.str_checked) f->str_checked |= uint64_t(1) << i;
        if (p.annotation) setitem(annotations, n, p.annotation);
        PyTuple_SET_ITEM(varnames.get(), i++, n.release());
    };
    // The order of these four steps fixes the slot numbers that function_vectorcall() binds to and
    // the order that code objects expect.
    for (const Param& p : spec.params) add(p);
    for (const Param& p : spec.kwonly) add(p);
    if (spec.varargs) add(Param{spec.varargs});
    if (spec.varkw) add(Param{spec.varkw});
    if (spec.has_return_annotation) setitem(annotations, ID(return), spec.return_annotation);
    f->varnames = varnames.release();
    f->annotations = annotations.release();
    // None counts as "no defaults" and leaves the field NULL, the only form the binding code tests
    // for.
    if (spec.defaults && !spec.defaults.is_none()) f->defaults = borrow(spec.defaults).release();
    if (spec.kwdefaults && !spec.kwdefaults.is_none()) f->kwdefaults = borrow(spec.kwdefaults).release();
    // make_code() reads name, varnames, the counts and the flags from f, so it has to run after
    // all of them are set.
    f->code = make_code(module, f, qualname ? qualname : spec.name).release();
    PyObject_GC_Track(result.get());
    return result;
}

// ---------------------------------------------------------------------------
// Frames

object Frame::global(handle name) const {
    PyObject* builtins = PyEval_GetBuiltins();
#ifdef PYX_GLOBAL_CACHE
    GlobalSlot* slot = nullptr;
    for (int i = 0; i < fn_->ncached; ++i) {
        // Names come from ID(): the same interned object at every call.
        if (fn_->cached[i].name == name.get()) {
            slot = &fn_->cached[i];
            break;
        }
    }
    // A cached builtin also becomes stale when the module defines the same name, because that
    // changes the version of the namespace.
    if (slot != nullptr && slot->globals_version == dict_version(fn_->globals) && slot->builtins == builtins &&
        (builtins == nullptr || slot->builtins_version == dict_version(builtins)))
        return borrow(slot->value);
#endif
    PyObject* v = PyDict_GetItemWithError(fn_->globals, name.get());
    if (v == nullptr) {
        if (PyErr_Occurred()) raise();
        v = builtins ? PyDict_GetItemWithError(builtins, name.get()) : nullptr;
        if (v == nullptr) {
            if (PyErr_Occurred()) raise();
            raise(PyExc_NameError, "name '%U' is not defined", name.get());
        }
    }
#ifdef PYX_GLOBAL_CACHE
    // A slot is claimed only after a successful lookup, so a NameError caches nothing. When all
    // slots are taken, slot stays NULL and the value is simply returned.
    if (slot == nullptr && fn_->ncached < kGlobalCacheSize) {
        slot = &fn_->cached[fn_->ncached++];
        slot->name = borrow(name).release();
        slot->value = nullptr;
    }
    if (slot != nullptr) {
        slot->builtins = builtins;
        slot->globals_version = dict_version(fn_->globals);
        slot->builtins_version = builtins ? dict_version(builtins) : 0;
        // The new reference is taken before the old one is dropped, since both may belong to the
        // same object.
        Py_INCREF(v);
        Py_XSETREF(slot->value, v);
    }
#endif
    return borrow(v);
}

handle Frame::defining_class() const {
    // Applies to module-level functions, and to methods until ClassBuilder::build() has set their
    // class.
    if (fn_->klass == nullptr) raise(PyExc_RuntimeError, "super(): __class__ cell not found");
    return fn_->klass;
}

// Equals super(C, self), where C is the class that defines the method and self is the first
// parameter. Using the type of self would make the method of a base class find itself again when
// called on a subclass.
object Frame::super() const {
    object super_type = borrow(reinterpret_cast<PyObject*>(&PySuper_Type));
    return call(super_type, {defining_class(), (*this)[0]});
}

// ---------------------------------------------------------------------------
// Modules

object Module::get(const char* name) const {
    // Looks in the module's namespace only; unlike Frame::global() it does not fall back to the
    // builtins.
    PyObject* v = PyDict_GetItemString(dict_.get(), name);
    if (v == nullptr) raise(PyExc_NameError, "name '%s' is not defined", name);
    return borrow(v);
}

object Module::import_module(const char* dotted) const {
    object name = str(dotted);
    // Without a fromlist the import returns the top-level package. `import a.b.c` thus loads all
    // three modules but binds "a", which is the part cut out of the name below.
    object top = check(PyImport_ImportModuleLevelObject(name.get(), dict_.get(), nullptr, nullptr, 0));
    std::string first(dotted);
    first = first.substr(0, first.find('.'));
    set(first.c_str(), top);
    return top;
}

object Module::import_as(const char* dotted, const char* as_name) const {
    // `import a.b as c` binds the submodule itself.
    object mod = check(PyImport_ImportModule(dotted));
    set(as_name, mod);
    return mod;
}

namespace {

// `from module import name`, with the interpreter's fallback to a submodule
// and its message when the name is missing.
object import_name(handle module, handle name) {
    PyObject* v = PyObject_GetAttr(module.get(), name.get());
    if (v != nullptr) return steal(v);
    // Only a missing attribute leads to the fallback; any other error from the module passes
    // through.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise();
    PyErr_Clear();
    object pkgname = steal(PyObject_GetAttrString(module.get(), "__name__"));
    if (pkgname && PyUnicode_Check(pkgname.get())) {
        object fullname = check(PyUnicode_FromFormat("%U.%U", pkgname.get(), name.get()));
        // Finds a submodule that is already loaded but not yet set as an attribute of its package,
        // which happens in circular imports.
        object sub = steal(PyImport_GetModule(fullname.get()));
        if (sub) return sub;
        if (PyErr_Occurred()) raise();
    } else {
        PyErr_Clear();
        // Without a usable __name__ the message still needs something to show in its place.
        pkgname = str("<unknown module name>");
    }
    object path = steal(PyModule_Check(module.get()) ? PyModule_GetFilenameObject(module.get()) : nullptr);
    object msg;
    if (!path) {
        PyErr_Clear();
        msg = check(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", name.get(),
                                         pkgname.get()));
    } else {
        msg = check(PyUnicode_FromFormat("cannot import name %R from %R (%S)", name.get(), pkgname.get(),
                                         path.get()));
    }
    // Unlike a plain error, this also fills in the name and path attributes of the ImportError.
    PyErr_SetImportError(msg.get(), pkgname.get(), path ? path.get() : nullptr);
    raise();
}

}  // namespace

// Returns the object without binding it in the module, as an import statement inside a function
// does. The function's globals are passed as the importing namespace.
object Frame::import_from(const char* module, const char* name) const {
    object mod_name = str(module);
    object name_obj = str(name);
    // A fromlist that is not empty makes the import return "a.b" itself and not "a", and lets a
    // package load a submodule of that name.
    object fromlist = tuple({name_obj});
    object mod = check(PyImport_ImportModuleLevelObject(mod_name.get(), fn_->globals, nullptr, fromlist.get(), 0));
    return import_name(mod, name_obj);
}

// Imports the module once and binds the names in order. If one is missing, those before it stay
// bound.
void Module::import_from(const char* module, std::initializer_list<const char*> names) const {
    object mod_name = str(module);
    object fromlist = check(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    Py_ssize_t i = 0;
    for (const char* n : names) PyTuple_SET_ITEM(fromlist.get(), i++, str(n).release());
    object mod = check(PyImport_ImportModuleLevelObject(mod_name.get(), dict_.get(), nullptr, fromlist.get(), 0));
    for (const char* n : names) {
        object name = str(n);
        set(n, import_name(mod, name));
    }
}

void Module::import_from_as(const char* module, const char* name, const char* as_name) const {
    object mod_name = str(module);
    object fromlist = tuple({str(name)});
    object mod = check(PyImport_ImportModuleLevelObject(mod_name.get(), dict_.get(), nullptr, fromlist.get(), 0));
    set(as_name, import_name(mod, str(name)));
}

// ---------------------------------------------------------------------------
// Classes

ClassBuilder::ClassBuilder(const Module& module, const char* name, std::initializer_list<handle> bases,
                           handle metaclass, const char* doc)
    : module_(module), name_(name) {
    bases_ = tuple(bases);
    if (metaclass) {
        metaclass_ = borrow(metaclass);
    } else if (bases.size() > 0) {
        // Only the first base is asked here. Its metaclass is the one whose __prepare__ supplies
        // the namespace below.
        metaclass_ = type_of(*bases.begin());
    } else {
        metaclass_ = borrow(reinterpret_cast<PyObject*>(&PyType_Type));
    }
    object name_obj = str(name);
    // __prepare__ may return a special mapping, as the one of Enum does, that reacts to each
    // assignment. Entries are therefore added one at a time with setitem(), in the order of
    // definition.
    PyObject* prepare = PyObject_GetAttrString(metaclass_.get(), "__prepare__");
    if (prepare != nullptr) {
        object p = steal(prepare);
        ns_ = call(p, {name_obj, bases_});
    } else {
        PyErr_Clear();
        ns_ = dict();
    }
    // A class body also sets these first, before any attribute of its own.
    setitem(ns_, ID(__module__), module_.name());
    setitem(ns_, ID(__qualname__), name_obj);
    if (doc) setitem(ns_, ID(__doc__), docstring(doc));
}

ClassBuilder& ClassBuilder::attr(const char* name, handle value) {
    setitem(ns_, str(name), value);
    return *this;
}

object ClassBuilder::method(const FunctionSpec& spec) {
    object f = module_.function(spec, qualname(spec.name).c_str());
    // The plain function is recorded even if a decorator or a staticmethod wraps it, so build()
    // can still give it its class and super() works inside the wrapper.
    functions_.push_back(f);
    return f;
}

ClassBuilder& ClassBuilder::def(const FunctionSpec& spec) { return attr(spec.name, method(spec)); }

ClassBuilder& ClassBuilder::def_static(const FunctionSpec& spec) {
    object f = method(spec);
    return attr(spec.name, check(PyStaticMethod_New(f.get())));
}

ClassBuilder& ClassBuilder::def_class(const FunctionSpec& spec) {
    object f = method(spec);
    return attr(spec.name, check(PyClassMethod_New(f.get())));
}

ClassBuilder& ClassBuilder::def_decorated(handle decorator, const FunctionSpec& spec) {
    object f = method(spec);
    // Whatever the decorator returns is stored, even if it is not a function.
    return attr(spec.name, call(decorator, {f}));
}

ClassBuilder& ClassBuilder::def_property(const FunctionSpec& getter, const FunctionSpec* setter,
                                         handle property_type) {
    object kind = property_type ? borrow(property_type) : borrow(reinterpret_cast<PyObject*>(&PyProperty_Type));
    object fget = method(getter);
    object prop = call(kind, {fget});
    if (setter != nullptr) {
        object fset = method(*setter);
        // setter() returns a new property, which replaces the first. The attribute takes the
        // getter's name; the setter's name serves only its own function.
        prop = call_method(prop, ID(setter), {fset});
    }
    return attr(getter.name, prop);
}

// Calls metaclass(name, bases, namespace), as a class statement does at its end. The functions
// learn their defining class only afterwards, because it does not exist before this call.
object ClassBuilder::build() {
    object cls = call(metaclass_, {str(name_), bases_, ns_});
    for (object& f : functions_) set_defining_class(f, cls);
    return cls;
}

}  // namespace pyx

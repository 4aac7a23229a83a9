// zolt_experiment_tracking.auth.user: the identity of the person working with
// the library.
//
//     import os
//     from zolt_experiment_tracking.constants import ANON_USER, ENV_LOGNAME
//
//     class User:
//         def __init__(self, username: str) -> None
//         def _set_name(self, username)
//         @staticmethod
//         def create_terminal_user()
#include "pyx.h"

namespace {

using pyx::Frame;
using pyx::object;
using pyx::handle;

// def __init__(self, username: str) -> None:
object User_init(const Frame& f) {
    handle self = f[0], username = f[1];
    pyx::setattr(self, ID(username), username);
    pyx::call_method(self, ID(_set_name), {username});
    pyx::setattr(self, ID(active_iteration_stack), pyx::list());
    pyx::setattr(self, ID(active_experiment), Py_None);
    pyx::setattr(self, ID(active_project), Py_None);
    return pyx::none();
}

// f"{first_name} {last_name}" of the login name, read straight from an exact
// str by the separators' positions instead of through the split lists.
object joined_name(handle login) {
    const Py_ssize_t size = PyUnicode_GET_LENGTH(login.get());
    Py_ssize_t end = PyUnicode_FindChar(login.get(), '@', 0, size, 1);
    if (end == -2) pyx::raise();
    if (end == -1) end = size;
    const Py_ssize_t first_dot = PyUnicode_FindChar(login.get(), '.', 0, end, 1);
    if (first_dot == -2) pyx::raise();
    Py_ssize_t first_end = end, last_start = end;
    if (first_dot >= 0) {
        const Py_ssize_t last_dot = PyUnicode_FindChar(login.get(), '.', 0, end, -1);
        if (last_dot == -2) pyx::raise();
        first_end = first_dot;
        last_start = last_dot + 1;
    }
    const Py_ssize_t last_len = end - last_start;
    object joined = pyx::check(PyUnicode_New(first_end + 1 + last_len, PyUnicode_MAX_CHAR_VALUE(login.get())));
    pyx::check(static_cast<int>(PyUnicode_CopyCharacters(joined.get(), 0, login.get(), 0, first_end)));
    PyUnicode_WRITE(PyUnicode_KIND(joined.get()), PyUnicode_DATA(joined.get()), first_end, ' ');
    pyx::check(static_cast<int>(PyUnicode_CopyCharacters(joined.get(), first_end + 1, login.get(), last_start, last_len)));
    return joined;
}

// The same for any other object, through its own split().
object joined_name_generic(handle login) {
    object local = pyx::check(PySequence_GetItem(pyx::call_method(login, ID(split), {STR("@")}).get(), 0));
    object parts = pyx::call_method(local, ID(split), {STR(".")});
    const Py_ssize_t count = pyx::check(static_cast<int>(PyObject_Length(parts.get())));
    object first = pyx::format(pyx::check(PySequence_GetItem(parts.get(), 0)));
    object last = count > 1 ? pyx::format(pyx::check(PySequence_GetItem(parts.get(), count - 1))) : pyx::borrow(STR(""));
    return pyx::add(pyx::add(first, STR(" ")), last);
}

// text.strip(), skipped when an exact str has no whitespace at either end.
object strip(handle text) {
    if (PyUnicode_CheckExact(text.get())) {
        const Py_ssize_t size = PyUnicode_GET_LENGTH(text.get());
        if (size == 0) return pyx::borrow(text);
        const Py_UCS4 head = PyUnicode_READ_CHAR(text.get(), 0), tail = PyUnicode_READ_CHAR(text.get(), size - 1);
        if (!Py_UNICODE_ISSPACE(head) && !Py_UNICODE_ISSPACE(tail)) return pyx::borrow(text);
    }
    return pyx::call_method(text, ID(strip));
}

// def _set_name(self, username):
//     parts = self.username.split("@")[0].split(".")
//     first_name = parts[0]
//     last_name = parts[-1] if len(parts) > 1 else ""
//     self.name = f"{first_name} {last_name}".strip().title()
object User_set_name(const Frame& f) {
    handle self = f[0];
    object login = pyx::getattr(self, ID(username));
    object joined = PyUnicode_CheckExact(login.get()) ? joined_name(login) : joined_name_generic(login);
    object name = pyx::call_method(strip(joined), ID(title));
    pyx::setattr(self, ID(name), name);
    return pyx::none();
}

// @staticmethod
// def create_terminal_user():
//     return User(os.getenv(ENV_LOGNAME, ANON_USER))
object User_create_terminal_user(const Frame& f) {
    object login = pyx::call_method(f.global(ID(os)), ID(getenv), {f.global(ID(ENV_LOGNAME)), f.global(ID(ANON_USER))});
    return pyx::call(f.global(ID(User)), {login});
}

int exec_module(PyObject* m) noexcept {
    return pyx::guard_status([&] {
        pyx::Module mod(m);
        mod.import_module("os");
        mod.import_from("zolt_experiment_tracking.constants", {"ANON_USER", "ENV_LOGNAME"});

        pyx::ClassBuilder cls(mod, "User", {}, {},
                              "Represents a user of this system.\n"
                              "\n"
                              "    A User instance is created on hydration, and remains alive for the lifetime of "
                              "the application.\n"
                              "    ");
        cls.def({.name = "__init__",
                 .impl = User_init,
                 .params = {{"self"}, pyx::StrParam("username")},
                 .return_annotation = Py_None,
                 .has_return_annotation = true});
        cls.def({.name = "_set_name", .impl = User_set_name, .params = {{"self"}, {"username"}}});
        cls.def_static({.name = "create_terminal_user", .impl = User_create_terminal_user, .params = {}});
        mod.set("User", cls.build());
    });
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "user", nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace

PYX_MODULE_INIT(user) { return PyModuleDef_Init(&module_def); }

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

object split(handle text, handle sep) {
    if (PyUnicode_CheckExact(text.get())) return pyx::check(PyUnicode_Split(text.get(), sep.get(), -1));
    return pyx::call_method(text, ID(split), {sep});
}

// def _set_name(self, username):
//     parts = self.username.split("@")[0].split(".")
//     first_name = parts[0]
//     last_name = parts[-1] if len(parts) > 1 else ""
//     self.name = f"{first_name} {last_name}".strip().title()
object User_set_name(const Frame& f) {
    handle self = f[0];
    object login = pyx::getattr(self, ID(username));
    object local = pyx::check(PySequence_GetItem(split(login, STR("@")).get(), 0));
    object parts = split(local, STR("."));
    const Py_ssize_t count = pyx::check(static_cast<int>(PyObject_Length(parts.get())));
    object first = pyx::check(PySequence_GetItem(parts.get(), 0));
    object last = count > 1 ? pyx::check(PySequence_GetItem(parts.get(), count - 1)) : pyx::borrow(STR(""));
    object joined = pyx::check(PyUnicode_FromFormat("%U %U", pyx::format(first).get(), pyx::format(last).get()));
    object name = pyx::call_method(pyx::call_method(joined, ID(strip)), ID(title));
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

// zolt_experiment_tracking.auth.lookup: which authenticator a start uses, and
// the publication of its token and login name.
//
//     import logging
//     import os
//     from typing import Optional
//
//     from zolt_experiment_tracking.auth.authenticator import Authenticator
//     from zolt_experiment_tracking.config import check_auth_env_configs
//     from zolt_experiment_tracking.constants import ENV_MLFLOW_TRACKING_TOKEN, ENV_LOGNAME
//
//     logger = logging.getLogger(__name__)
//
//     def check_authentication(authenticator) -> Optional[Authenticator]
#include "pyx.h"

namespace {

using pyx::Frame;
using pyx::handle;
using pyx::object;

object concat(std::initializer_list<handle> parts) {
    object list = pyx::list();
    for (handle part : parts) pyx::append(list, part);
    return pyx::check(PyUnicode_Join(STR("").get(), list.get()));
}

void debug(const Frame& f, handle text) { pyx::call_method(f.global(ID(logger)), ID(debug), {text}); }

// def check_authentication(authenticator) -> Optional[Authenticator]:
//     """..."""
//     if not authenticator:
//         authenticator = check_auth_env_configs()
//     if not authenticator:
//         return authenticator
//     logger.debug(f"Using {authenticator.__class__.__name__}")
//     if not authenticator.is_authenticated:
//         logger.debug(f"Authenticating using {authenticator.__class__.__name__}")
//         authenticator.authenticate()
//     username = authenticator.user.username
//     os.environ[ENV_MLFLOW_TRACKING_TOKEN] = token = authenticator.token()
//     os.environ[ENV_LOGNAME] = username
//     from zolt_experiment_tracking.auth import request_auth
//     request_auth.publish(authenticator, token)
//     logger.debug(f"Using username:{username} using {authenticator.__class__.__name__}")
//     return authenticator
//
// `request_auth.publish` makes the requests of MLflow's client carry a current
// token from this authenticator for as long as the published one stands.
object check_authentication(const Frame& f) {
    object authenticator = pyx::borrow(f[0]);
    if (!pyx::truthy(authenticator)) authenticator = pyx::call(f.global(ID(check_auth_env_configs)));
    if (!pyx::truthy(authenticator)) return authenticator;

    auto class_name = [&] {
        return pyx::format(pyx::getattr(pyx::getattr(authenticator, ID(__class__)), ID(__name__)));
    };
    debug(f, concat({STR("Using "), class_name()}));
    if (!pyx::truthy(pyx::getattr(authenticator, ID(is_authenticated)))) {
        debug(f, concat({STR("Authenticating using "), class_name()}));
        pyx::call_method(authenticator, ID(authenticate));
    }
    object username = pyx::getattr(pyx::getattr(authenticator, ID(user)), ID(username));
    object token = pyx::call_method(authenticator, ID(token));
    pyx::setitem(pyx::getattr(f.global(ID(os)), ID(environ)), f.global(ID(ENV_MLFLOW_TRACKING_TOKEN)), token);
    pyx::setitem(pyx::getattr(f.global(ID(os)), ID(environ)), f.global(ID(ENV_LOGNAME)), username);

    object request_auth = pyx::check(PyImport_ImportModule("zolt_experiment_tracking.auth.request_auth"));
    pyx::call_method(request_auth, ID(publish), {authenticator, token});

    debug(f, concat({STR("Using username:"), pyx::format(username), STR(" using "), class_name()}));
    return authenticator;
}

int exec_module(PyObject* m) noexcept {
    return pyx::guard_status([&] {
        pyx::Module mod(m);
        mod.import_module("logging");
        mod.import_module("os");
        mod.import_from("typing", {"Optional"});
        mod.import_from("zolt_experiment_tracking.auth.authenticator", {"Authenticator"});
        mod.import_from("zolt_experiment_tracking.config", {"check_auth_env_configs"});
        mod.import_from("zolt_experiment_tracking.constants", {"ENV_MLFLOW_TRACKING_TOKEN", "ENV_LOGNAME"});
        mod.set("logger", pyx::call_method(mod.get("logging"), ID(getLogger), {mod.name()}));

        object returns = pyx::getitem(mod.get("Optional"), mod.get("Authenticator"));
        mod.set("check_authentication",
                mod.function({.name = "check_authentication",
                              .impl = check_authentication,
                              .params = {{"authenticator"}},
                              .doc = "\n"
                                     "    Check for authenticator configurations. If available, sets token and "
                                     "username.\n"
                                     "    1. If authenticator is passed, then authenticate\n"
                                     "    2. If not specified, check for previous authenticator, or else check for "
                                     "env variables\n"
                                     "    3. At last, If authenticator is available, retrieve new token and username\n",
                              .return_annotation = returns,
                              .has_return_annotation = true}));
    });
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "lookup", nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace

PYX_MODULE_INIT(lookup) { return PyModuleDef_Init(&module_def); }

// zolt_experiment_tracking.entities.experiment: the caller's handle on one
// experiment of the tracking server, which starts its iterations (runs).
//
//     from typing import Optional
//     from zolt_experiment_tracking.tracking.client import Client
//     from zolt_experiment_tracking.entities.project import Project
//     from zolt_experiment_tracking.exception import RestException
//     from zolt_experiment_tracking.entities.base_entity import BaseEntity
//     from mlflow.exceptions import RestException as MLFlowRestException
//
//     class Experiment(BaseEntity): ...
#include "pyx.h"

namespace {

using pyx::Frame;
using pyx::handle;
using pyx::kw;
using pyx::object;

// class Experiment(BaseEntity):
//     def __init__(self, name, description, experiment_id: Optional[str] = None,
//                  project: Optional[Project] = None):
//         super().__init__(name, description)
//         self.experiment_id = experiment_id
//         self.project = project
//         self.client = self.project.client if self.project else None
object Experiment_init(const Frame& f) {
    handle self = f[0];
    pyx::call_method(f.super(), ID(__init__), {f[1], f[2]});
    pyx::setattr(self, ID(experiment_id), f[3]);
    pyx::setattr(self, ID(project), f[4]);
    object client = pyx::truthy(pyx::getattr(self, ID(project)))
                        ? pyx::getattr(pyx::getattr(self, ID(project)), ID(client))
                        : pyx::none();
    pyx::setattr(self, ID(client), client);
    return pyx::none();
}

//     def get_iteration_meta(self, iteration_id: str):
//         try:
//             return self.client.get_iteration(iteration_id=iteration_id)
//         except MLFlowRestException as e:
//             raise RestException(e.json)
object Experiment_get_iteration_meta(const Frame& f) {
    object method = pyx::getattr(pyx::getattr(f[0], ID(client)), ID(get_iteration));
    try {
        return pyx::call_kw(method, {}, {kw{ID(iteration_id), f[1]}});
    } catch (const pyx::error_already_set&) {
        pyx::Caught e;
        if (!e.matches(f.global(ID(MLFlowRestException)))) e.reraise();
        object json = pyx::getattr(e.value(), ID(json));
        e.raise_in_handler(pyx::call(f.global(ID(RestException)), {json}));
    }
}

//     def get_iteration(self):
//         from zolt_experiment_tracking.entities.iteration import Iteration
//         return Iteration(experiment=self)
object Experiment_get_iteration(const Frame& f) {
    object Iteration = f.import_from("zolt_experiment_tracking.entities.iteration", "Iteration");
    return pyx::call_kw(Iteration, {}, {kw{ID(experiment), f[0]}});
}

int exec_module(PyObject* m) noexcept {
    return pyx::guard_status([&] {
        pyx::Module mod(m);
        mod.import_from("typing", {"Optional"});
        mod.import_from("zolt_experiment_tracking.tracking.client", {"Client"});
        mod.import_from("zolt_experiment_tracking.entities.project", {"Project"});
        mod.import_from("zolt_experiment_tracking.exception", {"RestException"});
        mod.import_from("zolt_experiment_tracking.entities.base_entity", {"BaseEntity"});
        mod.import_from_as("mlflow.exceptions", "RestException", "MLFlowRestException");

        object Optional = mod.get("Optional");
        object optional_str = pyx::getitem(Optional, reinterpret_cast<PyObject*>(&PyUnicode_Type));
        object optional_project = pyx::getitem(Optional, mod.get("Project"));

        pyx::ClassBuilder cls(mod, "Experiment", {mod.get("BaseEntity")});
        cls.def({.name = "__init__",
                 .impl = Experiment_init,
                 .params = {{"self"}, {"name"}, {"description"}, {"experiment_id", optional_str},
                            {"project", optional_project}},
                 .defaults = pyx::tuple({Py_None, Py_None})});
        cls.def({.name = "get_iteration_meta",
                 .impl = Experiment_get_iteration_meta,
                 .params = {{"self"}, pyx::StrParam("iteration_id")},
                 .doc = "\n"
                        "        Gets iteration meta data using iteration_id.\n"
                        "\n"
                        "        :param str iteration_id: Iteration ID.\n"
                        "        :return Run Iteration: Iteration meta of given iteration_id.\n"
                        "        "});
        cls.def({.name = "get_iteration",
                 .impl = Experiment_get_iteration,
                 .params = {{"self"}},
                 .doc = "\n"
                        "        Create iteration under given experiment name.\n"
                        "\n"
                        "        :return: Iteration: That was created.\n"
                        "        "});
        mod.set("Experiment", cls.build());
    });
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "experiment", nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace

PYX_MODULE_INIT(experiment) { return PyModuleDef_Init(&module_def); }

// zolt_experiment_tracking.entities.project: the caller's handle on a project,
// which reaches the tracking server's experiments through the package client.
//
//     from typing import Optional, Dict, Any
//     from zolt_experiment_tracking.tracking.client import Client
//     from zolt_experiment_tracking.exception import RestException
//     from zolt_experiment_tracking.entities.base_entity import BaseEntity
//     from mlflow.exceptions import RestException as MLFlowRestException
//     from zolt_experiment_tracking.tracking.refusals import calling
//
//     class Project(BaseEntity): ...
//
// The experiment module is imported inside get_experiment only: it imports
// this module when it loads.
#include "mlflow_error.h"
#include "pyx.h"

namespace {

using pyx::Frame;
using pyx::handle;
using pyx::kw;
using pyx::object;

// class Project(BaseEntity):
//     def __init__(self, name, description, client: Optional[Client] = None):
//         super().__init__(name, description)
//         self.client = client
object Project_init(const Frame& f) {
    pyx::call_method(f.super(), ID(__init__), {f[1], f[2]});
    pyx::setattr(f[0], ID(client), f[3]);
    return pyx::none();
}

//     def get_experiment_meta(self, experiment_id: str):
//         try:
//             return self.client.get_experiment(experiment_id=experiment_id)
//         except MLFlowRestException as e:
//             raise RestException(e.json)
object Project_get_experiment_meta(const Frame& f) {
    object client = pyx::getattr(f[0], ID(client));
    object method = pyx::getattr(client, ID(get_experiment));
    try {
        return pyx::call_kw(method, {}, {kw{ID(experiment_id), f[1]}});
    } catch (const pyx::error_already_set&) {
        pyx::Caught e;
        if (!e.matches(f.global(ID(MLFlowRestException)))) e.reraise();
        object json = pyx::getattr(e.value(), ID(json));
        e.raise_in_handler(pyx::call(f.global(ID(RestException)), {json}));
    }
}

//     def get_experiment_meta_by_name(self, experiment_name: str):
//         return self.client.get_experiment_by_name(experiment_name=experiment_name)
object Project_get_experiment_meta_by_name(const Frame& f) {
    object method = pyx::getattr(pyx::getattr(f[0], ID(client)), ID(get_experiment_by_name));
    return pyx::call_kw(method, {}, {kw{ID(experiment_name), f[1]}});
}

//     def get_experiment(self, experiment_name: str, description: Optional[str] = None,
//                        artifact_location: Optional[str] = None, tags: Optional[Dict[str, Any]] = None):
//         from zolt_experiment_tracking.entities.experiment import Experiment
//         experiment = calling(self.client, f"read experiment '{experiment_name}'",
//                              self.get_experiment_meta_by_name, experiment_name)
//         if not experiment:
//             try:
//                 experiment_id = calling(self.client, f"create experiment '{experiment_name}'",
//                                         self.client.create_experiment, experiment_name=experiment_name,
//                                         artifact_location=artifact_location, tags=tags)
//             except Exception as e:  # created by another job since the lookup: theirs
//                 experiment = None
//                 if getattr(e, "error_code", None) == "RESOURCE_ALREADY_EXISTS":
//                     experiment = calling(self.client, f"read experiment '{experiment_name}'",
//                                          self.get_experiment_meta_by_name, experiment_name)
//                 if not experiment:
//                     raise
//             else:
//                 experiment = calling(self.client, f"read experiment '{experiment_name}'",
//                                      self.client.get_experiment, experiment_id)
//         self.client.user.active_experiment = Experiment(
//             experiment.name, description, experiment.experiment_id, self)
//         self.client.user.active_project = self
//         return self.client.user.active_experiment
//
// (calling: a refusal of the server, 401 or 403, is told as such.)
object Project_get_experiment(const Frame& f) {
    handle self = f[0], experiment_name = f[1], description = f[2], artifact_location = f[3], tags = f[4];
    object Experiment = f.import_from("zolt_experiment_tracking.entities.experiment", "Experiment");
    object client = pyx::getattr(self, ID(client));
    object calling = f.global(ID(calling));
    object reading = pyx::check(PyUnicode_FromFormat("read experiment '%S'", experiment_name.get()));
    object experiment =
        pyx::call(calling, {client, reading, pyx::getattr(self, ID(get_experiment_meta_by_name)), experiment_name});
    if (!pyx::truthy(experiment)) {
        object creating = pyx::check(PyUnicode_FromFormat("create experiment '%S'", experiment_name.get()));
        object create = pyx::getattr(client, ID(create_experiment));
        object experiment_id;
        try {
            experiment_id = pyx::call_kw(calling, {client, creating, create},
                                         {kw{ID(experiment_name), experiment_name},
                                          kw{ID(artifact_location), artifact_location}, kw{ID(tags), tags}});
        } catch (const pyx::error_already_set&) {
            // Another job created it since the lookup (the jobs of a sweep start
            // together): theirs is the one.
            pyx::Caught e;
            if (!pyx::has_error_code(e.value(), "RESOURCE_ALREADY_EXISTS")) e.reraise();
            experiment = pyx::call(calling,
                                   {client, reading, pyx::getattr(self, ID(get_experiment_meta_by_name)), experiment_name});
            if (!pyx::truthy(experiment)) e.reraise();
        }
        if (experiment_id)
            experiment = pyx::call(calling, {client, reading, pyx::getattr(client, ID(get_experiment)), experiment_id});
    }
    object name = pyx::getattr(experiment, ID(name));
    object id = pyx::getattr(experiment, ID(experiment_id));
    object active = pyx::call(Experiment, {name, description, id, self});
    pyx::setattr(pyx::getattr(client, ID(user)), ID(active_experiment), active);
    pyx::setattr(pyx::getattr(client, ID(user)), ID(active_project), self);
    return pyx::getattr(pyx::getattr(client, ID(user)), ID(active_experiment));
}

int exec_module(PyObject* m) noexcept {
    return pyx::guard_status([&] {
        pyx::Module mod(m);
        mod.import_from("typing", {"Optional", "Dict", "Any"});
        mod.import_from("zolt_experiment_tracking.tracking.client", {"Client"});
        mod.import_from("zolt_experiment_tracking.exception", {"RestException"});
        mod.import_from("zolt_experiment_tracking.entities.base_entity", {"BaseEntity"});
        mod.import_from_as("mlflow.exceptions", "RestException", "MLFlowRestException");
        mod.import_from("zolt_experiment_tracking.tracking.refusals", {"calling"});

        handle str_type = reinterpret_cast<PyObject*>(&PyUnicode_Type);
        object Optional = mod.get("Optional");
        object optional_client = pyx::getitem(Optional, mod.get("Client"));
        object optional_str = pyx::getitem(Optional, str_type);
        object dict_str_any = pyx::getitem(mod.get("Dict"), pyx::tuple({str_type, mod.get("Any")}));
        object optional_tags = pyx::getitem(Optional, dict_str_any);
        object none1 = pyx::tuple({Py_None});
        object none3 = pyx::tuple({Py_None, Py_None, Py_None});

        pyx::ClassBuilder cls(mod, "Project", {mod.get("BaseEntity")});
        cls.def({.name = "__init__",
                 .impl = Project_init,
                 .params = {{"self"}, {"name"}, {"description"}, {"client", optional_client}},
                 .defaults = none1});
        cls.def({.name = "get_experiment_meta",
                 .impl = Project_get_experiment_meta,
                 .params = {{"self"}, pyx::StrParam("experiment_id")},
                 .doc = "\n"
                        "        Gets experiment meta data using experiment_id.\n"
                        "\n"
                        "        :param str experiment_id: Experiment ID.\n"
                        "        :return Run Experiment: Experiment meta of given experiment_id.\n"
                        "        "});
        cls.def({.name = "get_experiment_meta_by_name",
                 .impl = Project_get_experiment_meta_by_name,
                 .params = {{"self"}, pyx::StrParam("experiment_name")},
                 .doc = "\n"
                        "        Gets experiment meta data using experiment_name.\n"
                        "\n"
                        "        :param str experiment_name: Experiment name.\n"
                        "        :return Experiment: Experiment meta of given experiment_name.\n"
                        "        "});
        cls.def({.name = "get_experiment",
                 .impl = Project_get_experiment,
                 .params = {{"self"},
                            pyx::StrParam("experiment_name"),
                            {"description", optional_str},
                            {"artifact_location", optional_str},
                            {"tags", optional_tags}},
                 .doc = "\n"
                        "        Get or create experiment for given experiment name.\n"
                        "\n"
                        "        :param str experiment_name: Experiment name.\n"
                        "        :param description: Short description about experiment.\n"
                        "        :param artifact_location: The location to store run artifacts. If not provided, "
                        "the server picks an appropriate default.\n"
                        "        :param tags: A dictionary of key-value pairs that are converted into\n"
                        "                     :py:class:`mlflow.entities.RunTag` objects.\n"
                        "        :return Experiment: Experiment object.\n"
                        "        ",
                 .defaults = none3});
        mod.set("Project", cls.build());
    });
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "project", nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace

PYX_MODULE_INIT(project) { return PyModuleDef_Init(&module_def); }

// zolt_experiment_tracking.model.tags: the keys of the package's metadata in
// the tags that the tracking server keeps with its records. The values are a
// stored format: a tag written under one key is found only under that key.
#include "pyx.h"

namespace {

int exec_module(PyObject* m) noexcept {
    return pyx::guard_status([&] {
        pyx::Module mod(m);
        mod.set("EXP_STORE_RUN_NAME", pyx::str("zolt_experiment_tracking.runName"));
        mod.set("EXP_STORE_PARENT_RUN_ID", pyx::str("zolt_experiment_tracking.parentRunId"));
        mod.set("EXP_STORE_PROJECT_NAME", pyx::str("zolt_experiment_tracking.projectName"));
        mod.set("EXP_STORE_PROJECT_DESCRIPTION", pyx::str("zolt_experiment_tracking.projectDescription"));
        mod.set("EXP_STORE_EXPERIMENT_DESCRIPTION", pyx::str("zolt_experiment_tracking.experimentDescription"));
    });
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "tags", nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace

PYX_MODULE_INIT(tags) { return PyModuleDef_Init(&module_def); }

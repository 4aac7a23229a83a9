// What an MLflow error says, for the native modules that call MLflow's client.
#pragma once

#include "pyx.h"

namespace pyx {

// True when `exception` is an MLflow error (RestException, MlflowException) with
// the error code `code`, e.g. "RESOURCE_ALREADY_EXISTS".
inline bool has_error_code(handle exception, const char* code) {
    PyObject* found = PyObject_GetAttrString(exception.get(), "error_code");
    if (found == nullptr) {
        PyErr_Clear();  // not an MLflow error
        return false;
    }
    object held = steal(found);
    return PyUnicode_Check(found) && PyUnicode_CompareWithASCIIString(found, code) == 0;
}

}  // namespace pyx

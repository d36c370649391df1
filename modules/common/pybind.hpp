#pragma once
// The one place pybind11 is included: every glue file sees the same casters
// and the same pybind11 configuration, which keeps the three modules ODR-safe.
#include <Python.h>
#include <pybind11/pybind11.h>
#include <pybind11/numpy.h>

namespace py = pybind11;

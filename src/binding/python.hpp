// The one place that includes the interpreter's headers, so that every file
// sees them with the same configuration.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

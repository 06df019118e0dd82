// sum_as_string(a, b): the decimal text of (a + b) mod 2**64.
#pragma once

#include "binding/python.hpp"

namespace tevrin::functions {

// The method definition that the module makes its function object from; the
// function object points into it for the rest of the process.
extern PyMethodDef sum_as_string_definition;

} // namespace tevrin::functions

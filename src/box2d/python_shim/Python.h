// What Box2D's b2Settings.h asks of <Python.h>: PyErr_SetString and
// PyExc_AssertionError, in its b2Assert. Box2D's sources and the worlds'
// are compiled with this folder first on their include path and without
// the interpreter's headers, so that a failed assertion only notes its
// expression (box2d_assert.hpp) before b2Assert throws.
#pragma once

#include "box2d/box2d_assert.hpp"

#define PyExc_AssertionError nullptr
#define PyErr_SetString(type, text) ::tevrin::box2d::note_failed_assertion(text)

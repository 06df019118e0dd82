// A failed b2Assert, as this build of Box2D reports it: its b2Settings.h
// calls PyErr_SetString(PyExc_AssertionError, "<expression>") and throws a
// b2AssertException, which pybox2d turns into Python's AssertionError. Here
// PyErr_SetString is python_shim/Python.h's, which keeps the expression in
// a thread-local cell and touches no interpreter (a lane may step on a
// thread of the pool); the world's code catches the throw at Box2D's
// boundary and keeps the expression on the lane.
#pragma once

namespace tevrin::box2d {

void note_failed_assertion(const char* expression) noexcept;
// The expression of the last failed b2Assert on this thread.
[[nodiscard]] const char* last_failed_assertion() noexcept;

} // namespace tevrin::box2d

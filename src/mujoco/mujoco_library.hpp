// The MuJoCo library that the `mujoco` Python package loads, found through
// that package and opened by path, so that the engine's lanes and
// Gymnasium's own environments step with one and the same physics. Only the
// headers of mujoco-core are used at build time; no MuJoCo symbol is linked,
// every function is looked up here once, at import.
#pragma once

#include "binding/result.hpp"

#include <mujoco/mujoco.h>

#include <cstddef>

namespace tevrin::mujoco {

struct Library {
    decltype(&::mj_loadXML) loadXML;
    decltype(&::mj_deleteModel) deleteModel;
    decltype(&::mj_makeData) makeData;
    decltype(&::mj_deleteData) deleteData;
    decltype(&::mj_copyData) copyData;
    decltype(&::mj_resetData) resetData;
    decltype(&::mj_forward) forward;
    decltype(&::mj_step) step;
    decltype(&::mj_rnePostConstraint) rnePostConstraint;
    decltype(&::mj_name2id) name2id;
    decltype(&::mj_versionString) versionString;
    decltype(&::mj_version) version;
    decltype(&::mju_setLogHandler) setLogHandler;
};

// The library, opened on the first call: an ImportError if the `mujoco`
// package is missing, or if its library is not the version the module was
// built against (mjVERSION_HEADER), which fixes the layout of mjModel and
// mjData that every environment reads.
[[nodiscard]] Result<const Library*> library();

// The library, once library() has succeeded (every batch was made after it).
[[nodiscard]] const Library& opened() noexcept;

// mujoco.FatalError (borrowed, kept for the process once library() has
// succeeded): what the mujoco package raises for MuJoCo's errors, and so
// what Gymnasium's environments raise.
[[nodiscard]] PyObject* fatal_error() noexcept;

// MuJoCo's message of an error that a call on this thread met.
struct Failure {
    char message[1536];
};

// Runs call(context) so that an error MuJoCo meets in it on this thread
// (mju_error, which by default prints and ends the process) returns false,
// with MuJoCo's message in `failure`, instead: the log handler that
// library() installs jumps back here, as the mujoco package's own bindings
// do from theirs. What the call was doing is left where the error left it.
// Errors and warnings met outside such a call go to the handler MuJoCo had
// before, as they did.
[[nodiscard]] bool intercepted(Failure& failure, void (*call)(void*), void* context) noexcept;

template <class Call>
[[nodiscard]] bool intercepted(Failure& failure, Call& call) noexcept
{
    return intercepted(
        failure, [](void* context) { (*static_cast<Call*>(context))(); }, &call);
}

} // namespace tevrin::mujoco

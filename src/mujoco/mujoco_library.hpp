// The MuJoCo library that the `mujoco` Python package loads, found through
// that package and opened by path, so that the engine's lanes and
// Gymnasium's own environments step with one and the same physics. Only the
// headers of mujoco-core are used at build time; no MuJoCo symbol is linked,
// every function is looked up here once, at import.
#pragma once

#include "binding/result.hpp"

#include <mujoco/mujoco.h>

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
};

// The library, opened on the first call: an ImportError if the `mujoco`
// package is missing, or if its library is not the version the module was
// built against (mjVERSION_HEADER), which fixes the layout of mjModel and
// mjData that every environment reads.
[[nodiscard]] Result<const Library*> library();

// The library, once library() has succeeded (every batch was made after it).
[[nodiscard]] const Library& opened() noexcept;

} // namespace tevrin::mujoco

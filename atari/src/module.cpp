// The module entry of tevrin_atari: AtariBatch and the engine's array class;
// importing the module also registers the tevrin/<Game>-v5 ids with
// Gymnasium, through tevrin_atari_gym, when both are importable.
#include "atari_batch.hpp"

#include "binding/errors.hpp"
#include "binding/module_definition.hpp"
#include "engine/engine_array.hpp"

namespace tevrin::atari {
namespace {

constexpr ClassRegistration registrations[] = {
    {"AtariBatch", atari_batch_type},
    {"EngineArray", engine::engine_array_type},
};

// The front end is optional at import: a build tree on its own still gives
// the batch class.
Status register_ids()
{
    Ref front_end = Ref::steal(python_call(PyImport_ImportModule, "tevrin_atari_gym"));
    if (!front_end) {
        if (PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) {
            PyErr_Clear();
            return ok;
        }
        return reported_error();
    }
    Ref name = Ref::steal(python_call(PyUnicode_FromString, "register_envs"));
    if (!name) {
        return reported_error();
    }
    Ref done = Ref::steal(python_call(PyObject_CallMethodNoArgs, front_end.get(), name.get()));
    if (!done) {
        return reported_error();
    }
    return ok;
}

Status populate_module(PyObject* module)
{
    Status classes = populate_with_classes(module, registrations);
    if (!classes) {
        return classes;
    }
    return register_ids();
}

constinit ModuleDefinition definition{
    "tevrin_atari",
    "Atari 2600 games (the Arcade Learning Environment, GPL-2.0-only) in batches on the tevrin_envs engine, "
    "identical to Gymnasium's ALE/<Game>-v5 environments of ale-py.",
    populate_module};

} // namespace
} // namespace tevrin::atari

PyMODINIT_FUNC PyInit_tevrin_atari() { return tevrin::initialise_module(tevrin::atari::definition); }

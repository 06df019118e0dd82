// The module entry of tevrin_toy_text: Gymnasium's toy-text environments,
// each a batch class of the engine (src/engine/) over its dynamics
// (src/toy_text/), with the spaces and infos it declares. Single-phase and
// never torn down, like the others.
#include "binding/module_definition.hpp"
#include "engine/batch_type.hpp"
#include "toy_text/blackjack.hpp"
#include "toy_text/cliff_walking.hpp"
#include "toy_text/frozen_lake.hpp"
#include "toy_text/taxi.hpp"

namespace tevrin::toy_text {
namespace {

template <class Env>
constexpr ClassRegistration registration{engine::BatchType<Env>::short_name.view(), engine::BatchType<Env>::type};

// The classes, in the order of __all__.
constexpr ClassRegistration registrations[] = {
    registration<FrozenLake>, registration<CliffWalking>, registration<TaxiV3>,
    registration<TaxiV4>,     registration<Blackjack>,    {"EngineArray", engine::engine_array_type},
};

Status populate_module(PyObject* module) { return populate_with_classes(module, registrations); }

constinit ModuleDefinition definition{
    "tevrin_toy_text",
    "Gymnasium's toy-text environments in batches of the engine: FrozenLake, CliffWalking, Taxi (v3 and v4) and "
    "Blackjack, identical to Gymnasium's own; N environments stepped in one call.",
    populate_module};

} // namespace
} // namespace tevrin::toy_text

PyMODINIT_FUNC PyInit_tevrin_toy_text() { return tevrin::initialise_module(tevrin::toy_text::definition); }

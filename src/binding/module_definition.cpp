#include "binding/module_definition.hpp"

#include "binding/call_frame.hpp"
#include "binding/errors.hpp"
#include "binding/thread_exit.hpp"

#include <string>

namespace tevrin {
namespace {

// The API version that PyModule_Create passes.
constexpr int module_api_version = 1013;

[[gnu::cold]] PyError initialised_already(const char* module_name)
{
    return make_error(PyExc_ImportError, std::string(module_name) +
                                             " may be initialized only once per interpreter process: "
                                             "it does not support re-initialization or subinterpreters");
}

} // namespace

PyObject* initialise_module(ModuleDefinition& definition)
{
    return guarded_call([&]() -> Result<Ref> {
        Ref module = Ref::steal(python_call(PyModule_Create2, &definition.def, module_api_version));
        if (!module) {
            return reported_error();
        }
        PyInterpreterState* interpreter = PyInterpreterState_Get();
        PyInterpreterState* first = definition.body_interpreter.load(std::memory_order_seq_cst);
        if ((first != nullptr && first != interpreter) ||
            definition.module_initialised.exchange(true, std::memory_order_seq_cst)) {
            return initialised_already(definition.def.m_name);
        }
        definition.body_interpreter.store(interpreter, std::memory_order_seq_cst);
        if (Status populated = definition.body(module.get()); !populated) {
            // Nothing half made stays in use: the module is dropped, and the
            // cells the body filled keep what they hold for the next try.
            definition.module_initialised.store(false, std::memory_order_seq_cst);
            return std::move(populated).error();
        }
        return module;
    });
}

} // namespace tevrin

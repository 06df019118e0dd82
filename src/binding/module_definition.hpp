// What a single-phase module of the project hands the interpreter: its
// definition record, the body that fills a new module, and the once flag.
#pragma once

#include "binding/result.hpp"

#include <atomic>

namespace tevrin {

// The interpreter keeps a pointer to `def` and writes into its base part, so
// a module's record is static and writable.
struct ModuleDefinition {
    constexpr ModuleDefinition(const char* name, const char* doc, Status (*populate)(PyObject*)) noexcept
        : def{
              .m_base = PyModuleDef_HEAD_INIT,
              .m_name = name,
              .m_doc = doc,
              .m_size = 0,
              .m_methods = nullptr,
              .m_slots = nullptr,
              .m_traverse = nullptr,
              .m_clear = nullptr,
              .m_free = nullptr,
          },
          body(populate)
    {
    }

    PyModuleDef def;
    Status (*body)(PyObject*);
    // Set by the first initialisation that creates a module, never cleared:
    // the body fills per-process cells, so it runs at most once per process,
    // whatever the interpreter.
    std::atomic<bool> module_initialised = false;
};

// The whole of a PyInit_ function: a new module from `definition`, filled by
// its body the first time; every later initialisation is an ImportError.
[[nodiscard]] PyObject* initialise_module(ModuleDefinition& definition);

} // namespace tevrin

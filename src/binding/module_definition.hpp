// What a single-phase module of the project hands the interpreter: its
// definition record, the body that fills a new module, and the once flag.
#pragma once

#include "binding/result.hpp"

#include <atomic>
#include <span>
#include <string_view>

namespace tevrin {

// What a module's once flag does when its body fails with a Python error.
enum class FailedBody : bool {
    // The flag stays set: every later initialisation is the once-only
    // ImportError, as tevrin_envs promises its importers.
    stays_initialised,
    // The flag is cleared, so that a later import in the same interpreter runs
    // the body again: it fills per-process cells, each of which keeps what a
    // first run made, so it runs to its end at most once per process.
    runs_again,
};

// The interpreter keeps a pointer to `def` and writes into its base part, so
// a module's record is static and writable.
struct ModuleDefinition {
    constexpr ModuleDefinition(const char* name, const char* doc, Status (*populate)(PyObject*),
                               FailedBody failed_body = FailedBody::runs_again) noexcept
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
          body(populate), after_failed_body(failed_body)
    {
    }

    PyModuleDef def;
    Status (*body)(PyObject*);
    FailedBody after_failed_body;
    // Set by the initialisation that creates a module; cleared again only when
    // its body fails with a Python error (memory exhausted, say) and
    // `after_failed_body` says it runs again.
    std::atomic<bool> module_initialised = false;
    // The interpreter that ran the body first.
    std::atomic<PyInterpreterState*> body_interpreter = nullptr;
};

// The whole of a PyInit_ function: a new module from `definition`, filled by
// its body the first time; every later initialisation is an ImportError, but
// for one after a body that failed with a Python error, in the same
// interpreter, where the definition lets its body run again.
[[nodiscard]] PyObject* initialise_module(ModuleDefinition& definition);

// One class a module carries: its attribute name and its class object (borrowed).
struct ClassRegistration {
    std::string_view name;
    Result<PyTypeObject*> (*type)();
};

// A body's work for a module of classes: each class set on `module` under
// its name, in order, and the names, in the same order, as its __all__.
[[nodiscard]] Status populate_with_classes(PyObject* module, std::span<const ClassRegistration> registrations);

} // namespace tevrin

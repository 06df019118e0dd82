// The class object of a heap class of a module, made from its spec on the
// first request and kept for the process (the module is single-phase and
// never torn down), so that every later request is one load and one test.
#pragma once

#include "binding/errors.hpp"
#include "binding/result.hpp"
#include "binding/thread_exit.hpp"

#include <string>
#include <string_view>

namespace tevrin {

class ClassCache {
public:
    explicit constexpr ClassCache(PyType_Spec& spec) noexcept : spec_(&spec) {}

    // Borrowed; null until the first get() that succeeds.
    [[nodiscard]] PyTypeObject* cached() const noexcept { return type_; }

    // The class object (borrowed), created on first request.
    [[nodiscard]] Result<PyTypeObject*> get()
    {
        if (type_ != nullptr) [[likely]] {
            return type_;
        }
        return create();
    }

private:
    [[gnu::cold, gnu::noinline]] Result<PyTypeObject*> create()
    {
        Ref created = Ref::steal(python_call(PyType_FromSpec, spec_));
        if (!created) {
            // As tevrin_envs words it; the cause is the interpreter's error,
            // or the SystemError of a creation that ran out of memory without
            // saying so (CPython 3.11 can), which the next import tries again.
            PyError cause = reported_error();
            cause.normalize();
            return make_error_from(PyExc_RuntimeError, "An error occurred while initializing class " + class_name(),
                                   cause.value());
        }
        // PyType_FromSpec may run Python code (a collection), which may have
        // asked for the class already: the first one made stays.
        if (type_ == nullptr) {
            type_ = reinterpret_cast<PyTypeObject*>(created.release());
        }
        return type_;
    }

    // The spec's name after its module's: "FirstEnvBatch".
    [[nodiscard]] std::string class_name() const
    {
        const std::string_view name(spec_->name);
        const std::size_t dot = name.rfind('.');
        return std::string(dot == std::string_view::npos ? name : name.substr(dot + 1));
    }

    PyType_Spec* spec_;
    PyTypeObject* type_ = nullptr;
};

} // namespace tevrin

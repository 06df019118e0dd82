// The cold half of the guarded call frame: settling what went wrong.
#include "binding/call_frame.hpp"

#include "binding/internal_failure.hpp"

#include <exception>
#include <new>
#include <source_location>
#include <string>

namespace tevrin {

// UBSan takes the reference that a handler of abi::__forced_unwind binds for
// a null one: glibc's unwind carries no C++ object. Only this cold function
// goes unchecked for it.
__attribute__((no_sanitize("null"))) void settle_caught_failure()
{
    // The trap: whatever escapes this frame's own settling ends the process,
    // since nothing may cross into the interpreter. A call of the module that
    // Python code makes meanwhile (a collector callback while the exception
    // class is made) is another frame's and settles its own failures.
    try {
        try {
            throw;
        } catch (const abi::__forced_unwind&) {
            // The thread is being ended: no report, no Python object touched.
            mark_thread_exiting();
            throw;
        } catch (const InternalFailure& failure) {
            // An interrupt that Python code raised while the failure was
            // being described is still pending: the call ends with it.
            if (PyErr_Occurred() == nullptr) {
                set_internal_failure_exception(failure);
            }
        } catch (const std::bad_alloc&) {
            // C++ allocations (message texts) ran out, not the interpreter's.
            PyErr_NoMemory();
        } catch (const std::exception& unexpected) {
            const InternalFailure failure(std::string("unexpected C++ exception: ") + unexpected.what(),
                                          std::source_location::current());
            report_internal_failure(failure.message(), failure.where());
            set_internal_failure_exception(failure);
        } catch (...) {
            const InternalFailure failure("unexpected C++ exception of unknown type", std::source_location::current());
            report_internal_failure(failure.message(), failure.where());
            set_internal_failure_exception(failure);
        }
    } catch (const abi::__forced_unwind&) {
        mark_thread_exiting();
        throw;
    } catch (...) {
        fatal_stop("a failure escaped the guarded call frame's own settling");
    }
}

} // namespace tevrin

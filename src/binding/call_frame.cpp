// The cold half of the guarded call frame: settling what went wrong.
#include "binding/call_frame.hpp"

#include "binding/internal_failure.hpp"

#include <exception>
#include <new>
#include <source_location>
#include <string>

namespace tevrin {

void settle_caught_failure() noexcept
{
    // The trap: whatever escapes the settling itself ends the process, since
    // nothing may cross into the interpreter.
    try {
        FailureConversionScope converting;
        try {
            throw;
        } catch (const InternalFailure& failure) {
            set_internal_failure_exception(failure);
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
    } catch (...) {
        fatal_stop("a failure escaped the guarded call frame");
    }
}

} // namespace tevrin

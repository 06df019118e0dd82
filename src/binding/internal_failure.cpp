// Reporting, raising and converting internal failures; the process-wide
// internal-failure exception class.
#include "binding/internal_failure.hpp"

#include "binding/object_ref.hpp"
#include "binding/text.hpp"
#include "binding/thread_exit.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tevrin {
namespace {

constexpr const char* internal_failure_name = "tevrin_runtime.InternalFailure";
constexpr const char* internal_failure_doc =
    "Raised when native code called from Python hits an internal failure.\n"
    "\n"
    "Like SystemExit, it derives from BaseException rather than Exception, so\n"
    "that it usually travels up the whole stack: an `except Exception` clause\n"
    "does not catch it.";
constexpr const char* no_text = "internal failure in native code (no message)";
constexpr const char* resumed_without_text = "internal failure came back from Python code without a message";

// The internal-failure exception class: made on first need, never released,
// guarded by the interpreter lock like every other cell of the module.
PyObject* internal_failure_type = nullptr;

// The path from the project's root, so that reports do not carry the build
// machine's folders. The root is where this very file's path starts.
std::string_view source_path(const char* file) noexcept
{
    constexpr std::string_view this_file = "src/binding/internal_failure.cpp";
    const std::string_view own(std::source_location::current().file_name());
    const std::string_view root =
        own.ends_with(this_file) ? own.substr(0, own.size() - this_file.size()) : std::string_view();
    std::string_view path(file);
    if (!root.empty() && path.starts_with(root)) {
        path.remove_prefix(root.size());
    }
    return path;
}

struct ThreadName {
    char text[64] = "?";
    unsigned long native_id = 0;
};

ThreadName current_thread_name() noexcept
{
    ThreadName name;
    if (pthread_getname_np(pthread_self(), name.text, sizeof name.text) != 0) {
        name.text[0] = '?';
        name.text[1] = '\0';
    }
    name.native_id = PyThread_get_thread_native_id();
    return name;
}

// Made with the interpreter's own function; the first class stored stays
// should the making run Python code that makes one meanwhile.
PyObject* make_internal_failure_type()
{
    // Python code may run meanwhile (the collector's callbacks and
    // finalisers), and may call the module: those calls settle their own
    // failures in their own frames.
    PyObject* made = python_call(PyErr_NewExceptionWithDoc, internal_failure_name, internal_failure_doc,
                                 PyExc_BaseException, nullptr);
    if (made == nullptr) {
        return nullptr;
    }
    if (internal_failure_type != nullptr) {
        Py_DECREF(made);
    } else {
        internal_failure_type = made;
    }
    return internal_failure_type;
}

} // namespace

void report_internal_failure(const std::string& message, std::source_location where) noexcept
{
    const ThreadName thread = current_thread_name();
    const std::string_view file = source_path(where.file_name());
    std::fprintf(stderr, "tevrin_envs: thread '%s' (native id %lu) hit an internal failure: %s\n  at %.*s:%u\n",
                 thread.text, thread.native_id, message.empty() ? no_text : message.c_str(),
                 static_cast<int>(file.size()), file.data(), static_cast<unsigned>(where.line()));
    std::fflush(stderr);
}

void raise_internal_failure(std::string message, std::source_location where)
{
    report_internal_failure(message, where);
    throw InternalFailure(std::move(message), where);
}

void api_call_failed(std::source_location where)
{
    if (PyErr_Occurred() != nullptr) {
        python_call(PyErr_Print);
    }
    raise_internal_failure("Python API call failed", where);
}

void fatal_stop(const char* what) noexcept
{
    const ThreadName thread = current_thread_name();
    std::fprintf(stderr, "tevrin_envs: thread '%s' (native id %lu) failed while already failing (%s); aborting\n",
                 thread.text, thread.native_id, what);
    std::fflush(stderr);
    std::abort();
}

PyObject* internal_failure_type_if_made() noexcept { return internal_failure_type; }

void set_internal_failure_exception(const InternalFailure& failure)
{
    PyObject* type = internal_failure_type != nullptr ? internal_failure_type : make_internal_failure_type();
    if (type == nullptr) {
        report_internal_failure("Failed to initialize new exception type.", std::source_location::current());
        PyErr_Clear();
        PyErr_NoMemory();
        return;
    }
    const std::string& text = failure.message();
    PyObject* message = text.empty() ? PyUnicode_FromString(no_text)
                                     : PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (message == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_MemoryError)) {
            PyErr_Clear();
            raise_internal_failure("the message of an internal failure is not UTF-8");
        }
        PyErr_Clear();
        PyErr_NoMemory();
        return;
    }
    Py_INCREF(type);
    PyErr_Restore(type, message, nullptr);
}

void resume_internal_failure(PyObject* type, PyObject* value, PyObject* traceback)
{
    // The message is read before printing, which normalises and clears the error.
    std::string message = resumed_without_text;
    if (value != nullptr && PyUnicode_Check(value)) {
        if (std::optional<std::string> text = utf8_of(value)) {
            message = *std::move(text);
        }
    }
    std::fputs("tevrin_envs: resuming an internal failure after fetching it from Python\n"
               "Python stack trace below:\n",
               stderr);
    std::fflush(stderr);
    PyErr_Restore(type, value, traceback);
    python_call(PyErr_PrintEx, 0);
    raise_internal_failure(std::move(message));
}

} // namespace tevrin

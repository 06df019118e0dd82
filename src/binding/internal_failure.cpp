// Reporting, raising and converting internal failures; the process-wide
// internal-failure exception class, one for every native module of the package.
#include "binding/internal_failure.hpp"

#include "binding/object_ref.hpp"
#include "binding/text.hpp"
#include "binding/thread_exit.hpp"

#include <dlfcn.h>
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

// The process's internal-failure exception class is one for every native
// module of the package, so that an `except` of the class caught from one
// module catches every module's failures. Each library has its own cell for
// it; the first library that needs the class publishes the address of its
// cell in the interpreter's dictionary, in a capsule under `shared_key`, and
// every library takes the cell it finds there. Libraries are never unloaded,
// so the cell outlives every library that uses it. The class is made on first
// need and never released; the interpreter lock guards the cells, like every
// other cell of the modules.
constexpr const char* shared_key = "tevrin_runtime.InternalFailure";
constexpr const char* shared_capsule_name = "tevrin_runtime.InternalFailure cell";
PyObject* own_cell = nullptr;
PyObject** shared_cell = nullptr;

// Finds the process's cell, or publishes this library's own. False with an
// exception set when the interpreter's dictionary cannot be read or written
// (memory exhausted, or a foreign object under the key).
bool join_shared_cell() noexcept
{
    PyObject* dictionary = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (dictionary == nullptr) {
        PyErr_NoMemory();
        return false;
    }
    PyObject* key = PyUnicode_FromString(shared_key);
    if (key == nullptr) {
        return false;
    }
    // No Python code runs: the dictionary is C code's alone, and its keys are
    // strs, whose comparisons and hashes are the interpreter's own.
    PyObject* found = PyDict_GetItemWithError(dictionary, key);
    PyObject** cell = nullptr;
    if (found != nullptr) {
        cell = static_cast<PyObject**>(PyCapsule_GetPointer(found, shared_capsule_name));
    } else if (PyErr_Occurred() == nullptr) {
        PyObject* capsule = PyCapsule_New(&own_cell, shared_capsule_name, nullptr);
        if (capsule != nullptr && PyDict_SetItem(dictionary, key, capsule) == 0) {
            cell = &own_cell;
        }
        Py_XDECREF(capsule);
    }
    Py_DECREF(key);
    if (cell == nullptr) {
        return false;
    }
    shared_cell = cell;
    return true;
}

// The name of the library this copy of the binding layer is linked into
// ("tevrin_vector" for tevrin_vector.cpython-311-x86_64-linux-gnu.so), for the
// reports: the file's name up to its first dot.
struct LibraryName {
    char text[64] = "tevrin_envs";
};

LibraryName library_name() noexcept
{
    LibraryName name;
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&own_cell), &info) == 0 || info.dli_fname == nullptr) {
        return name;
    }
    // Plain loops: each C library function the library calls is one more
    // symbol for the loader to bind at every import.
    const char* file = info.dli_fname;
    for (const char* at = info.dli_fname; *at != '\0'; ++at) {
        if (*at == '/') {
            file = at + 1;
        }
    }
    std::size_t length = 0;
    while (file[length] != '\0' && file[length] != '.' && length < sizeof name.text - 1) {
        name.text[length] = file[length];
        ++length;
    }
    if (length > 0) {
        name.text[length] = '\0';
    }
    return name;
}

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

// Made with the interpreter's own function, into the process's cell; the
// first class stored stays should the making run Python code that makes one
// meanwhile.
PyObject* make_internal_failure_type()
{
    if (shared_cell == nullptr && !join_shared_cell()) {
        return nullptr;
    }
    if (*shared_cell != nullptr) {
        return *shared_cell;
    }
    // Python code may run meanwhile (the collector's callbacks and
    // finalisers), and may call the modules: those calls settle their own
    // failures in their own frames.
    PyObject* made = python_call(PyErr_NewExceptionWithDoc, internal_failure_name, internal_failure_doc,
                                 PyExc_BaseException, nullptr);
    if (made == nullptr) {
        return nullptr;
    }
    if (*shared_cell != nullptr) {
        Py_DECREF(made);
    } else {
        *shared_cell = made;
    }
    return *shared_cell;
}

} // namespace

void report_internal_failure(const std::string& message, std::source_location where) noexcept
{
    const ThreadName thread = current_thread_name();
    const LibraryName library = library_name();
    const std::string_view file = source_path(where.file_name());
    std::fprintf(stderr, "%s: thread '%s' (native id %lu) hit an internal failure: %s\n  at %.*s:%u\n", library.text,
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
    const LibraryName library = library_name();
    std::fprintf(stderr, "%s: thread '%s' (native id %lu) failed while already failing (%s); aborting\n", library.text,
                 thread.text, thread.native_id, what);
    std::fflush(stderr);
    std::abort();
}

PyObject* internal_failure_type_if_made() noexcept
{
    if (shared_cell == nullptr) [[unlikely]] {
        // Another library may have made the class already; the pending
        // exception, which the caller is judging, is kept aside meanwhile.
        PyObject* type = nullptr;
        PyObject* value = nullptr;
        PyObject* traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        if (!join_shared_cell()) {
            PyErr_Clear();
        }
        PyErr_Restore(type, value, traceback);
        if (shared_cell == nullptr) {
            return own_cell;
        }
    }
    return *shared_cell;
}

void set_internal_failure_exception(const InternalFailure& failure)
{
    PyObject* type = shared_cell != nullptr && *shared_cell != nullptr ? *shared_cell : make_internal_failure_type();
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
    std::fprintf(stderr,
                 "%s: resuming an internal failure after fetching it from Python\n"
                 "Python stack trace below:\n",
                 library_name().text);
    std::fflush(stderr);
    PyErr_Restore(type, value, traceback);
    python_call(PyErr_PrintEx, 0);
    raise_internal_failure(std::move(message));
}

} // namespace tevrin

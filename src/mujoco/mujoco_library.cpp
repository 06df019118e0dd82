#include "mujoco/mujoco_library.hpp"

#include "binding/errors.hpp"
#include "binding/text.hpp"
#include "binding/thread_exit.hpp"

#include <dlfcn.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <cstring>
#include <string>

namespace tevrin::mujoco {
namespace {

constinit Library loaded{};
constinit bool is_open = false;
// mujoco.FatalError, a strong reference kept for the process (the module is
// never torn down), filled by library().
constinit PyObject* fatal_error_class = nullptr;
// The log handler MuJoCo had when library() installed its own: where every
// message that no intercepted() call on its thread is waiting for goes on
// to. Written once, before any batch exists.
constinit mjfLogHandler previous_handler = nullptr;

// The intercepted() call under way on this thread, if any.
// The buffer is GCC's and Clang's own (__builtin_setjmp): a frame and a
// stack pointer and a label, a few instructions where the C library's
// setjmp saves every register and asks for the signal mask, on every lane's
// every step. __builtin_longjmp jumps back from the handler, a function of
// its own, as it requires.
struct Armed {
    void* buffer[5];
    Failure* failure;
};
constinit thread_local Armed* armed = nullptr;

// MuJoCo's log handler for the whole process (it must be thread-safe: it
// touches only its thread's own call). An error inside an intercepted()
// call jumps back to it with the message; anything else, warnings included,
// goes where it went before, so that Gymnasium's environments and the
// mujoco package see MuJoCo as they always did (the package's own errors
// never reach here: its bindings catch them on their thread first).
void on_message(const mjLogMessage* message)
{
    Armed* const waiting = armed;
    if (message->level == mjLOG_ERROR && waiting != nullptr) {
        char* out = waiting->failure->message;
        const std::size_t room = sizeof waiting->failure->message;
        std::strncpy(out, message->subject, room - 1);
        out[room - 1] = '\0';
        if (message->body != nullptr && message->body[0] != '\0') {
            const std::size_t used = std::strlen(out);
            if (used + 1 < room - 1) {
                out[used] = '\n';
                std::strncpy(out + used + 1, message->body, room - used - 2);
                out[room - 1] = '\0';
            }
        }
        armed = nullptr;
#if defined(__SANITIZE_ADDRESS__)
        // The frames jumped over leave their stack's shadow as it was, which
        // the C library's longjmp would have cleared through ASan's hook.
        __asan_handle_no_return();
#endif
        __builtin_longjmp(waiting->buffer, 1);
    }
    if (previous_handler != nullptr) {
        previous_handler(message);
    }
}

[[gnu::cold]] PyError not_installed(const std::string& why)
{
    return make_error(PyExc_ImportError, "tevrin_mujoco needs MuJoCo's Python package (pip install "
                                         "'tevrin-envs[mujoco]'): " +
                                             why);
}

// Where the package keeps its library: the file its `mujoco._functions`
// extension was linked against, beside the package's __init__.py.
Result<std::string> library_path(PyObject* package)
{
    Ref file = Ref::steal(python_call(PyObject_GetAttrString, package, "__file__"));
    if (!file) {
        return reported_error();
    }
    // The type test comes first so that a __file__ that is not a string, such as None, ends in the
    // ImportError below.
    const std::optional<std::string> init = PyUnicode_Check(file.get()) ? utf8_of(file.get()) : std::nullopt;
    if (!init) {
        return not_installed("the mujoco package has no __file__");
    }
    // The + 1 keeps the slash: "/site/mujoco/__init__.py" gives "/site/mujoco/". With no slash at
    // all, rfind's npos wraps round to 0 and the folder is empty.
    const std::string folder = init->substr(0, init->rfind('/') + 1);
    // As split here, 3002001 gives 3, 2 and 1, and so the file name libmujoco.so.3.2.1.
    const int major = mjVERSION_HEADER / 1000000;
    const int minor = mjVERSION_HEADER / 1000 % 1000;
    const int patch = mjVERSION_HEADER % 1000;
    return folder + "libmujoco.so." + std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

// The pointer type is deduced from the slot and the cast is unchecked, so the signatures are right
// only if the library matches the header. A missing symbol leaves the slot null.
template <class Function>
bool resolve(void* handle, const char* name, Function& slot)
{
    slot = reinterpret_cast<Function>(dlsym(handle, name));
    return slot != nullptr;
}

std::string built_for_version()
{
    // mjVERSION_HEADER is major * 1000000 + minor * 1000 + patch (4002000 is 4.2.0).
    constexpr int header = mjVERSION_HEADER;
    return std::to_string(header / 1000000) + "." + std::to_string(header / 1000 % 1000) + "." +
           std::to_string(header % 1000);
}

std::string mismatch_remedy()
{
    // The build pins mujoco-core to the headers' version, so a rebuild
    // against the installed MuJoCo cannot happen: the package is what moves.
    return "install the MuJoCo it was built for: pip install 'mujoco==" + built_for_version() + "'";
}

std::string version_mismatch(const std::string& package_version, const std::string& library_version)
{
    std::string installed = "the installed mujoco package is " + package_version;
    if (library_version != package_version) {
        installed += " and its library " + library_version;
    }
    return "tevrin_mujoco was built for MuJoCo " + built_for_version() + ", but " + installed + ": " +
           mismatch_remedy();
}

} // namespace

Result<const Library*> library()
{
    if (is_open) {
        return &loaded;
    }
    // The bindings first: they load the library the package ships, and the
    // version they report is the one compared below.
    Ref package = Ref::steal(python_call(PyImport_ImportModule, "mujoco"));
    if (!package) {
        PyError error = reported_error();
        if (PyErr_GivenExceptionMatches(error.type(), PyExc_ImportError) != 0) {
            error.normalize();
            return not_installed(text_of(error.value()));
        }
        return error;
    }
    Result<std::string> path = library_path(package.get());
    if (!path) {
        return std::move(path).error();
    }
    void* handle = dlopen(path.value().c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (handle == nullptr) {
        handle = dlopen(path.value().c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    if (handle == nullptr) {
        const char* why = dlerror();
        return make_error(PyExc_ImportError, "tevrin_mujoco was built for MuJoCo " + built_for_version() +
                                                 " and cannot open " + path.value() + ": " +
                                                 (why != nullptr ? why : "no reason given") + "; " + mismatch_remedy());
    }
    Library found{};
    const bool all =
        resolve(handle, "mj_loadXML", found.loadXML) && resolve(handle, "mj_deleteModel", found.deleteModel) &&
        resolve(handle, "mj_makeData", found.makeData) && resolve(handle, "mj_deleteData", found.deleteData) &&
        resolve(handle, "mj_copyData", found.copyData) && resolve(handle, "mj_resetData", found.resetData) &&
        resolve(handle, "mj_forward", found.forward) && resolve(handle, "mj_step", found.step) &&
        resolve(handle, "mj_rnePostConstraint", found.rnePostConstraint) &&
        resolve(handle, "mj_name2id", found.name2id) && resolve(handle, "mj_versionString", found.versionString) &&
        resolve(handle, "mj_version", found.version) && resolve(handle, "mju_setLogHandler", found.setLogHandler);
    if (!all) {
        return make_error(PyExc_ImportError,
                          "the MuJoCo library at " + path.value() + " lacks a function tevrin_mujoco calls");
    }
    // The layout of mjModel and mjData is the header's: a library of any
    // other version would be read wrongly, so it is refused here.
    Ref version = Ref::steal(python_call(PyObject_GetAttrString, package.get(), "__version__"));
    if (!version) {
        return reported_error();
    }
    const std::string package_version = text_of(version.get());
    const std::string library_version = found.versionString();
    if (found.version() != mjVERSION_HEADER || package_version != library_version) {
        return make_error(PyExc_ImportError, version_mismatch(package_version, library_version));
    }
    Ref fatal = Ref::steal(python_call(PyObject_GetAttrString, package.get(), "FatalError"));
    if (!fatal) {
        return reported_error();
    }
    loaded = found;
    // Once, before any lane exists: the handler MuJoCo had is kept and
    // answers every message but an intercepted call's error.
    previous_handler = found.setLogHandler(on_message);
    fatal_error_class = fatal.release();
    is_open = true;
    return &loaded;
}

const Library& opened() noexcept { return loaded; }

PyObject* fatal_error() noexcept { return fatal_error_class; }

bool intercepted(Failure& failure, void (*call)(void*), void* context) noexcept
{
    Armed waiting{{}, &failure};
    // One look-up of this thread's cell a call: a thread-local of a shared
    // library is found through the C library (__tls_get_addr).
    Armed*& cell = armed;
    Armed* const outer = cell;
    if (__builtin_setjmp(waiting.buffer) != 0) {
        cell = outer;
        return false;
    }
    cell = &waiting;
    call(context);
    cell = outer;
    return true;
}

} // namespace tevrin::mujoco

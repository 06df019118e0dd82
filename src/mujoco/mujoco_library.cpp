#include "mujoco/mujoco_library.hpp"

#include "binding/errors.hpp"
#include "binding/text.hpp"
#include "binding/thread_exit.hpp"

#include <dlfcn.h>

#include <string>

namespace tevrin::mujoco {
namespace {

constinit Library loaded{};
constinit bool is_open = false;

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
    const std::optional<std::string> init = PyUnicode_Check(file.get()) ? utf8_of(file.get()) : std::nullopt;
    if (!init) {
        return not_installed("the mujoco package has no __file__");
    }
    const std::string folder = init->substr(0, init->rfind('/') + 1);
    const int major = mjVERSION_HEADER / 1000000;
    const int minor = mjVERSION_HEADER / 1000 % 1000;
    const int patch = mjVERSION_HEADER % 1000;
    return folder + "libmujoco.so." + std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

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
        resolve(handle, "mj_version", found.version);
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
    loaded = found;
    is_open = true;
    return &loaded;
}

const Library& opened() noexcept { return loaded; }

} // namespace tevrin::mujoco

// Taking a NumPy generator apart into what the lanes draw with.
#include "engine/random_draws.hpp"

#include "binding/errors.hpp"
#include "binding/text.hpp"
#include "binding/thread_exit.hpp"

#include <pythread.h>

#include <string>

namespace tevrin::engine {
namespace {

// CPython 3.11's _thread.lock and _thread.RLock objects
// (Modules/_threadmodule.c): in both the thread-library lock comes right
// after the object header. NumPy gives each bit generator an RLock. The
// layout is checked against the class's size before it is read.
struct ThreadLockObject {
    PyObject_HEAD
    PyThread_type_lock lock_lock;
    PyObject* in_weakreflist;
    char locked;
};
struct ThreadRLockObject {
    PyObject_HEAD
    PyThread_type_lock rlock_lock;
    unsigned long rlock_owner;
    unsigned long rlock_count;
    PyObject* in_weakreflist;
};

[[gnu::cold, gnu::noinline]] PyError not_a_generator(PyObject* generator)
{
    return make_error(PyExc_TypeError, "each environment needs a numpy.random.Generator of its own, not '" +
                                           type_name_of(generator) + "'");
}

// The classes of _thread's two locks, looked up once and kept for the
// process, as the module keeps them.
struct LockTypes {
    PyTypeObject* lock = nullptr;
    PyTypeObject* rlock = nullptr;
};

Result<PyTypeObject*> lock_class(PyObject* module, const char* name, std::size_t size)
{
    Ref type = Ref::steal(python_call(PyObject_GetAttrString, module, name));
    if (!type) {
        return reported_error();
    }
    if (!PyType_Check(type.get()) ||
        reinterpret_cast<PyTypeObject*>(type.get())->tp_basicsize != static_cast<Py_ssize_t>(size)) {
        return make_error(PyExc_RuntimeError,
                          std::string("this interpreter's _thread.") + name + " is not the one the engine knows");
    }
    return reinterpret_cast<PyTypeObject*>(type.release());
}

Result<LockTypes> lock_types()
{
    static LockTypes cached;
    if (cached.rlock != nullptr) {
        return cached;
    }
    Ref module = Ref::steal(python_call(PyImport_ImportModule, "_thread"));
    if (!module) {
        return reported_error();
    }
    Result<PyTypeObject*> lock = lock_class(module.get(), "LockType", sizeof(ThreadLockObject));
    if (!lock) {
        return std::move(lock).error();
    }
    Result<PyTypeObject*> rlock = lock_class(module.get(), "RLock", sizeof(ThreadRLockObject));
    if (!rlock) {
        return std::move(rlock).error();
    }
    cached = {lock.value(), rlock.value()};
    return cached;
}

} // namespace

Result<LaneGenerator> lane_generator(PyObject* generator)
{
    LaneGenerator lane;
    lane.generator = Ref::borrow(generator);
    lane.bit_generator = Ref::steal(python_call(PyObject_GetAttrString, generator, "bit_generator"));
    if (!lane.bit_generator) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            return not_a_generator(generator);
        }
        return reported_error();
    }
    Ref capsule = Ref::steal(python_call(PyObject_GetAttrString, lane.bit_generator.get(), "capsule"));
    if (!capsule) {
        return reported_error();
    }
    lane.bitgen = static_cast<BitGen*>(PyCapsule_GetPointer(capsule.get(), "BitGenerator"));
    if (lane.bitgen == nullptr) {
        PyErr_Clear();
        return not_a_generator(generator);
    }
    lane.lock = Ref::steal(python_call(PyObject_GetAttrString, lane.bit_generator.get(), "lock"));
    if (!lane.lock) {
        return reported_error();
    }
    Result<LockTypes> types = lock_types();
    if (!types) {
        return std::move(types).error();
    }
    PyTypeObject* lock_type = Py_TYPE(lane.lock.get());
    if (lock_type == types.value().rlock) {
        lane.raw_lock = reinterpret_cast<ThreadRLockObject*>(lane.lock.get())->rlock_lock;
    } else if (lock_type == types.value().lock) {
        lane.raw_lock = reinterpret_cast<ThreadLockObject*>(lane.lock.get())->lock_lock;
    } else {
        return make_error(PyExc_TypeError, "the bit generator's lock is a '" + type_name_of(lane.lock.get()) +
                                               "', not the threading lock that NumPy gives it");
    }
    return lane;
}

Draws::Draws(const LaneGenerator& generator, bool holding_interpreter_lock)
    : bitgen_(generator.bitgen), raw_lock_(generator.raw_lock)
{
    auto* lock = static_cast<PyThread_type_lock>(raw_lock_);
    if (!holding_interpreter_lock) {
        PyThread_acquire_lock(lock, WAIT_LOCK);
        return;
    }
    if (PyThread_acquire_lock(lock, NOWAIT_LOCK) != 0) [[likely]] {
        return;
    }
    PyThreadState* saved = PyEval_SaveThread();
    PyThread_acquire_lock(lock, WAIT_LOCK);
    // Where the interpreter ends a daemon thread at exit; the generator's
    // lock then stays held with the rest of what that thread held.
    python_call(PyEval_RestoreThread, saved);
}

Draws::~Draws() { PyThread_release_lock(static_cast<PyThread_type_lock>(raw_lock_)); }

} // namespace tevrin::engine

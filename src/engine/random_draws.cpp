// Taking a NumPy generator apart into what the lanes draw with.
#include "engine/random_draws.hpp"

#include "binding/errors.hpp"
#include "binding/text.hpp"
#include "binding/thread_exit.hpp"

#include <string>

namespace tevrin::engine {
namespace {

[[gnu::cold, gnu::noinline]] PyError not_a_generator(PyObject* generator)
{
    return make_error(PyExc_TypeError, "each environment needs a numpy.random.Generator of its own, not '" +
                                           type_name_of(generator) + "'");
}

// What the checks read of NumPy and of _thread, looked up once through their
// public names and kept for the process, as those modules keep them: the
// BitGenerator class, its own `capsule` and `lock` attribute descriptors
// (which read the object's C fields, where an attribute lookup on a subclass
// could answer anything), and the classes of the locks NumPy gives a bit
// generator.
struct NumpyParts {
    PyTypeObject* bit_generator_class = nullptr;
    PyObject* capsule_field = nullptr;
    PyObject* lock_field = nullptr;
    PyTypeObject* rlock_class = nullptr;
    PyTypeObject* lock_class = nullptr;
};

Result<PyObject*> attribute_of(PyObject* owner, const char* name)
{
    PyObject* value = python_call(PyObject_GetAttrString, owner, name);
    if (value == nullptr) {
        return reported_error();
    }
    return value;
}

Result<NumpyParts> numpy_parts()
{
    static NumpyParts cached;
    if (cached.lock_class != nullptr) {
        return cached;
    }
    Ref random = Ref::steal(python_call(PyImport_ImportModule, "numpy.random"));
    if (!random) {
        return reported_error();
    }
    Ref thread = Ref::steal(python_call(PyImport_ImportModule, "_thread"));
    if (!thread) {
        return reported_error();
    }
    Result<PyObject*> bit_generator = attribute_of(random.get(), "BitGenerator");
    if (!bit_generator) {
        return std::move(bit_generator).error();
    }
    Ref owned_class = Ref::steal(bit_generator.value());
    Result<PyObject*> rlock = attribute_of(thread.get(), "RLock");
    if (!rlock) {
        return std::move(rlock).error();
    }
    Ref owned_rlock = Ref::steal(rlock.value());
    Result<PyObject*> lock = attribute_of(thread.get(), "LockType");
    if (!lock) {
        return std::move(lock).error();
    }
    Ref owned_lock = Ref::steal(lock.value());
    if (!PyType_Check(owned_class.get()) || !PyType_Check(owned_rlock.get()) || !PyType_Check(owned_lock.get())) {
        return make_error(PyExc_RuntimeError, "numpy.random.BitGenerator or _thread's locks are not classes");
    }
    PyObject* fields = reinterpret_cast<PyTypeObject*>(owned_class.get())->tp_dict;
    PyObject* capsule_field = fields != nullptr ? PyDict_GetItemString(fields, "capsule") : nullptr;
    PyObject* lock_field = fields != nullptr ? PyDict_GetItemString(fields, "lock") : nullptr;
    if (capsule_field == nullptr || lock_field == nullptr || Py_TYPE(capsule_field)->tp_descr_get == nullptr ||
        Py_TYPE(lock_field)->tp_descr_get == nullptr) {
        return make_error(PyExc_RuntimeError,
                          "this NumPy's BitGenerator has no capsule and lock of its own for the engine to read");
    }
    cached = {
        .bit_generator_class = reinterpret_cast<PyTypeObject*>(owned_class.release()),
        .capsule_field = Py_NewRef(capsule_field),
        .lock_field = Py_NewRef(lock_field),
        .rlock_class = reinterpret_cast<PyTypeObject*>(owned_rlock.release()),
        .lock_class = reinterpret_cast<PyTypeObject*>(owned_lock.release()),
    };
    return cached;
}

// BitGenerator's own field `descriptor` of `object` (a BitGenerator).
Result<Ref> own_field(PyObject* descriptor, PyObject* object, PyTypeObject* owner)
{
    Ref value = Ref::steal(
        python_call(Py_TYPE(descriptor)->tp_descr_get, descriptor, object, reinterpret_cast<PyObject*>(owner)));
    if (!value) {
        return reported_error();
    }
    return value;
}

} // namespace

Result<LaneGenerator> lane_generator(PyObject* generator)
{
    Result<NumpyParts> parts = numpy_parts();
    if (!parts) {
        return std::move(parts).error();
    }
    const NumpyParts& numpy = parts.value();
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
    PyObject* owner = lane.bit_generator.get();
    if (PyObject_TypeCheck(owner, numpy.bit_generator_class) == 0) {
        return make_error(PyExc_TypeError, "each environment needs a numpy.random.Generator of its own: the "
                                           "bit_generator of this '" +
                                               type_name_of(generator) + "' is a '" + type_name_of(owner) +
                                               "', not a numpy.random.BitGenerator");
    }
    Result<Ref> capsule = own_field(numpy.capsule_field, owner, numpy.bit_generator_class);
    if (!capsule) {
        return std::move(capsule).error();
    }
    lane.bitgen = static_cast<BitGen*>(PyCapsule_GetPointer(capsule.value().get(), "BitGenerator"));
    if (lane.bitgen == nullptr) {
        PyErr_Clear();
        return not_a_generator(generator);
    }
    // NumPy's capsule holds no reference to what it points into: only a
    // pointer into the object held above stays valid while the lane draws.
    const auto* begin = reinterpret_cast<const char*>(owner);
    const auto* at = reinterpret_cast<const char*>(lane.bitgen);
    if (at < begin || at + sizeof(BitGen) > begin + Py_TYPE(owner)->tp_basicsize ||
        lane.bitgen->next_double == nullptr || lane.bitgen->next_uint64 == nullptr ||
        lane.bitgen->next_uint32 == nullptr) {
        return make_error(PyExc_TypeError, "the bit generator '" + type_name_of(owner) +
                                               "' does not draw through a bit generator of its own");
    }
    Result<Ref> lock = own_field(numpy.lock_field, owner, numpy.bit_generator_class);
    if (!lock) {
        return std::move(lock).error();
    }
    PyTypeObject* lock_type = Py_TYPE(lock.value().get());
    if (lock_type != numpy.rlock_class && lock_type != numpy.lock_class) {
        return make_error(PyExc_TypeError, "the bit generator's lock is a '" + type_name_of(lock.value().get()) +
                                               "', not the threading lock that NumPy gives it");
    }
    lane.acquire = Ref::steal(python_call(PyObject_GetAttrString, lock.value().get(), "acquire"));
    if (!lane.acquire) {
        return reported_error();
    }
    lane.release = Ref::steal(python_call(PyObject_GetAttrString, lock.value().get(), "release"));
    if (!lane.release) {
        return reported_error();
    }
    return lane;
}

Status take_lock(const LaneGenerator& generator)
{
    // Blocking, as `with lock:` is: free, it is taken at once; held, the
    // wait releases the interpreter lock (and the interpreter may end a
    // daemon thread there at exit, which python_call lets through).
    Ref taken = Ref::steal(python_call(PyObject_CallNoArgs, generator.acquire.get()));
    if (!taken) {
        return reported_error();
    }
    return ok;
}

Status give_back_lock(const LaneGenerator& generator)
{
    Ref released = Ref::steal(python_call(PyObject_CallNoArgs, generator.release.get()));
    if (!released) {
        return reported_error();
    }
    return ok;
}

} // namespace tevrin::engine

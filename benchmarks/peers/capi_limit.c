/* The limit: the leanest hand-written C extension that does the same work as
 * tevrin_envs on its hot paths, and nothing more.
 *
 * As Python:
 *
 *     class FirstEnv:
 *         def reset(self): ...                 # -> [0.0]
 *         def step(self, action): ...          # -> [action_sum, 1.0]
 *     def sum_as_string(a, b): ...             # -> str((a + b) % 2**64)
 *
 * A PyType_FromSpec type; step and sum_as_string are METH_FASTCALL |
 * METH_KEYWORDS with an inline all-positional path and a keyword path that
 * tests every keyword against the interned parameter names by identity before
 * it compares any text; an exact int read at once with PyLong_AsLong /
 * PyLong_AsUnsignedLongLong, anything else through PyNumber_Index first; a
 * float add in single precision; a fresh list of fresh floats. No
 * exclusive-use word, no check of self, no error-message fidelity beyond plain
 * TypeErrors: this is the floor that the project's binding layer is measured
 * against.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <limits.h>
#include <stdint.h>
#include <string.h>

typedef struct {
    PyObject_HEAD
    float action_sum;
} FirstEnvObject;

/* Interned at module init and kept for the process. */
static PyObject *name_action, *name_a, *name_b;

/* The keyword's slot among `count` parameter names, or -1. */
static Py_ssize_t find_keyword(PyObject *keyword, PyObject *const *names, const char *const *texts, Py_ssize_t count)
{
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (keyword == names[i]) {
            return i;
        }
    }
    if (!PyUnicode_Check(keyword)) {
        return -1;
    }
    Py_ssize_t size;
    const char *utf8 = PyUnicode_AsUTF8AndSize(keyword, &size);
    if (utf8 == NULL) {
        PyErr_Clear();
        return -1;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        if ((size_t)size == strlen(texts[i]) && memcmp(utf8, texts[i], (size_t)size) == 0) {
            return i;
        }
    }
    return -1;
}

/* Binds `count` positional-or-keyword parameters, all required. */
static int bind_slow(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject *const *names,
                     const char *const *texts, Py_ssize_t count, PyObject **slots)
{
    if (nargs > count) {
        PyErr_SetString(PyExc_TypeError, "too many positional arguments");
        return -1;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        slots[i] = i < nargs ? args[i] : NULL;
    }
    Py_ssize_t nkw = kwnames == NULL ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        Py_ssize_t slot = find_keyword(PyTuple_GET_ITEM(kwnames, k), names, texts, count);
        if (slot < 0) {
            PyErr_SetString(PyExc_TypeError, "unexpected keyword argument");
            return -1;
        }
        if (slots[slot] != NULL) {
            PyErr_SetString(PyExc_TypeError, "multiple values for argument");
            return -1;
        }
        slots[slot] = args[nargs + k];
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (slots[i] == NULL) {
            PyErr_SetString(PyExc_TypeError, "missing required argument");
            return -1;
        }
    }
    return 0;
}

/* tp_new: no arguments, a zero sum. */
static PyObject *first_env_new(PyTypeObject *type, PyObject *args, PyObject *kwargs)
{
    if (PyTuple_GET_SIZE(args) != 0 || (kwargs != NULL && PyDict_GET_SIZE(kwargs) != 0)) {
        PyErr_SetString(PyExc_TypeError, "FirstEnv() takes no arguments");
        return NULL;
    }
    FirstEnvObject *self = (FirstEnvObject *)type->tp_alloc(type, 0);
    if (self == NULL) {
        return NULL;
    }
    self->action_sum = 0.0f;
    return (PyObject *)self;
}

/* tp_dealloc: free the instance, then drop its reference to the heap type. */
static void first_env_dealloc(PyObject *self)
{
    PyTypeObject *type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

static PyObject *first_env_reset(PyObject *self, PyObject *unused)
{
    (void)unused;
    ((FirstEnvObject *)self)->action_sum = 0.0f;
    PyObject *list = PyList_New(1);
    if (list == NULL) {
        return NULL;
    }
    PyObject *zero = PyFloat_FromDouble(0.0);
    if (zero == NULL) {
        Py_DECREF(list);
        return NULL;
    }
    PyList_SET_ITEM(list, 0, zero);
    return list;
}

static PyObject *first_env_step(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    PyObject *action;
    if (kwnames == NULL && nargs == 1) {
        action = args[0];
    } else {
        static const char *const texts[] = {"action"};
        if (bind_slow(args, nargs, kwnames, &name_action, texts, 1, &action) < 0) {
            return NULL;
        }
    }
    long value;
    if (PyLong_CheckExact(action)) {
        /* PyNumber_Index would hand back the very same object. */
        value = PyLong_AsLong(action);
    } else {
        PyObject *index = PyNumber_Index(action);
        if (index == NULL) {
            return NULL;
        }
        value = PyLong_AsLong(index);
        Py_DECREF(index);
    }
    if (value == -1 && PyErr_Occurred()) {
        return NULL;
    }
    if (value < INT_MIN || value > INT_MAX) {
        PyErr_SetString(PyExc_OverflowError, "signed integer is out of range");
        return NULL;
    }
    FirstEnvObject *env = (FirstEnvObject *)self;
    env->action_sum += (float)(int)value;

    PyObject *list = PyList_New(2);
    if (list == NULL) {
        return NULL;
    }
    PyObject *sum = PyFloat_FromDouble((double)env->action_sum);
    if (sum == NULL) {
        Py_DECREF(list);
        return NULL;
    }
    PyList_SET_ITEM(list, 0, sum);
    PyObject *reward = PyFloat_FromDouble(1.0);
    if (reward == NULL) {
        Py_DECREF(list);
        return NULL;
    }
    PyList_SET_ITEM(list, 1, reward);
    return list;
}

static int to_u64(PyObject *object, unsigned long long *out)
{
    unsigned long long value;
    if (PyLong_CheckExact(object)) {
        value = PyLong_AsUnsignedLongLong(object);
    } else {
        PyObject *index = PyNumber_Index(object);
        if (index == NULL) {
            return -1;
        }
        value = PyLong_AsUnsignedLongLong(index);
        Py_DECREF(index);
    }
    if (value == (unsigned long long)-1 && PyErr_Occurred()) {
        return -1;
    }
    *out = value;
    return 0;
}

static PyObject *sum_as_string(PyObject *module, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    (void)module;
    PyObject *slots[2];
    if (kwnames == NULL && nargs == 2) {
        slots[0] = args[0];
        slots[1] = args[1];
    } else {
        static const char *const texts[] = {"a", "b"};
        PyObject *names[] = {name_a, name_b};
        if (bind_slow(args, nargs, kwnames, names, texts, 2, slots) < 0) {
            return NULL;
        }
    }
    unsigned long long a, b;
    if (to_u64(slots[0], &a) < 0 || to_u64(slots[1], &b) < 0) {
        return NULL;
    }
    unsigned long long sum = a + b;
    char digits[20];
    char *end = digits + sizeof digits;
    char *p = end;
    do {
        *--p = (char)('0' + sum % 10);
        sum /= 10;
    } while (sum != 0);
    return PyUnicode_FromStringAndSize(p, end - p);
}

static PyMethodDef first_env_methods[] = {
    {"reset", first_env_reset, METH_NOARGS, NULL},
    {"step", (PyCFunction)(void (*)(void))first_env_step, METH_FASTCALL | METH_KEYWORDS, NULL},
    {NULL, NULL, 0, NULL}, /* terminator */
};

static PyType_Slot first_env_slots[] = {
    {Py_tp_dealloc, first_env_dealloc},
    {Py_tp_new, first_env_new},
    {Py_tp_methods, first_env_methods},
    {0, NULL}, /* terminator */
};

static PyType_Spec first_env_spec = {
    .name = "capi_limit.FirstEnv",
    .basicsize = sizeof(FirstEnvObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT,
    .slots = first_env_slots,
};

static PyMethodDef module_methods[] = {
    {"sum_as_string", (PyCFunction)(void (*)(void))sum_as_string, METH_FASTCALL | METH_KEYWORDS, NULL},
    {NULL, NULL, 0, NULL}, /* terminator */
};

static struct PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    .m_name = "capi_limit",
    .m_doc = "The hand-written C-API floor for the tevrin_envs benchmarks.",
    .m_size = -1,
    .m_methods = module_methods,
};

PyMODINIT_FUNC PyInit_capi_limit(void)
{
    name_action = PyUnicode_InternFromString("action");
    name_a = PyUnicode_InternFromString("a");
    name_b = PyUnicode_InternFromString("b");
    if (name_action == NULL || name_a == NULL || name_b == NULL) {
        return NULL;
    }
    PyObject *module = PyModule_Create(&module_def);
    if (module == NULL) {
        return NULL;
    }
    PyObject *type = PyType_FromSpec(&first_env_spec);
    if (type == NULL || PyModule_AddObject(module, "FirstEnv", type) < 0) {
        Py_XDECREF(type);
        Py_DECREF(module);
        return NULL;
    }
    return module;
}

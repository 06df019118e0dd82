// The pybind11 peer: FirstEnv and sum_as_string written the way pybind11 is
// meant to be used, with the result list built directly at its final size.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace py = pybind11;

namespace {

struct FirstEnv {
    float action_sum = 0.0f;
};

py::list observation(std::initializer_list<double> values)
{
    py::list list = py::reinterpret_steal<py::list>(PyList_New(static_cast<Py_ssize_t>(values.size())));
    Py_ssize_t i = 0;
    for (double value : values) {
        PyList_SET_ITEM(list.ptr(), i++, PyFloat_FromDouble(value));
    }
    return list;
}

} // namespace

PYBIND11_MODULE(pybind11_peer, m)
{
    py::class_<FirstEnv>(m, "FirstEnv")
        .def(py::init<>())
        .def("reset",
             [](FirstEnv& env) {
                 env.action_sum = 0.0f;
                 return observation({0.0});
             })
        .def(
            "step",
            [](FirstEnv& env, std::int32_t action) {
                env.action_sum += static_cast<float>(action);
                return observation({static_cast<double>(env.action_sum), 1.0});
            },
            py::arg("action"));
    m.def(
        "sum_as_string", [](std::uint64_t a, std::uint64_t b) { return std::to_string(a + b); }, py::arg("a"),
        py::arg("b"));
}

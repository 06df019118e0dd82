// The nanobind peer: FirstEnv and sum_as_string written the way nanobind is
// meant to be used, with the result list built directly at its final size.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <string>

namespace nb = nanobind;

namespace {

struct FirstEnv {
    float action_sum = 0.0f;
};

nb::list observation(std::initializer_list<double> values)
{
    nb::list list = nb::steal<nb::list>(PyList_New(static_cast<Py_ssize_t>(values.size())));
    Py_ssize_t i = 0;
    for (double value : values) {
        PyList_SET_ITEM(list.ptr(), i++, PyFloat_FromDouble(value));
    }
    return list;
}

} // namespace

NB_MODULE(nanobind_peer, m)
{
    nb::class_<FirstEnv>(m, "FirstEnv")
        .def(nb::init<>())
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
            nb::arg("action"));
    m.def(
        "sum_as_string", [](std::uint64_t a, std::uint64_t b) { return std::to_string(a + b); }, nb::arg("a"),
        nb::arg("b"));
}

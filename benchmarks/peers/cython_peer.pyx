# cython: language_level=3, boundscheck=False, wraparound=False
"""The Cython peer: FirstEnv as a cdef class and sum_as_string as a def
function with typed C arguments, so that Cython writes the conversions.

Every float in a result is made afresh from a C double, as the other
implementations make theirs: a literal would be one cached constant object."""

from libc.stdint cimport int32_t, uint64_t


cdef class FirstEnv:
    cdef float action_sum
    cdef double reward

    def __cinit__(self):
        self.action_sum = 0.0
        self.reward = 1.0

    def reset(self):
        self.action_sum = 0.0
        return [<double>self.action_sum]

    def step(self, int32_t action):
        self.action_sum = self.action_sum + <float>action
        return [<double>self.action_sum, self.reward]


def sum_as_string(uint64_t a, uint64_t b):
    return str(a + b)

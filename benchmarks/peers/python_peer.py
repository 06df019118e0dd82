"""The pure-Python peer: the same observable behaviour in plain Python."""

from __future__ import annotations

import operator
from array import array

_INT32_MIN, _INT32_MAX = -(2**31), 2**31 - 1
_UINT64_MAX = 2**64 - 1


class FirstEnv:
    # Slot 0 holds the sum, slot 1 the action, slot 2 the reward: storing into
    # a float32 array rounds, so the action is rounded before it is added, and
    # the sum of two float32 values (exact in double) is rounded once, as a
    # float32 add is. Reading a slot makes a fresh float, as the native
    # implementations make theirs (a literal would be one cached constant).
    __slots__ = ("_cells",)

    def __init__(self) -> None:
        self._cells = array("f", (0.0, 0.0, 1.0))

    def reset(self) -> list[float]:
        cells = self._cells
        cells[0] = 0.0
        return [cells[0]]

    def step(self, action) -> list[float]:
        value = operator.index(action)
        if not _INT32_MIN <= value <= _INT32_MAX:
            raise OverflowError("signed integer is out of range")
        cells = self._cells
        cells[1] = value
        cells[0] += cells[1]
        return [cells[0], cells[2]]


def sum_as_string(a, b) -> str:
    a = operator.index(a)
    b = operator.index(b)
    if a < 0 or b < 0:
        raise OverflowError("can't convert negative int to unsigned")
    if a > _UINT64_MAX or b > _UINT64_MAX:
        raise OverflowError("int too big to convert")
    return str((a + b) & _UINT64_MAX)

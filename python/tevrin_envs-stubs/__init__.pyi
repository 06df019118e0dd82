"""Reinforcement-learning environments for Python training loops, in C++."""

from typing import Self, SupportsIndex, final

__all__ = ["sum_as_string", "FirstEnv"]

def sum_as_string(a: SupportsIndex, b: SupportsIndex) -> str:
    """Formats the sum of two numbers as string.

    `a` and `b` must each fit an unsigned 64-bit integer (OverflowError
    otherwise); the sum wraps modulo 2**64 and comes back in decimal.
    """

@final
class FirstEnv:
    """An environment whose state is the running single-precision sum of the
    integer actions applied since the last reset."""

    def __new__(cls) -> Self: ...
    def reset(self) -> list[float]:
        """Starts an episode: the sum becomes 0 and the result is [0.0]."""

    def step(self, action: SupportsIndex) -> list[float]:
        """Adds `action` (a signed 32-bit integer, OverflowError otherwise) to
        the sum in single precision and returns [action_sum, 1.0]."""

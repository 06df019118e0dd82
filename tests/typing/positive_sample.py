# pyright: strict
"""Right uses of tevrin_envs: both type checkers must accept this file under
their strictest settings, and it runs as a script against the built module."""

from __future__ import annotations

from typing import assert_type

import tevrin_envs
from tevrin_envs import FirstEnv, sum_as_string


class Action:
    """Any object with __index__ is an action."""

    def __index__(self) -> int:
        return 5


env = FirstEnv()
assert_type(env, FirstEnv)
assert_type(env.reset(), list[float])
assert_type(env.step(3), list[float])
assert_type(env.step(action=True), list[float])
assert_type(env.step(Action()), list[float])
assert_type(sum_as_string(1, 2), str)
assert_type(sum_as_string(b=2, a=Action()), str)
assert_type(tevrin_envs.__all__, list[str])

observation = env.step(-1)
reward: float = observation[1]
assert observation == [8.0, 1.0] and reward == 1.0, observation
assert sum_as_string(2**64 - 1, 2) == "1"

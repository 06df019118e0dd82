"""FirstEnv behind Gymnasium's ``Env`` API, for trainers, wrappers and vector
environments that speak it.

    env = gymnasium.make("tevrin/FirstEnv-v0")
    observation, info = env.reset(seed=0)       # array([0.], dtype=float32), {}
    observation, reward, terminated, truncated, info = env.step(1)

The native module stays free of dependencies; this module needs the ``gym``
extra (Gymnasium and NumPy) and is the only place that imports them.
"""

from __future__ import annotations

from typing import Any

__all__ = ["ENV_ID", "FirstEnvGym", "register_envs"]

ENV_ID = "tevrin/FirstEnv-v0"


def register_envs() -> None:
    """Registers ``tevrin/FirstEnv-v0`` with Gymnasium, once.

    Gymnasium before 1.0 calls this through the ``gymnasium.envs`` entry point
    when it is imported; from 1.0 on it no longer reads that entry point, and
    importing this module (or making ``"tevrin_gym:tevrin/FirstEnv-v0"``) does
    the registration instead.
    """
    from gymnasium.envs.registration import register, registry

    if ENV_ID not in registry:
        # A string entry point: make() imports the class only when it is used.
        register(id=ENV_ID, entry_point="tevrin_gym:FirstEnvGym", max_episode_steps=200)


# Gymnasium before 1.0 loads its entry points while it is being imported, and
# so meets this module half-run when it is imported first: the function above
# must exist before Gymnasium is imported below.
register_envs()

import operator  # noqa: E402

import gymnasium  # noqa: E402
import numpy as np  # noqa: E402
from gymnasium import spaces  # noqa: E402

import tevrin_envs  # noqa: E402

# FirstEnv.step takes a signed 32-bit action; a space that reaches past it
# would hand out actions that the native call refuses.
_ACTION_MIN = -(2**31)
_ACTION_MAX = 2**31 - 1

# Filling an empty array costs about half of what np.array((x,), ...) does,
# and the observation is built once a step.
_empty = np.empty
_FLOAT32 = np.dtype(np.float32)


def _observation(value: float) -> np.ndarray:
    observation = _empty(1, _FLOAT32)
    observation[0] = value
    return observation


class FirstEnvGym(gymnasium.Env[np.ndarray, int]):
    """One ``tevrin_envs.FirstEnv`` as a Gymnasium environment.

    The observation is the running action sum as a float32 array of shape
    (1,), the reward is FirstEnv's reward (1.0 a step), and the actions are the
    ``n`` integers from ``start`` on. FirstEnv never ends an episode, so
    ``terminated`` is always False; ``gymnasium.make`` adds the time limit.
    """

    metadata: dict[str, Any] = {"render_modes": []}

    def __init__(self, n: int = 3, start: int = -1) -> None:
        n = operator.index(n)
        start = operator.index(start)
        if n < 1:
            raise ValueError(f"the action space needs at least one action, got n={n}")
        if start < _ACTION_MIN or start + n - 1 > _ACTION_MAX:
            raise ValueError(
                f"actions {start} to {start + n - 1} do not all fit FirstEnv.step's "
                f"32-bit range [{_ACTION_MIN}, {_ACTION_MAX}]"
            )
        self._low = start
        self._high = start + n - 1
        self.observation_space = spaces.Box(-np.inf, np.inf, shape=(1,), dtype=np.float32)
        self.action_space = spaces.Discrete(n, start=start)
        self._env = tevrin_envs.FirstEnv()

    def reset(
        self, *, seed: int | None = None, options: dict[str, Any] | None = None
    ) -> tuple[np.ndarray, dict[str, Any]]:
        super().reset(seed=seed)
        return _observation(self._env.reset()[0]), {}

    def step(self, action: Any) -> tuple[np.ndarray, float, bool, bool, dict[str, Any]]:
        try:
            value = operator.index(action)
        except TypeError:
            raise ValueError(f"action {action!r} is not in {self.action_space}: actions are integers") from None
        if not self._low <= value <= self._high:
            raise ValueError(
                f"action {value} is not in {self.action_space}: actions run from {self._low} to {self._high}"
            )
        action_sum, reward = self._env.step(value)
        return _observation(action_sum), reward, False, False, {}

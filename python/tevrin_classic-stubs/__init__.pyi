"""The engine's environments without a model in batches: Gymnasium's
classic-control five, identical to Gymnasium's own, and FirstEnv, identical
to tevrin_envs.FirstEnv; N environments stepped in one call."""

from collections.abc import Sequence
from typing import Any, ClassVar, Literal, Self, SupportsFloat, SupportsIndex, final

from typing_extensions import Buffer

__all__ = [
    "CartPoleBatch",
    "MountainCarBatch",
    "MountainCarContinuousBatch",
    "PendulumBatch",
    "AcrobotBatch",
    "FirstEnvBatch",
    "EngineArray",
]

# ---- The engine's batch base: written by scripts/engine_stubs.py, edit it there. ----
_Autoreset = Literal["next_step", "same_step", "disabled", "never"]

@final
class EngineArray:
    """One of a batch's arrays, C-contiguous, read through the buffer
    protocol: ``numpy.asarray(batch.observations)`` is a writable view that
    follows every later step (``elapsed_steps`` and ``ended`` are read-only)."""

# Every batch class is one native template over an environment's dynamics,
# alike in these members; the base exists only in the stub.
class _EngineBatch:
    description: ClassVar[dict[str, Any]]
    @property
    def observations(self) -> EngineArray: ...
    @property
    def rewards(self) -> EngineArray: ...
    @property
    def terminations(self) -> EngineArray: ...
    @property
    def truncations(self) -> EngineArray: ...
    @property
    def final_observations(self) -> EngineArray: ...
    @property
    def elapsed_steps(self) -> EngineArray: ...
    @property
    def ended(self) -> EngineArray: ...
    @property
    def num_envs(self) -> int: ...
    @property
    def max_episode_steps(self) -> int: ...
    @property
    def autoreset(self) -> _Autoreset: ...
    @property
    def num_threads(self) -> int: ...
    @num_threads.setter
    def num_threads(self, count: SupportsIndex | None) -> None: ...
    @property
    def lanes_per_block(self) -> int:
        """Lanes a thread takes at a time in a threaded step; 0: the engine's choice."""
    @lanes_per_block.setter
    def lanes_per_block(self, lanes: SupportsIndex) -> None: ...
    @property
    def lane_cost_ns(self) -> float:
        """A lane's step in nanoseconds, as this batch's steps measured it."""
    @property
    def outstanding(self) -> int:
        """Environments sent (or made ready) and not yet received."""
    def send(self, actions: Buffer, env_id: Buffer) -> None:
        """Hands each environment ``env_id`` names its action; they step on the pool's threads."""
    def recv(self, count: SupportsIndex, /) -> EngineArray:
        """Waits for the first ``count`` environments in flight to finish; their ids (int32)."""
    def ready_all(self) -> None:
        """After reset(): every environment in flight, its reset the result to receive."""
    def settle(self) -> None:
        """Waits until every environment sent has stepped."""
    @property
    def generators(self) -> tuple[Any, ...]: ...
    @property
    def observation_low(self) -> tuple[float, ...]:
        """This batch's observation lower bounds, one per value."""
    @property
    def observation_high(self) -> tuple[float, ...]:
        """This batch's observation upper bounds, one per value."""
    def step(self, actions: Buffer) -> int: ...
    def set_generators(self, generators: Sequence[Any | None], /) -> None: ...
    def get_state(self) -> bytes: ...
    def set_state(self, state: bytes, /) -> None: ...
    def lane_state(self, lane: SupportsIndex, /) -> bytes: ...
    # A MuJoCo batch's lanes copy into and adopt an MjData; the others
    # refuse these with TypeError, having none.
    def copy_lane_to(self, lane: SupportsIndex, data: Any, /) -> None: ...
    def adopt_lane_data(self, lane: SupportsIndex, data: Any, /) -> None: ...
    def lane_action(self, lane: SupportsIndex, /) -> tuple[bytes, bool]: ...

# ---- End of the written part. ----

class _Batch(_EngineBatch):
    def __new__(
        cls,
        num_envs: SupportsIndex,
        *,
        max_episode_steps: SupportsIndex | None = 0,
        autoreset: _Autoreset = "next_step",
        num_threads: SupportsIndex | None = None,
        **make_keywords: SupportsFloat | bool,
    ) -> Self: ...
    def reset(
        self, mask: Buffer | None = None, parameters: tuple[SupportsFloat, SupportsFloat] | None = None
    ) -> None: ...

class _DiscreteBatch(_Batch):
    @property
    def action_count(self) -> int:
        """This batch's number of actions: its actions are 0 .. action_count - 1."""

@final
class CartPoleBatch(_DiscreteBatch):
    """``num_envs`` CartPole environments in contiguous arrays, stepped together."""

@final
class MountainCarBatch(_DiscreteBatch):
    """``num_envs`` MountainCar environments in contiguous arrays, stepped together."""

@final
class MountainCarContinuousBatch(_Batch):
    """``num_envs`` MountainCarContinuous environments in contiguous arrays, stepped together."""

@final
class PendulumBatch(_Batch):
    """``num_envs`` Pendulum environments in contiguous arrays, stepped together."""

@final
class AcrobotBatch(_DiscreteBatch):
    """``num_envs`` Acrobot environments in contiguous arrays, stepped together."""

@final
class FirstEnvBatch(_DiscreteBatch):
    """``num_envs`` FirstEnvs in contiguous arrays, stepped together.

    The make keywords ``n`` (3) and ``offset`` (-1) are integers: action i of
    ``0 .. n - 1`` applies the FirstEnv action ``i + offset``, and every one
    must fit FirstEnv.step's 32-bit range. The observation is each lane's
    float32 sum, within ``observation_low`` and ``observation_high``; a reset
    draws nothing, so the lanes need no generators.
    """

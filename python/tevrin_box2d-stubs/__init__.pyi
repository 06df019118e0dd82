"""Gymnasium's Box2D environments in batches: N environments stepped in one
call on the engine's threads, each lane its own Box2D world, identical to
Gymnasium's own."""

from collections.abc import Sequence
from typing import Any, ClassVar, Literal, Self, SupportsFloat, SupportsIndex, final

from typing_extensions import Buffer

__all__ = [
    "LunarLanderBatch",
    "LunarLanderContinuousBatch",
    "BipedalWalkerBatch",
    "BipedalWalkerHardcoreBatch",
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
class LunarLanderBatch(_DiscreteBatch):
    """``num_envs`` LunarLander-v3 environments (four discrete actions), one
    b2World each. Make keywords: ``gravity`` (-10.0, within (-12, 0)),
    ``enable_wind`` (False), ``wind_power`` (15.0), ``turbulence_power`` (1.5)."""

@final
class LunarLanderContinuousBatch(_Batch):
    """``num_envs`` LunarLanderContinuous-v3 environments (a box of two
    actions within [-1, 1], clipped as Gymnasium clips them), one b2World
    each; the make keywords of ``LunarLanderBatch``."""

@final
class BipedalWalkerBatch(_Batch):
    """``num_envs`` BipedalWalker-v3 environments (a box of four actions
    within [-1, 1]), one b2World each, kept for the batch's life as
    Gymnasium keeps its env's; a state set rebuilds each world's broad-phase
    as the episode's reset found it and replays the episode."""

@final
class BipedalWalkerHardcoreBatch(_Batch):
    """``num_envs`` BipedalWalkerHardcore-v3 environments: ``BipedalWalkerBatch``
    over the terrain of stumps, pits and stairs."""

# What tevrin_gym's renderers read of a lane's world, and what they do to it.
def lane_scene(batch: _Batch, lane: SupportsIndex, /) -> bytes:
    """What Gymnasium's renderer of the environment reads of one lane's world, as
    float64 bytes (tevrin_gym.box2d reads them)."""

def emit_exhaust(batch: LunarLanderBatch | LunarLanderContinuousBatch, lane: SupportsIndex, /) -> None:
    """A LunarLander lane's engines leave particles in its world from its next
    step on, as Gymnasium's LunarLander does when it has a render mode."""

def age_exhaust(batch: LunarLanderBatch | LunarLanderContinuousBatch, lane: SupportsIndex, /) -> None:
    """What one render() of Gymnasium's LunarLander does to its particles:
    ttl -= 0.15, the oldest destroyed while below zero."""

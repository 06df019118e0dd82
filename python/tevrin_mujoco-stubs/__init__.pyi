"""Gymnasium's MuJoCo environments in batches: N environments stepped in one
call on the engine's threads, identical to Gymnasium's own."""

from collections.abc import Sequence
from typing import Any, ClassVar, Literal, Self, SupportsFloat, SupportsIndex, final

from typing_extensions import Buffer

__all__ = [
    "InvertedPendulumBatch",
    "InvertedDoublePendulumBatch",
    "ReacherBatch",
    "PusherBatch",
    "SwimmerBatch",
    "HalfCheetahBatch",
    "HopperBatch",
    "Walker2dBatch",
    "AntBatch",
    "HumanoidBatch",
    "HumanoidStandupBatch",
    "EngineArray",
]

mujoco_version: str
# How NumPy's numpy.linalg.norm rounds a short dot product in this process,
# asked of it at import: "fused" (multiply-adds) or "separate" (each product
# rounded); the environments' norms round the same way.
dot_rounding: Literal["fused", "separate"]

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
    def infos(self) -> EngineArray:
        """float64 (num_envs, info width): each lane's info entries, as layout['info'] lays them out."""
    @property
    def final_infos(self) -> EngineArray: ...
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
    def layout(self) -> dict[str, Any]:
        """What this batch's arrays are laid out by, from its make keywords:
        its spaces or its model's sizes, and its info entries."""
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

class _MujocoBatch(_EngineBatch):
    """``num_envs`` environments of one MuJoCo model, one mjData each, stepped together."""

    def __new__(
        cls,
        num_envs: SupportsIndex,
        *,
        max_episode_steps: SupportsIndex | None = 0,
        autoreset: _Autoreset = "next_step",
        num_threads: SupportsIndex | None = None,
        xml_file: str = ...,
        **make_keywords: SupportsFloat | bool | tuple[SupportsFloat, SupportsFloat],
    ) -> Self: ...
    def reset(self, mask: Buffer | None = None, parameters: None = None) -> None: ...

@final
class InvertedPendulumBatch(_MujocoBatch):
    """``num_envs`` InvertedPendulum-v5 environments."""

@final
class InvertedDoublePendulumBatch(_MujocoBatch):
    """``num_envs`` InvertedDoublePendulum-v5 environments."""

@final
class ReacherBatch(_MujocoBatch):
    """``num_envs`` Reacher-v5 environments."""

@final
class PusherBatch(_MujocoBatch):
    """``num_envs`` Pusher-v5 environments."""

@final
class SwimmerBatch(_MujocoBatch):
    """``num_envs`` Swimmer-v5 environments."""

@final
class HalfCheetahBatch(_MujocoBatch):
    """``num_envs`` HalfCheetah-v5 environments."""

@final
class HopperBatch(_MujocoBatch):
    """``num_envs`` Hopper-v5 environments."""

@final
class Walker2dBatch(_MujocoBatch):
    """``num_envs`` Walker2d-v5 environments."""

@final
class AntBatch(_MujocoBatch):
    """``num_envs`` Ant-v5 environments."""

@final
class HumanoidBatch(_MujocoBatch):
    """``num_envs`` Humanoid-v5 environments."""

@final
class HumanoidStandupBatch(_MujocoBatch):
    """``num_envs`` HumanoidStandup-v5 environments."""

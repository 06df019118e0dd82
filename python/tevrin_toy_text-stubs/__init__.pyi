"""Gymnasium's toy-text environments in batches of the engine: FrozenLake,
CliffWalking, Taxi (v3 and v4) and Blackjack, identical to Gymnasium's own;
N environments stepped in one call."""

from collections.abc import Sequence
from typing import Any, ClassVar, Literal, Self, SupportsIndex, final

from typing_extensions import Buffer

__all__ = [
    "FrozenLakeBatch",
    "CliffWalkingBatch",
    "TaxiV3Batch",
    "TaxiV4Batch",
    "BlackjackBatch",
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

class _DeclaredBatch(_EngineBatch):
    """Its observations are int64 (num_envs, observation width): each lane's
    leaves, in the order of layout's observation space."""

    def __new__(
        cls,
        num_envs: SupportsIndex,
        *,
        max_episode_steps: SupportsIndex | None = 0,
        autoreset: _Autoreset = "next_step",
        num_threads: SupportsIndex | None = None,
        **make_keywords: Any,
    ) -> Self: ...
    @property
    def action_count(self) -> int: ...
    def reset(self, mask: Buffer | None = None, parameters: None = None) -> None: ...

@final
class FrozenLakeBatch(_DeclaredBatch):
    """``num_envs`` FrozenLake environments (desc, map_name, is_slippery, success_rate, reward_schedule)."""

@final
class CliffWalkingBatch(_DeclaredBatch):
    """``num_envs`` CliffWalking environments (is_slippery)."""

@final
class TaxiV3Batch(_DeclaredBatch):
    """``num_envs`` Taxi-v3 environments (is_rainy, fickle_passenger), as Gymnasium before 1.3 has them."""

@final
class TaxiV4Batch(_DeclaredBatch):
    """``num_envs`` Taxi-v4 environments (is_rainy, fickle_passenger and their probabilities)."""

@final
class BlackjackBatch(_DeclaredBatch):
    """``num_envs`` Blackjack environments (natural, sab)."""

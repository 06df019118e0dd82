"""FirstEnv in batches: N environments stepped in one call, through the buffer protocol."""

from typing import Literal, Self, SupportsIndex, final

from typing_extensions import Buffer

__all__ = ["FirstEnvBatch", "BatchArray"]

@final
class BatchArray:
    """One of a batch's result arrays, read-only, C-contiguous, read through
    the buffer protocol: ``numpy.asarray(batch.observations)`` is a view that
    follows every later step."""

@final
class FirstEnvBatch:
    """``num_envs`` FirstEnvs in contiguous arrays, stepped together.

    Lane i receives the FirstEnv action ``actions[i] + offset`` for each
    ``actions[i]`` in ``low .. high``; with a time limit, a lane is truncated
    after ``max_episode_steps`` steps and reset as ``autoreset`` says.
    """

    def __new__(
        cls,
        num_envs: SupportsIndex,
        *,
        max_episode_steps: SupportsIndex = 0,
        autoreset: Literal["next_step", "same_step"] = "next_step",
        low: SupportsIndex = -2147483648,
        high: SupportsIndex = 2147483647,
        offset: SupportsIndex = 0,
        release_gil_at: SupportsIndex = 65536,
    ) -> Self: ...
    @property
    def num_envs(self) -> int: ...
    @property
    def max_episode_steps(self) -> int: ...
    @property
    def autoreset(self) -> Literal["next_step", "same_step"]: ...
    @property
    def low(self) -> int: ...
    @property
    def high(self) -> int: ...
    @property
    def offset(self) -> int: ...
    @property
    def release_gil_at(self) -> int: ...
    @property
    def kernels(self) -> Literal["avx2", "baseline"]:
        """The batch loops in use: AVX2 where the processor has it, unless
        TEVRIN_VECTOR_KERNELS=baseline was set when the module was loaded."""
    @property
    def observations(self) -> BatchArray:
        """float32, shape (num_envs, 1): each lane's action sum, the lanes' state
        itself, whatever outputs a step was given."""

    @property
    def rewards(self) -> BatchArray:
        """float64, shape (num_envs,)."""

    @property
    def terminations(self) -> BatchArray:
        """bool, shape (num_envs,): always False, FirstEnv never ends an episode."""

    @property
    def truncations(self) -> BatchArray:
        """bool, shape (num_envs,): the lanes whose last step reached the time limit."""

    @property
    def final_observations(self) -> BatchArray:
        """float32, shape (num_envs, 1): in same-step mode, the sum each lane's
        last step reached before any reset."""

    def reset(self) -> None:
        """Resets every lane: sums 0.0, elapsed steps 0."""

    def step(
        self,
        actions: Buffer,
        *,
        observations: Buffer | None = None,
        rewards: Buffer | None = None,
        terminations: Buffer | None = None,
        truncations: Buffer | None = None,
    ) -> int:
        """Steps every lane with its action, from a C-contiguous 1-D buffer of
        ``num_envs`` integers of any width. Results go to the batch's own
        arrays, or to the writable buffers given. Every action and buffer is
        checked before any lane moves. Answers how many lanes the step
        truncated."""

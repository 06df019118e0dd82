"""Writes the part that the stubs of the engine's family modules share: the
batch classes' base (the members that BatchType<Env> gives every batch
class), their EngineArray and the autoreset names, from the one copy below
into python/tevrin_{classic,toy_text,box2d,mujoco}-stubs/__init__.pyi,
between the two marker lines. Each stub package is standalone (a type
checker reads one package per module), so the base is written into each,
with the members that family's classes have.

    python scripts/engine_stubs.py           # writes them
    python scripts/engine_stubs.py --check   # says which are stale, exit status 1

Then `python docs/generated.py`: the reference pages are made from the stubs.
tests/test_engine_stubs.py fails when a stub is not what this would write.
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

BEGIN = "# ---- The engine's batch base: written by scripts/engine_stubs.py, edit it there. ----"
END = "# ---- End of the written part. ----"

# The members beyond every batch's that a family's classes have: "pool",
# the scheduler's block size and timing; "bounds", the float observation's
# bounds; "infos", the declared or model layout and its info rows.
FAMILIES = {
    "tevrin_classic": {"pool", "bounds"},
    "tevrin_toy_text": {"infos"},
    "tevrin_box2d": {"pool", "bounds"},
    "tevrin_mujoco": {"pool", "infos"},
}

# (the piece a family needs for these lines, or None for every family; the lines)
BASE: list[tuple[str | None, str]] = [
    (
        None,
        '''_Autoreset = Literal["next_step", "same_step", "disabled", "never"]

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
    def final_observations(self) -> EngineArray: ...''',
    ),
    (
        "infos",
        '''    @property
    def infos(self) -> EngineArray:
        """float64 (num_envs, info width): each lane's info entries, as layout['info'] lays them out."""
    @property
    def final_infos(self) -> EngineArray: ...''',
    ),
    (
        None,
        """    @property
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
    def num_threads(self, count: SupportsIndex | None) -> None: ...""",
    ),
    (
        "pool",
        '''    @property
    def lanes_per_block(self) -> int:
        """Lanes a thread takes at a time in a threaded step; 0: the engine's choice."""
    @lanes_per_block.setter
    def lanes_per_block(self, lanes: SupportsIndex) -> None: ...
    @property
    def lane_cost_ns(self) -> float:
        """A lane's step in nanoseconds, as this batch's steps measured it."""
    @property
    def outstanding(self) -> int:
        """Environments sent (or made ready) and not yet received."""''',
    ),
    (
        None,
        '''    def send(self, actions: Buffer, env_id: Buffer) -> None:
        """Hands each environment ``env_id`` names its action; they step on the pool's threads."""
    def recv(self, count: SupportsIndex, /) -> EngineArray:
        """Waits for the first ``count`` environments in flight to finish; their ids (int32)."""
    def ready_all(self) -> None:
        """After reset(): every environment in flight, its reset the result to receive."""
    def settle(self) -> None:
        """Waits until every environment sent has stepped."""
    @property
    def generators(self) -> tuple[Any, ...]: ...''',
    ),
    (
        "bounds",
        '''    @property
    def observation_low(self) -> tuple[float, ...]:
        """This batch's observation lower bounds, one per value."""
    @property
    def observation_high(self) -> tuple[float, ...]:
        """This batch's observation upper bounds, one per value."""''',
    ),
    (
        "infos",
        '''    @property
    def layout(self) -> dict[str, Any]:
        """What this batch's arrays are laid out by, from its make keywords:
        its spaces or its model's sizes, and its info entries."""''',
    ),
    (
        None,
        """    def step(self, actions: Buffer) -> int: ...
    def set_generators(self, generators: Sequence[Any | None], /) -> None: ...
    def get_state(self) -> bytes: ...
    def set_state(self, state: bytes, /) -> None: ...
    def lane_state(self, lane: SupportsIndex, /) -> bytes: ...
    # A MuJoCo batch's lanes copy into and adopt an MjData; the others
    # refuse these with TypeError, having none.
    def copy_lane_to(self, lane: SupportsIndex, data: Any, /) -> None: ...
    def adopt_lane_data(self, lane: SupportsIndex, data: Any, /) -> None: ...
    def lane_action(self, lane: SupportsIndex, /) -> tuple[bytes, bool]: ...""",
    ),
]


def written_part(module: str) -> str:
    pieces = FAMILIES[module]
    lines = [text for piece, text in BASE if piece is None or piece in pieces]
    # A blank line before the end marker, where ruff format puts one.
    return "\n".join([BEGIN, *lines, "", END])


def stub_path(module: str) -> Path:
    return ROOT / "python" / f"{module}-stubs" / "__init__.pyi"


def stub_text(module: str, current: str) -> str:
    """The stub with its written part as this script writes it."""
    begin, end = current.find(BEGIN), current.find(END)
    if begin < 0 or end < begin:
        raise SystemExit(f"{stub_path(module).relative_to(ROOT)}: no written part (the lines {BEGIN!r} ... {END!r})")
    return current[:begin] + written_part(module) + current[end + len(END) :]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--check", action="store_true", help="write nothing; exit 1 if a stub is stale")
    arguments = parser.parse_args()
    stale = []
    for module in FAMILIES:
        path = stub_path(module)
        current = path.read_text()
        wanted = stub_text(module, current)
        if wanted != current:
            stale.append(path.relative_to(ROOT))
            if not arguments.check:
                path.write_text(wanted)
    for path in stale:
        print(f"{'stale' if arguments.check else 'wrote'}: {path}")
    return 1 if arguments.check and stale else 0


if __name__ == "__main__":
    sys.exit(main())

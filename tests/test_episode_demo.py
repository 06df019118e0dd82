"""The episode demo's progress output, as a terminal and a log show it."""

from __future__ import annotations

import importlib.util
import io
import itertools
from pathlib import Path

import pytest

DEMO = Path(__file__).resolve().parent.parent / "examples" / "episode_demo.py"


@pytest.fixture
def demo(monkeypatch):
    # As when the script runs: its own folder on the path, for its helpers.
    monkeypatch.syspath_prepend(str(DEMO.parent))
    spec = importlib.util.spec_from_file_location("episode_demo", DEMO)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)

    # A clock that moves a second a reading, so that every episode reports.
    class Clock:
        ticks = itertools.count()

        @classmethod
        def perf_counter(cls) -> float:
            return float(next(cls.ticks))

    monkeypatch.setattr(module, "time", Clock)
    return module


class Stream(io.StringIO):
    def __init__(self, terminal: bool) -> None:
        super().__init__()
        self.terminal = terminal

    def isatty(self) -> bool:
        return self.terminal


def terminal_row_states(live: str) -> list[str]:
    """What a terminal's row shows after each rewrite: \\r goes back to the
    start, and new text overwrites only as far as it reaches."""
    row: list[str] = []
    states = []
    for rewrite in live.split("\r")[1:]:
        row[: len(rewrite)] = rewrite
        states.append("".join(row))
    return states


def reported_episodes(lines):
    return [line.split("  action_sum")[0] for line in lines]


@pytest.mark.parametrize("terminal", [True, False], ids=["terminal", "pipe"])
def test_progress_shows_only_the_latest_figures(demo, monkeypatch, terminal):
    out = Stream(terminal)
    monkeypatch.setattr("sys.stdout", out)
    demo.run(episodes=40, steps_per_episode=30, seed=3)
    text = out.getvalue()
    expected = [f"episode {n}/40  steps {30 * n}" for n in range(1, 41)]
    *progress, steps, rate, sample = text.split("\n")[:-1]
    assert steps == "steps: 1200" and rate.startswith("steps per second: ")
    assert sample.startswith("sample observation (last step): [")
    if terminal:
        # One row, rewritten per report; each state of it reads as that
        # report alone, even right after a longer one (the run has such cases).
        (live,) = progress
        rewrites = live.split("\r")[1:]
        assert reported_episodes(rewrites) == expected
        assert any(len(b.rstrip()) < len(a.rstrip()) for a, b in itertools.pairwise(rewrites))
        assert [state.rstrip() for state in terminal_row_states(live)] == [r.rstrip() for r in rewrites]
    else:
        assert "\r" not in text and "\x1b" not in text
        assert reported_episodes(progress) == expected


def test_cart_pole_through_gym_make_is_gymnasiums_at_every_step(demo, monkeypatch):
    pytest.importorskip("gymnasium", reason="the demo's CartPole needs the gym extra")
    out = Stream(False)
    monkeypatch.setattr("sys.stdout", out)
    demo.run_cart_pole(episodes=5, seed=3, num_envs=16, batch_steps=10)
    lines = out.getvalue().splitlines()
    progress = [line for line in lines if line.startswith("CartPole-v1: episode ")]
    assert progress and progress[-1].startswith("CartPole-v1: episode 5/5  steps ")
    assert "  identical to Gymnasium's CartPole-v1 at every step: yes" in lines
    assert lines[-1].startswith("CartPole-v1 through gymnasium.make_vec, 16 environments stepped together, 10 steps: ")

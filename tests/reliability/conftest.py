"""Fixtures of the reliability suite, and the figures it prints at the end.

Most trials run in fresh interpreters: a crash or an abort there is a failed
trial, not a lost test run. Each test records what it tried (trials,
allocations swept, threads, iterations); the terminal summary prints those
figures, so that a run shows how much was tried, not only that it passed.
"""

from __future__ import annotations

import pytest

from harness import FIGURES, catch_internal_failure


def pytest_terminal_summary(terminalreporter):
    if not FIGURES:
        return
    terminalreporter.section("reliability figures")
    for topic in sorted(FIGURES):
        terminalreporter.write_line(f"reliability: {topic}: {FIGURES[topic]}")


@pytest.fixture(scope="session")
def internal_failure():
    """The internal-failure exception class, taken from a caught instance."""
    return type(catch_internal_failure())

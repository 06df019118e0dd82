"""Fixtures of the reliability suite, and the figures it prints at the end.

Most trials run in fresh interpreters: a crash or an abort there is a failed
trial, not a lost test run. Each test records what it tried (trials,
allocations swept, threads, iterations); the terminal summary of
tests/conftest.py prints those figures, so that a run shows how much was
tried, not only that it passed. A parallel worker hands its figures to the
controller, which prints them all.
"""

from __future__ import annotations

from pathlib import Path

import pytest

from harness import FIGURES, catch_internal_failure

HERE = Path(__file__).parent


def pytest_sessionfinish(session):
    workeroutput = getattr(session.config, "workeroutput", None)
    if workeroutput is not None:
        workeroutput["reliability_figures"] = dict(FIGURES)


@pytest.fixture(scope="session")
def internal_failure():
    """The internal-failure exception class, taken from a caught instance."""
    return type(catch_internal_failure())


def pytest_collection_modifyitems(items):
    # A file's tests add up their figures (and some share one costly run):
    # under pytest-xdist (--dist loadgroup) one worker takes a whole file.
    for item in items:
        if item.path.parent == HERE:
            item.add_marker(pytest.mark.xdist_group(f"reliability:{item.path.stem}"))

"""The examples' progress output: the announcement of a long wait, a line that
a terminal shows in place and a pipe or a log gets whole, and the count of
steps done. Imported by its bare name: a script's own folder is on its path."""

from __future__ import annotations

import sys
import threading
import time
from collections.abc import Iterator
from contextlib import contextmanager


@contextmanager
def announced(what: str) -> Iterator[None]:
    """Says what the run waits for, and then every ten seconds that it still
    does: an import of PyTorch, worker processes or a Ray cluster starting
    can each take tens of seconds with nothing else to show."""
    print(f"{what} ...", flush=True)
    started = time.perf_counter()
    done = threading.Event()

    def tick() -> None:
        while not done.wait(10.0):
            print(f"  ... {time.perf_counter() - started:.0f} s", flush=True)

    ticker = threading.Thread(target=tick, daemon=True)
    ticker.start()
    try:
        yield
    finally:
        done.set()
        ticker.join()


class LiveLine:
    """One row rewritten in place on a terminal; whole lines into a pipe or a
    log, where a carriage return would only garble the text. Made when the
    output starts, since it asks standard output what it is then."""

    def __init__(self) -> None:
        self.interactive = sys.stdout.isatty()
        self.shown = 0  # length of the row on screen

    def show(self, line: str) -> None:
        if self.interactive:
            # Spaces over whatever a longer line before left on screen
            # (action_sum +26 becoming +2), with no escape the terminal
            # might not know.
            print("\r" + line.ljust(self.shown), end="", flush=True)
            self.shown = max(self.shown, len(line))
        else:
            print(line, flush=True)

    def end(self) -> None:
        """Leaves the row, so that what is printed next starts a line of its own."""
        if self.interactive:
            print(flush=True)


def steps_done(steps: int, total: int) -> str:
    """``steps 1024/4096 ( 25%)``: a run may overshoot its total by part of a
    rollout, so the share stops at 100."""
    return f"steps {steps}/{total} ({min(100, 100 * steps // total):3d}%)"

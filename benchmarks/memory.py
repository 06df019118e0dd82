"""Resident memory of tevrin_envs over many steps and many environments.

    python benchmarks/memory.py [--steps N] [--envs M] [--quick] [--no-build]

After a warm-up (which lets the interpreter's allocators and free lists reach
their working size), one environment takes N steps and then M environments are
made and dropped, first one at a time, then all M held at once and dropped
together. The resident set size (VmRSS) is printed after the warm-up and after
each phase; nothing the module does should make it grow.
"""

from __future__ import annotations

import argparse
import gc
import sys
from itertools import repeat
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import implementations as impl  # noqa: E402
from build import build_all  # noqa: E402


def rss_kib() -> int:
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise SystemExit("no VmRSS in /proc/self/status")


def steps(env, n: int) -> None:
    step = env.step
    for _ in repeat(None, n):
        step(1)
    env.reset()


def envs_one_at_a_time(cls, n: int) -> None:
    for _ in repeat(None, n):
        cls().step(1)


def envs_all_at_once(cls, n: int) -> None:
    held = [cls() for _ in repeat(None, n)]
    del held


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--steps", type=int, default=10**7)
    parser.add_argument("--envs", type=int, default=10**6)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--no-build", action="store_true")
    args = parser.parse_args()
    if args.quick:
        args.steps, args.envs = 10**5, 10**4
    if not args.no_build:
        build_all()
    impl.put_builds_on_path()
    module = impl.load("tevrin_envs")
    impl.check("tevrin_envs", module)

    env, cls = module.FirstEnv(), module.FirstEnv
    # Warm-up. The batch runs twice: after the first drop the interpreter's
    # allocator keeps a few MiB more than it will keep after any later one
    # (the C-API limit shows the same), and that is not the module's.
    steps(env, args.steps // 10)
    envs_one_at_a_time(cls, args.envs // 10)
    envs_all_at_once(cls, args.envs)
    envs_all_at_once(cls, args.envs)
    gc.collect()
    base = rss_kib()
    print(f"tevrin_envs from {module.__file__}")
    print(f"after warm-up:                              {base:8d} KiB")
    phases = [
        (f"{args.steps:.0e} steps of one environment", lambda: steps(env, args.steps)),
        (f"{args.envs:.0e} environments, one at a time", lambda: envs_one_at_a_time(cls, args.envs)),
        (f"{args.envs:.0e} environments held, then dropped", lambda: envs_all_at_once(cls, args.envs)),
    ]
    for name, phase in phases:
        phase()
        gc.collect()
        now = rss_kib()
        print(f"after {name:<37}{now:8d} KiB ({now - base:+d} KiB)")
    print(f"class reference count: {sys.getrefcount(cls)}")


if __name__ == "__main__":
    main()

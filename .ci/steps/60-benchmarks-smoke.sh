#!/usr/bin/env bash
# The benchmarks still build and run: the peers and the project are built, every
# implementation's results are checked, and one tiny round of each runner goes
# through. No figure is judged here; timings on a CI machine mean nothing.
set -euo pipefail
cd "$(dirname "$0")/../.."

# The bench extra's tools, read from pyproject.toml, without rebuilding the
# project that the test step installed.
.venv/bin/python -c 'import tomllib; print("\n".join(tomllib.load(open("pyproject.toml", "rb"))["project"]["optional-dependencies"]["bench"]))' \
    | xargs .venv/bin/pip install -q

# The chart goes under build/; the committed one changes only on --refresh-chart.
rm -f build/bench/wallclock.png
.venv/bin/python benchmarks/wallclock.py --quick
test -s build/bench/wallclock.png
if git rev-parse --is-inside-work-tree >/dev/null 2>&1 && ! git diff --quiet -- benchmarks/results/wallclock.png; then
    echo "FAIL: the benchmark rewrote the committed benchmarks/results/wallclock.png" >&2
    exit 1
fi
.venv/bin/python benchmarks/memory.py --quick --no-build
if command -v valgrind >/dev/null 2>&1; then
    # One operation of the limit and the project only: every interpreter run
    # under valgrind takes many seconds on two cores.
    .venv/bin/python benchmarks/callgrind.py --quick --no-build --only tevrin_envs --op 'step(3)' --no-gym
else
    echo "valgrind not installed: instruction counts skipped"
fi
# The classic-control sweep: one short round, without envpool (a peer that
# only a benchmark venv installs); its table and chart go under build/bench/.
.venv/bin/pip install -q gymnasium
rm -f build/bench/classic_sweep.md build/bench/classic_sweep.png
.venv/bin/python benchmarks/classic_sweep.py --quick --no-envpool
test -s build/bench/classic_sweep.md && test -s build/bench/classic_sweep.png
if git rev-parse --is-inside-work-tree >/dev/null 2>&1 &&
    ! git diff --quiet -- benchmarks/results/classic_sweep.md benchmarks/results/classic_sweep.png; then
    echo "FAIL: the quick sweep rewrote the committed benchmarks/results/classic_sweep.*" >&2
    exit 1
fi
# The MuJoCo sweep: one short round of N = 1 and 8, without envpool. The
# project's mujoco extra (which the MuJoCo step installed already), whose
# mujoco-core also lets the bench build of the project compile tevrin_mujoco.
.venv/bin/python -c 'import tomllib; print("\n".join(tomllib.load(open("pyproject.toml", "rb"))["project"]["optional-dependencies"]["mujoco"]))' \
    | xargs .venv/bin/pip install -q
rm -f build/bench/mujoco_sweep.md build/bench/mujoco_sweep.png
.venv/bin/python benchmarks/mujoco_sweep.py --quick --no-envpool
test -s build/bench/mujoco_sweep.md && test -s build/bench/mujoco_sweep.png
if git rev-parse --is-inside-work-tree >/dev/null 2>&1 &&
    ! git diff --quiet -- benchmarks/results/mujoco_sweep.md benchmarks/results/mujoco_sweep.png; then
    echo "FAIL: the quick sweep rewrote the committed benchmarks/results/mujoco_sweep.*" >&2
    exit 1
fi

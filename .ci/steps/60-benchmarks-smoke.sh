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

chart=$(mktemp -d)
trap 'rm -rf "$chart"' EXIT
.venv/bin/python benchmarks/wallclock.py --quick --chart "$chart/wallclock.png"
test -s "$chart/wallclock.png"
.venv/bin/python benchmarks/memory.py --quick --no-build
if command -v valgrind >/dev/null 2>&1; then
    # One operation of the limit and the project only: every interpreter run
    # under valgrind takes many seconds on two cores.
    .venv/bin/python benchmarks/callgrind.py --quick --no-build --only tevrin_envs --op 'step(3)' --no-gym
else
    echo "valgrind not installed: instruction counts skipped"
fi

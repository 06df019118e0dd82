#!/usr/bin/env bash
# The Gymnasium adapter's tests, with the gym extra installed so that they run
# rather than skip: once with the Gymnasium that the extra resolves to today,
# and once with 0.29, the last line that still loads the gymnasium.envs entry
# point (so make() without an import of ours is tested for real). It runs after
# the sanitizer step: the adapter is pure Python, and the instrumented run of
# the suite has no need of it.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh

ci_scratch

# Runs the adapter tests in a venv; fails when any fails, when none ran, or
# when more than the allowed number were skipped.
run_adapter_tests() {
  local venv=$1 max_skipped=$2 xml="$report/$(basename "$1").xml"
  "$venv/bin/python" -c 'import gymnasium, numpy; print("gymnasium", gymnasium.__version__, "numpy", numpy.__version__)'
  "$venv/bin/python" -m pytest -p no:cacheprovider -rs --junitxml="$xml" tests/test_gym_adapter.py
  ci_check_junit "$xml" "adapter tests" skipped -le "$max_skipped"
}

# One build serves both venvs.
wheel=$(ci_wheel "$report")

# Gymnasium 1.x: the README's test command ran these with the gym and render
# extras; in CI its report says whether any skipped. Gymnasium 1.x does not
# read entry points: that one adapter test skips there. The engine's
# classic-control and toy-text environments against Gymnasium's own, frames
# included (pygame): none may skip.
if [ "${CI:-}" = true ] && [ -f build/ci-suite.xml ]; then
  ci_check_suite "adapter tests" skipped -le 1 tests/test_gym_adapter.py
  ci_check_suite "classic-control tests" skipped -le 0 tests/test_classic_envs.py
  ci_check_suite "toy-text tests" skipped -le 0 tests/test_toy_text_envs.py
else
  .venv/bin/pip install -q --force-reinstall --no-deps "$wheel"
  .venv/bin/pip install -q "tevrin_envs[test,gym,render] @ file://$wheel"
  run_adapter_tests .venv 1
  .venv/bin/python -m pytest -p no:cacheprovider -rs --junitxml="$report/classic.xml" tests/test_classic_envs.py
  ci_check_junit "$report/classic.xml" "classic-control tests" skipped -le 0
  .venv/bin/python -m pytest -p no:cacheprovider -rs --junitxml="$report/toy_text.xml" tests/test_toy_text_envs.py
  ci_check_junit "$report/toy_text.xml" "toy-text tests" skipped -le 0
fi

python3 -m venv .venv-gym029
# CI's constraints pin today's Gymnasium; this venv keeps every other pin.
if [ -n "${PIP_CONSTRAINT:-}" ]; then
  grep -hv '^gymnasium==' $PIP_CONSTRAINT > "$report/constraints-gym029.txt"
  export PIP_CONSTRAINT="$report/constraints-gym029.txt"
fi
.venv-gym029/bin/pip install -q "tevrin_envs[gym] @ file://$wheel" 'gymnasium==0.29.1' 'pytest>=7'
run_adapter_tests .venv-gym029 0

# The toy-text environments against the newest Gymnasium as well (Taxi-v4
# there), a quick run: the pinned one above takes the full count of steps.
python3 -m venv .venv-gymnew
if [ -n "${PIP_CONSTRAINT:-}" ]; then
  export PIP_CONSTRAINT="$report/constraints-gym029.txt"
fi
.venv-gymnew/bin/pip install -q "tevrin_envs[test,gym,render] @ file://$wheel" 'gymnasium>=1.3'
.venv-gymnew/bin/python -c 'import gymnasium; print("gymnasium", gymnasium.__version__)'
TEVRIN_QUICK=1 .venv-gymnew/bin/python -m pytest -p no:cacheprovider -rs --junitxml="$report/toy_text_new.xml" \
  tests/test_toy_text_envs.py
ci_check_junit "$report/toy_text_new.xml" "toy-text tests, newest Gymnasium" skipped -le 0

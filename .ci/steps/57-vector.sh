#!/usr/bin/env bash
# The vector engine behind Gymnasium's VectorEnv and stable-baselines3's
# VecEnv, against SyncVectorEnv and DummyVecEnv, PPO included: in .venv-train
# (Gymnasium 1.x, stable-baselines3, torch), which the trainer step has just
# brought up to date with this checkout's wheel; then in the Gymnasium 0.29
# venv of the gym step, where the vector env must say that it needs 1.x.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh

ci_scratch

wheel=$(ci_wheel "$report")
bash .ci/train-venv.sh "$wheel"

# Runs the vector tests in a venv; fails when any fails, when none ran, or
# when the count of those that ran (or skipped) is not the one expected there.
run_vector_tests() {
  local venv=$1 counted=$2 wanted=$3 xml="$report/$(basename "$1").xml"
  shift 3
  "$venv/bin/python" -m pytest -p no:cacheprovider -rs -m 'trainers or not trainers' --junitxml="$xml" \
    "$@" tests/test_vector_gym.py
  ci_check_junit "$xml" "vector tests" "$counted" -eq "$wanted"
}

# Gymnasium 1.x: the README's test command ran the rest of the file; here the
# four that need stable-baselines3 (the SB3 VecEnv and PPO on it) run.
run_vector_tests .venv-train ran 4 -k "sb3 or ppo"
if [ -x .venv-gym029/bin/python ]; then
  .venv-gym029/bin/pip install -q --force-reinstall --no-deps "$wheel"
  # Gymnasium 0.29: only that one runs.
  run_vector_tests .venv-gym029 ran 1
fi

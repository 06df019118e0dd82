#!/usr/bin/env bash
# The vector engine behind Gymnasium's VectorEnv and stable-baselines3's
# VecEnv, against SyncVectorEnv and DummyVecEnv, PPO included: in .venv-train
# (Gymnasium 1.x, stable-baselines3, torch), which the trainer step has just
# brought up to date with this checkout's wheel; then in the Gymnasium 0.29
# venv of the gym step, where the vector env must say that it needs 1.x.
set -euo pipefail
cd "$(dirname "$0")/../.."

report=$(mktemp -d)
trap 'rm -rf "$report"' EXIT

shopt -s nullglob
built=(build/ci-packaging/wheel/tevrin_envs-*.whl)
shopt -u nullglob
if [ "${CI:-}" = true ] && [ ${#built[@]} -eq 1 ]; then
  wheel=$PWD/${built[0]}
else
  .venv/bin/pip wheel -q --no-deps -w "$report/wheel" .
  wheel=$(ls "$report"/wheel/tevrin_envs-*.whl)
fi
bash .ci/train-venv.sh "$wheel"

# Runs the vector tests in a venv; fails when any fails, or when the count
# of those that ran (or skipped) is not the one expected there.
run_vector_tests() {
  local venv=$1 count=$2 wanted=$3 xml="$report/$(basename "$1").xml"
  "$venv/bin/python" -m pytest -p no:cacheprovider -rs -m 'trainers or not trainers' --junitxml="$xml" \
    tests/test_vector_gym.py
  "$venv/bin/python" - "$xml" "$count" "$wanted" <<'PY'
import sys
import xml.etree.ElementTree as ET

root = ET.parse(sys.argv[1]).getroot()
suite = root if root.tag == "testsuite" else root.find("testsuite")
tests, skipped = int(suite.get("tests")), int(suite.get("skipped"))
print(f"vector tests: {tests - skipped} ran, {skipped} skipped")
counted = {"ran": tests - skipped, "skipped": skipped}[sys.argv[2]]
if tests == skipped or counted != int(sys.argv[3]):
    sys.exit(f"expected {sys.argv[3]} {sys.argv[2]}")
PY
}

# Gymnasium 1.x: every test runs but the one about Gymnasium 0.29.
run_vector_tests .venv-train skipped 1
if [ -x .venv-gym029/bin/python ]; then
  .venv-gym029/bin/pip install -q --force-reinstall --no-deps "$wheel"
  # Gymnasium 0.29: only that one runs.
  run_vector_tests .venv-gym029 ran 1
fi

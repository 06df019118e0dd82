#!/usr/bin/env bash
# The registered environment trained by stable-baselines3 (PPO, A2C, DQN, in
# one process and in forkserver and spawn workers), in .venv-train, which
# .ci/train-venv.sh makes from the wheel that the packaging step built.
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
xml="$report/trainers.xml"
.venv-train/bin/python -m pytest -p no:cacheprovider -rs -m trainers --junitxml="$xml" tests/test_trainers.py
.venv-train/bin/python - "$xml" <<'PY'
import sys
import xml.etree.ElementTree as ET

root = ET.parse(sys.argv[1]).getroot()
suite = root if root.tag == "testsuite" else root.find("testsuite")
tests, skipped = int(suite.get("tests")), int(suite.get("skipped"))
print(f"trainer tests: {tests - skipped} ran, {skipped} skipped")
if tests == 0 or skipped:
    sys.exit("the trainer tests did not all run")
PY

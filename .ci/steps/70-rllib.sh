#!/usr/bin/env bash
# RLlib on a real Ray cluster: the tests start two Ray nodes on this machine
# (loopback only), train PPO with the example's configuration and env runners
# on both, kill one runner and see it come back. In .venv-train, which
# .ci/train-venv.sh makes (or brings up to date) from the wheel that the
# packaging step built. Every Ray process here is started by the test that
# needs it and stopped by it; none outlives its parent (Ray ties each node's
# processes to the process that started them), and nothing here stops Ray by
# name.
set -euo pipefail
cd "$(dirname "$0")/../.."
started=$(date +%s)

report=$(mktemp -d)
trap 'rm -rf "$report"' EXIT
# Ray's files (sockets, logs, session folders) go here, not to /tmp/ray.
export RAY_TMPDIR=$report RAY_USAGE_STATS_ENABLED=0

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
xml="$report/cluster.xml"
# A bound on the whole run: a hung cluster fails the step instead of the CI.
timeout -k 30 600 .venv-train/bin/python -m pytest -p no:cacheprovider -rs -m cluster --junitxml="$xml" tests/cluster
.venv-train/bin/python - "$xml" <<'PY'
import sys
import xml.etree.ElementTree as ET

root = ET.parse(sys.argv[1]).getroot()
suite = root if root.tag == "testsuite" else root.find("testsuite")
tests, skipped = int(suite.get("tests")), int(suite.get("skipped"))
print(f"cluster tests: {tests - skipped} ran, {skipped} skipped")
if tests == 0 or skipped:
    sys.exit("the cluster tests did not all run")
PY

echo "rllib step: $(($(date +%s) - started)) s"

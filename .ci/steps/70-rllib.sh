#!/usr/bin/env bash
# RLlib on a real Ray cluster: the tests start two Ray nodes on this machine
# (loopback only), train PPO with the example's configuration and env runners
# on both, kill one runner and see it come back; train PPO on the engine's
# classic-control environments, each runner stepping them as one native
# VectorEnv (it learns CartPole, and Pendulum's box actions sample); and start
# the loopback head of docs/cluster.md with its own commands, with the example
# as its driver. In .venv-train, which .ci/train-venv.sh makes (or brings up
# to date) from the wheel that the packaging step built. Every Ray process
# here is started by the test that needs it and stopped by it; none outlives
# its parent (Ray ties each node's processes to the process that started
# them), and nothing here stops Ray by name.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh
started=$(date +%s)

ci_scratch
# Ray's files (sockets, logs, session folders) go here, not to /tmp/ray.
export RAY_TMPDIR=$report RAY_USAGE_STATS_ENABLED=0

wheel=$(ci_wheel "$report")

bash .ci/train-venv.sh "$wheel"
xml="$report/cluster.xml"
# A bound on the whole run: a hung cluster fails the step instead of the CI.
timeout -k 30 900 .venv-train/bin/python -m pytest -p no:cacheprovider -rs -m cluster --junitxml="$xml" tests/cluster
ci_check_junit "$xml" "cluster tests" skipped -eq 0
# Two in test_rllib_cluster.py, one in test_engine_rllib.py, two in
# test_ray_start.py (the loopback head, the token kept in a file of one's own).
ci_check_junit "$xml" "cluster tests" ran -eq 5

echo "rllib step: $(($(date +%s) - started)) s"

#!/usr/bin/env bash
# The registered environment trained by stable-baselines3 (PPO, A2C, DQN, in
# one process and in forkserver and spawn workers), and the native engine's
# VecEnv checked against DummyVecEnv and trained, in .venv-train, which
# .ci/train-venv.sh makes from the wheel that the packaging step built.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh

ci_scratch

wheel=$(ci_wheel "$report")

bash .ci/train-venv.sh "$wheel"
xml="$report/trainers.xml"
.venv-train/bin/python -m pytest -p no:cacheprovider -rs -m trainers --junitxml="$xml" tests/test_trainers.py
ci_check_junit "$xml" "trainer tests" skipped -eq 0
# EngineVecEnv against DummyVecEnv over gymnasium.make, frames included (the
# render extra brings Gymnasium's renderers, pygame): none may skip.
.venv-train/bin/pip install -q "tevrin_envs[render] @ file://$wheel"
xml="$report/engine-sb3.xml"
.venv-train/bin/python -m pytest -p no:cacheprovider -rs --junitxml="$xml" tests/test_engine_sb3.py
ci_check_junit "$xml" "EngineVecEnv tests" skipped -eq 0

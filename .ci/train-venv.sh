#!/usr/bin/env bash
# Makes (or brings up to date) .venv-train, the venv of the trainer tests:
#   bash .ci/train-venv.sh WHEEL
# torch==2.13.0 comes first and by its exact version, a CPU build: anything
# that let pip choose torch by itself would pull a CUDA build of several GB.
# Then the project's wheel with the extras the trainers need. Running it again
# reinstalls the wheel (a rebuilt one keeps its version number) and nothing else.
set -euo pipefail
cd "$(dirname "$0")/.."
wheel=$(realpath "$1")
venv=.venv-train

# pip is quiet here, so each wait is announced before it starts.
[ -x "$venv/bin/python" ] || { echo "train-venv: making $venv ..."; python3 -m venv "$venv"; }
echo "train-venv: torch==2.13.0 ..."
"$venv/bin/pip" install -q 'torch==2.13.0'
"$venv/bin/pip" install -q --force-reinstall --no-deps "$wheel"
# The RLlib cluster tests share the venv: ray[rllib] resolves beside
# stable-baselines3 (Gymnasium 1.2), and one install of torch serves both.
echo "train-venv: $(basename "$wheel") with [test,gym,train,rllib,mujoco,box2d] (the first time, ray[rllib] takes minutes) ..."
"$venv/bin/pip" install -q "tevrin_envs[test,gym,train,rllib,mujoco,box2d] @ file://$wheel"
"$venv/bin/python" - <<'PY'
from importlib.metadata import version
import torch
# A CPU build: its version may carry a local label, "2.13.0+cpu".
assert version("torch").partition("+")[0] == "2.13.0" and torch.version.cuda is None, version("torch")
print("train venv:", *(f"{name} {version(name)}" for name in
      ("torch", "stable-baselines3", "sb3-contrib", "ray", "gymnasium", "numpy", "tevrin-envs")))
PY

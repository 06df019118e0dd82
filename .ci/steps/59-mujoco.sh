#!/usr/bin/env bash
# The engine's MuJoCo environments against Gymnasium's own, with the mujoco
# extra installed so that nothing skips: frames included, drawn by MuJoCo's
# renderer through EGL or OSMesa (Debian's libosmesa6: a software OpenGL that
# needs no display and no GPU). In CI the README's test command has run them:
# this step reads its report, then checks tevrin_mujoco's stubs.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh

ci_scratch

wheel=$(ci_wheel "$report")
if [ "${CI:-}" = true ] && [ -f build/ci-suite.xml ]; then
  # The README's test command ran them with the mujoco extra, frames through
  # EGL or OSMesa (libosmesa6, from .ci/run's system packages): none may skip.
  ci_check_suite "MuJoCo tests" skipped -le 0 tests/test_mujoco_envs.py tests/test_mujoco_keywords.py \
    tests/test_mujoco_failures.py
else
  if ! ldconfig -p | grep -q libOSMesa; then
    if [ "$(id -u)" = 0 ]; then apt=(apt-get); else apt=(sudo apt-get); fi
    "${apt[@]}" update -qq >/dev/null
    DEBIAN_FRONTEND=noninteractive "${apt[@]}" install -y -qq libosmesa6 >/dev/null
  fi
  .venv/bin/pip install -q --force-reinstall --no-deps "$wheel"
  .venv/bin/pip install -q "tevrin_envs[test,gym,mujoco] @ file://$wheel"
  MUJOCO_GL=osmesa PYOPENGL_PLATFORM=osmesa .venv/bin/python -m pytest -p no:cacheprovider -rs \
    --junitxml="$report/mujoco.xml" tests/test_mujoco_envs.py tests/test_mujoco_keywords.py tests/test_mujoco_failures.py
  ci_check_junit "$report/mujoco.xml" "MuJoCo tests" skipped -le 0
fi
.venv/bin/python -c 'import mujoco, tevrin_mujoco; print("mujoco", mujoco.__version__, "tevrin_mujoco", tevrin_mujoco.__all__)'
# Its stubs against the module, which only imports where MuJoCo is.
.venv/bin/pip install -q -r build/typing-requirements.txt
.venv/bin/python -m mypy.stubtest tevrin_mujoco

#!/usr/bin/env bash
# The engine's MuJoCo environments against Gymnasium's own, with the mujoco
# extra installed from the wheel so that nothing skips: frames included, drawn
# by MuJoCo's renderer through OSMesa (Debian's libosmesa6: a software OpenGL
# that needs no display and no GPU).
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh

ci_scratch

if ! ldconfig -p | grep -q libOSMesa; then
  if [ "$(id -u)" = 0 ]; then apt=(apt-get); else apt=(sudo apt-get); fi
  "${apt[@]}" update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive "${apt[@]}" install -y -qq libosmesa6 >/dev/null
fi

wheel=$(ci_wheel "$report")
.venv/bin/pip install -q --force-reinstall --no-deps "$wheel"
.venv/bin/pip install -q "tevrin_envs[test,gym,mujoco] @ file://$wheel"
.venv/bin/python -c 'import mujoco, tevrin_mujoco; print("mujoco", mujoco.__version__, "tevrin_mujoco", tevrin_mujoco.__all__)'
MUJOCO_GL=osmesa PYOPENGL_PLATFORM=osmesa .venv/bin/python -m pytest -p no:cacheprovider -rs \
  --junitxml="$report/mujoco.xml" tests/test_mujoco_envs.py tests/test_mujoco_keywords.py tests/test_mujoco_failures.py
ci_check_junit "$report/mujoco.xml" "MuJoCo tests" skipped -le 0
# Its stubs against the module, which only imports where MuJoCo is.
.venv/bin/pip install -q -r build/typing-requirements.txt
.venv/bin/python -m mypy.stubtest tevrin_mujoco

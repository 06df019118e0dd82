#!/usr/bin/env bash
# The engine's Box2D environments against Gymnasium's own, with the box2d
# extra (pybox2d's box2d 2.3.10 wheel, pygame) installed beside the wheel, so
# that nothing skips: tevrin_box2d must be in the wheel (its build fetched
# Box2D 2.3.2's source distribution), and its recorded 20,000-step digests
# must be what Gymnasium's own LunarLander gives live.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh

ci_scratch

wheel=$(ci_wheel "$report")
if ! unzip -l "$wheel" | grep -q 'tevrin_box2d\.cpython'; then
  echo "59-box2d: $wheel has no tevrin_box2d: its build could not fetch Box2D's source distribution" >&2
  exit 1
fi
if [ "${CI:-}" = true ] && [ -f build/ci-suite.xml ]; then
  # The README's test command ran them with the box2d extra: none may skip.
  ci_check_suite "Box2D tests" skipped -le 0 tests/test_box2d_envs.py
else
  .venv/bin/pip install -q --force-reinstall --no-deps "$wheel"
  .venv/bin/pip install -q "tevrin_envs[test,gym,box2d] @ file://$wheel"
  .venv/bin/python -m pytest -p no:cacheprovider -rs --junitxml="$report/box2d.xml" tests/test_box2d_envs.py
  ci_check_junit "$report/box2d.xml" "Box2D tests" skipped -le 0
fi
.venv/bin/python -c 'import Box2D, tevrin_box2d; print("pybox2d", Box2D.__version__, "tevrin_box2d", tevrin_box2d.__all__)'
# Its stubs against the module, which only this step's wheel is sure to have.
.venv/bin/pip install -q -r build/typing-requirements.txt
.venv/bin/python -m mypy.stubtest tevrin_box2d

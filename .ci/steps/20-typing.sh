#!/usr/bin/env bash
# The type stubs: stubtest against the compiled module in .venv (installed
# there from a wheel by the test-suite stage, so the stubs come from
# site-packages as a user gets them), mypy --strict and pyright over examples/,
# and the typing samples, whose wrong calls both checkers must flag.
set -euo pipefail
cd "$(dirname "$0")/../.."
py=.venv/bin/python

# The tools of the `typing` extra, without building the module a second time.
mkdir -p build
"$py" - > build/typing-requirements.txt <<'PY'
import tomllib
print("\n".join(tomllib.load(open("pyproject.toml", "rb"))["project"]["optional-dependencies"]["typing"]))
PY
.venv/bin/pip install -q -r build/typing-requirements.txt

echo "--- stubtest"
"$py" -m mypy.stubtest tevrin_envs tevrin_vector tevrin_classic tevrin_toy_text tevrin_box2d tevrin_mujoco
echo "--- mypy --strict examples/"
"$py" -m mypy --strict --no-incremental examples/
echo "--- pyright examples/"
.venv/bin/pyright --pythonpath "$py" examples/
echo "--- typing samples"
"$py" tests/typing/check_samples.py --require-pyright
# The positive sample is also a script: what the checkers accept really runs.
"$py" tests/typing/positive_sample.py
echo "typing checks passed"

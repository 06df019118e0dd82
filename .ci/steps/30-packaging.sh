#!/usr/bin/env bash
# The distributions: the wheel (in CI the one the README's test command built,
# else one from `pip wheel .`: its files, LICENSE among them, each native
# module's one exported symbol, no RPATH, nothing linked beyond the C and C++
# runtimes, the manylinux policy it meets; installed into a fresh venv it runs
# the demo, alone and with the gym extra, answers its version and gives both type checkers the stubs), then
# the sdist (it holds what building and testing need, and LICENSE; installed
# into a fresh venv it builds the module and passes the test suite there).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
py=$root/.venv/bin/python
work=$root/build/ci-packaging
rm -rf "$work"
mkdir -p "$work"

fail() { echo "FAIL: $*" >&2; exit 1; }

# The tools of the `packaging` and `typing` extras, without building the module.
"$py" - > "$work/requirements.txt" <<'PY'
import tomllib
extras = tomllib.load(open("pyproject.toml", "rb"))["project"]["optional-dependencies"]
print("\n".join(extras["packaging"] + extras["typing"]))
PY
.venv/bin/pip install -q -r "$work/requirements.txt"

# In CI the test stage has just built the wheel from this checkout, and pip
# kept it in its cache, which .ci/run puts under build/: that one wheel is
# checked here and serves every later step. Elsewhere, a new one.
mkdir -p "$work/wheel"
cached=""
if [ "${CI:-}" = true ] && [ -d "${PIP_CACHE_DIR:-}/wheels" ]; then
  cached=$("$py" - "$PIP_CACHE_DIR/wheels" "$root" <<'PY'
import json
import sys
from pathlib import Path

cache, checkout = Path(sys.argv[1]), Path(sys.argv[2]).as_uri()
found = [
    wheel
    for origin in cache.rglob("origin.json")
    if json.loads(origin.read_text()).get("url") == checkout
    for wheel in origin.parent.glob("tevrin_envs-*.whl")
]
print(found[0] if len(found) == 1 else "")
PY
)
fi
if [ -n "$cached" ]; then
  echo "--- the wheel the test stage built, from pip's cache"
  cp "$cached" "$work/wheel/"
else
  echo "--- pip wheel ."
  .venv/bin/pip wheel -q --no-deps -w "$work/wheel" .
fi
wheels=("$work"/wheel/tevrin_envs-*.whl)
[ ${#wheels[@]} -eq 1 ] && [ -f "${wheels[0]}" ] || fail "expected one wheel, found: ${wheels[*]}"
wheel=${wheels[0]}
echo "$(basename "$wheel"): $(du -k "$wheel" | cut -f1) KiB"
"$py" -m zipfile -e "$wheel" "$work/unpacked"
for stubs in tevrin_envs-stubs tevrin_vector-stubs tevrin_classic-stubs tevrin_mujoco-stubs tevrin_toy_text-stubs tevrin_box2d-stubs; do
  [ -f "$work/unpacked/$stubs/__init__.pyi" ] || fail "the wheel carries no $stubs/__init__.pyi"
done
echo "files in the wheel:"
"$py" -m zipfile -l "$wheel" | awk 'NR > 1 {print "  " $1}'
licence=("$work"/unpacked/tevrin_envs-*.dist-info/licenses/LICENSE)
cmp -s "${licence[0]}" LICENSE || fail "the wheel lacks LICENSE in its .dist-info/licenses/, or carries another one"

# Each native module of the wheel, and no other shared library.
mapfile -t modules < <(find "$work/unpacked" -name '*.so*' -type f | sort)
names=$(for so in "${modules[@]}"; do basename "$so" | cut -d. -f1; done | paste -sd' ')
[ "$names" = "tevrin_box2d tevrin_classic tevrin_envs tevrin_mujoco tevrin_toy_text tevrin_vector" ] || fail "expected the modules tevrin_box2d, tevrin_classic, tevrin_envs, tevrin_mujoco, tevrin_toy_text and tevrin_vector in the wheel, found: ${modules[*]}"
for so in "${modules[@]}"; do
  name=$(basename "$so" | cut -d. -f1)
  echo "--- $(basename "$so")"

  exported=$(nm -D --defined-only "$so" | awk '{print $NF}' | sort -u | paste -sd' ')
  echo "exported: $exported"
  [ "$exported" = "PyInit_$name" ] || fail "$name must export PyInit_$name alone"

  # The module needs no search path at all; one that names a folder (the build
  # tree, above all) would load whatever lies there on the user's machine.
  search=$(readelf -d "$so" | grep -E '\((RPATH|RUNPATH)\)' || true)
  echo "RPATH/RUNPATH: ${search:-none}"
  [ -z "$search" ] || fail "the module carries a library search path: $search"

  needed=$(readelf -d "$so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | paste -sd' ')
  echo "NEEDED: $needed"
  for library in $needed; do
    case "$library" in
      libc.so.6 | libm.so.6 | libpthread.so.0 | libdl.so.2 | ld-linux*.so.* | libstdc++.so.6 | libgcc_s.so.1) ;;
      *) fail "the module links $library, beyond the C and C++ runtimes" ;;
    esac
  done
done

echo "--- auditwheel show"
.venv/bin/auditwheel show "$wheel" > "$work/auditwheel.txt" 2>&1 || { cat "$work/auditwheel.txt"; fail "auditwheel show failed"; }
policy=$(tr '\n' ' ' < "$work/auditwheel.txt" | grep -o 'platform tag: *"[^"]*"' | head -n1 | sed 's/.*"\(.*\)"/\1/' || true)
echo "manylinux policy met: ${policy:-none}"
case "$policy" in
  manylinux_*) ;;
  *) cat "$work/auditwheel.txt"; fail "auditwheel names no manylinux policy" ;;
esac

echo "--- the wheel in a fresh venv"
python3 -m venv "$work/venv-wheel"
"$work/venv-wheel/bin/pip" install -q "$wheel"
# Run from outside the work tree, so that only the installed module can answer.
(cd "$work" && "$work/venv-wheel/bin/python" "$root/examples/episode_demo.py" --episodes 20 --steps 100)
# The README's main job: the same demo with the gym extra, CartPole-v1
# through gymnasium.make beside Gymnasium's own, step by step.
"$work/venv-wheel/bin/pip" install -q "tevrin_envs[gym] @ file://$wheel"
(cd "$work" && "$work/venv-wheel/bin/python" "$root/examples/episode_demo.py" --cart-pole-episodes 20 \
  --num-envs 256 --batch-steps 100 --episodes 20 --steps 100) | tee "$work/demo.txt"
grep -q "identical to Gymnasium's CartPole-v1 at every step: yes" "$work/demo.txt" ||
  fail "the demo's CartPole-v1 did not answer what Gymnasium's answers"
"$work/venv-wheel/bin/python" - <<'PY'
import importlib.metadata as metadata

import tevrin_envs

meta = metadata.metadata("tevrin-envs")
version = metadata.version("tevrin-envs")
print(f"tevrin-envs {version}, Requires-Python {meta['Requires-Python']}, licence {meta['License']}")
assert version == "0.1.0", version
classifiers = set(meta.get_all("Classifier") or [])
for wanted in (
    "Programming Language :: Python :: 3.11",
    "Programming Language :: Python :: 3.12",
    "Programming Language :: Python :: 3.13",
    "Programming Language :: C++",
    "Typing :: Typed",
):
    assert wanted in classifiers, wanted
assert tevrin_envs.__file__.startswith(metadata.distribution("tevrin-envs").locate_file("").as_posix())
PY
# Both checkers find the stubs in that venv's site-packages.
"$py" tests/typing/check_samples.py --python "$work/venv-wheel/bin/python" --require-pyright

echo "--- python -m build --sdist"
"$py" -m build --sdist -o "$work/sdist" . > "$work/build-sdist.log" 2>&1 || { cat "$work/build-sdist.log"; fail "the sdist did not build"; }
sdists=("$work"/sdist/tevrin_envs-*.tar.gz)
[ ${#sdists[@]} -eq 1 ] && [ -f "${sdists[0]}" ] || fail "expected one sdist, found: ${sdists[*]}"
sdist=${sdists[0]}
top=$(basename "$sdist" .tar.gz)
tar tzf "$sdist" > "$work/sdist-files.txt"
echo "$(basename "$sdist"): $(wc -l < "$work/sdist-files.txt") files, $(du -k "$sdist" | cut -f1) KiB"
for wanted in pyproject.toml CMakeLists.txt README.md LICENSE PKG-INFO src/module/module.cpp src/module/exports.map \
              python/tevrin_envs-stubs/__init__.pyi tests/conftest.py examples/episode_demo.py; do
  grep -qx "$top/$wanted" "$work/sdist-files.txt" || fail "the sdist lacks $wanted"
done
# Every tracked file under the folders that building and testing read is there.
git ls-files src tests python examples > "$work/tracked.txt"
while read -r file; do
  grep -qxF "$top/$file" "$work/sdist-files.txt" || fail "the sdist lacks the tracked file $file"
done < "$work/tracked.txt"
if grep -q "^$top/\.ci/" "$work/sdist-files.txt"; then fail "the sdist carries the CI scripts"; fi

echo "--- the sdist in a fresh venv, with the test suite"
python3 -m venv "$work/venv-sdist"
"$work/venv-sdist/bin/pip" install -q "$sdist[test]"
mkdir -p "$work/from-sdist"
tar xzf "$sdist" -C "$work/from-sdist"
cmp -s "$work/from-sdist/$top/LICENSE" LICENSE || fail "the sdist's LICENSE is not the repository's"
# The suite runs in the unpacked sdist against the module built from it.
(cd "$work/from-sdist/$top" && "$work/venv-sdist/bin/python" - "$work/venv-sdist" <<'PY'
import importlib.metadata as metadata
import sys

import tevrin_envs

print(f"from the sdist: tevrin-envs {metadata.version('tevrin-envs')} at {tevrin_envs.__file__}")
assert tevrin_envs.__file__.startswith(sys.argv[1]), "the suite would not test the module built from the sdist"
PY
)
# Every test runs; the reliability loops run small, since their full-size run
# over the same sources came first and this run checks what the sdist holds.
# Where .ci/run's version lane runs this sdist's suite on CPython 3.12 and
# 3.13 (TEVRIN_CI_SDIST_SUITE=lanes), the 3.11 run would only repeat the
# README's: the sdist's build and install above are 3.11's check.
if [ "${TEVRIN_CI_SDIST_SUITE:-}" = lanes ]; then
  echo "the sdist's suite runs in the version lane (CPython 3.12, 3.13)"
else
  (cd "$work/from-sdist/$top" && TEVRIN_QUICK=1 "$work/venv-sdist/bin/python" -m pytest -q -p no:cacheprovider)
fi
echo "packaging checks passed"

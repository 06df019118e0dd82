#!/usr/bin/env bash
# One CPython other than 3.11 (3.12, 3.13), as .ci/run's version lane runs it
# once the packaging step has made the sdist: that sdist built into a wheel by
# this interpreter (the sdist builds here, and the wheel is this version's:
# its tag, Requires-Python, each module's one exported symbol), the wheel
# installed with the test, gym, mujoco and render extras under the version's
# own pins (.ci/constraints-X.Y.txt), then the plain suite in the unpacked
# sdist: the core module, the engines, every equivalence table (classic
# control with frames, MuJoCo with frames through OSMesa), the docs' blocks
# that need no trainer, and the refusal of each module by the other versions'
# interpreters. PyTorch, the trainers and Ray stay on 3.11: the only PyTorch on
# local disk is 3.11's CPU build (elsewhere pip fetches a CUDA build of GBs).
#   bash .ci/python-lane.sh 3.12
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/lib.sh
version=$1
root=$PWD
python=$(ci_python "$version")
work=$root/build/ci-py$version
rm -rf "$work"
mkdir -p "$work"
fail() { echo "FAIL (CPython $version): $*" >&2; exit 1; }

[ -f ".ci/constraints-$version.txt" ] || fail "no .ci/constraints-$version.txt: bash .ci/refresh-constraints.sh $version"
export PIP_CONSTRAINT=$root/.ci/constraints-$version.txt
# The lane's own cache: another interpreter's wheels are of no use here.
export PIP_CACHE_DIR=$work/pip-cache
echo "--- $("$python" -V) ($python), pins from .ci/constraints-$version.txt"
"$python" -m venv "$work/venv"
py=$work/venv/bin/python

shopt -s nullglob
sdists=(build/ci-packaging/sdist/tevrin_envs-*.tar.gz)
shopt -u nullglob
if [ ${#sdists[@]} -eq 1 ]; then
  sdist=$root/${sdists[0]}
else
  echo "--- no sdist from the packaging step: python -m build --sdist"
  "$work/venv/bin/pip" install -q build
  "$py" -m build --sdist -o "$work/sdist" . > "$work/build-sdist.log" 2>&1 || { cat "$work/build-sdist.log"; fail "the sdist did not build"; }
  sdist=$(ls "$work"/sdist/tevrin_envs-*.tar.gz)
fi
top=$(basename "$sdist" .tar.gz)

# An interpreter below the range gets pip's own refusal from an index that
# says Requires-Python, as PyPI's does, before anything is built.
if [ "$version" = 3.12 ] && old=$(ci_python 3.10 2>/dev/null); then
  echo "--- pip of $("$old" -V) and an index that serves the sdist"
  mkdir -p "$work/index/tevrin-envs"
  cp "$sdist" "$work/index/tevrin-envs/"
  printf '<a href="%s" data-requires-python="&gt;=3.11">%s</a>\n' "$(basename "$sdist")" "$(basename "$sdist")" \
    > "$work/index/tevrin-envs/index.html"
  "$old" -m venv "$work/venv-3.10"
  refused=$(PIP_CONSTRAINT="" "$work/venv-3.10/bin/pip" install --no-cache-dir --index-url "file://$work/index" \
    tevrin-envs 2>&1 || true)
  grep -F "require a different python version: 0.1.0 Requires-Python >=3.11" <<< "$refused" ||
    fail "pip of CPython 3.10 did not refuse the sdist for its Requires-Python: $refused"
fi

echo "--- the wheel, built from $(basename "$sdist")"
"$work/venv/bin/pip" wheel -q --no-deps -w "$work/wheel" "$sdist"
wheels=("$work"/wheel/tevrin_envs-*.whl)
[ ${#wheels[@]} -eq 1 ] || fail "expected one wheel, found: ${wheels[*]}"
wheel=${wheels[0]}
tag=cp${version//./}
case "$(basename "$wheel")" in
  *-"$tag"-"$tag"-*) echo "$(basename "$wheel"): $(du -k "$wheel" | cut -f1) KiB" ;;
  *) fail "$(basename "$wheel") is not tagged $tag-$tag" ;;
esac
"$py" -m zipfile -e "$wheel" "$work/unpacked"
mapfile -t modules < <(find "$work/unpacked" -name '*.so' -type f | sort)
names=$(for so in "${modules[@]}"; do basename "$so"; done | paste -sd' ')
suffix=$("$py" -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')
[ "$names" = "tevrin_box2d$suffix tevrin_classic$suffix tevrin_envs$suffix tevrin_mujoco$suffix tevrin_toy_text$suffix tevrin_vector$suffix" ] ||
  fail "expected the six modules with the suffix $suffix, found: $names"
for so in "${modules[@]}"; do
  name=$(basename "$so" | cut -d. -f1)
  exported=$(nm -D --defined-only "$so" | awk '{print $NF}' | sort -u | paste -sd' ')
  [ "$exported" = "PyInit_$name" ] || fail "$name exports $exported"
done
requires=$(sed -n 's/^Requires-Python: //p' "$work"/unpacked/tevrin_envs-*.dist-info/METADATA)
[ "$requires" = ">=3.11" ] || fail "Requires-Python is '$requires'"
echo "modules: $names; each exports its PyInit_ alone; Requires-Python $requires"

echo "--- installed with the test, gym, mujoco, box2d and render extras"
"$work/venv/bin/pip" install -q "tevrin_envs[test,gym,mujoco,box2d,render] @ file://$wheel"
"$py" -c 'import gymnasium, mujoco, numpy, sys; print("CPython", sys.version.split()[0], "numpy", numpy.__version__, "gymnasium", gymnasium.__version__, "mujoco", mujoco.__version__)'

# The other lanes' interpreters, and 3.11's, load this version's modules.
others=()
for other in 3.11 3.12 3.13; do
  [ "$other" = "$version" ] && continue
  others+=("$(ci_python "$other")")
done
export TEVRIN_OTHER_PYTHONS
TEVRIN_OTHER_PYTHONS=$(IFS=:; echo "${others[*]}")

echo "--- the suite, in the unpacked sdist, against the module built from it"
mkdir -p "$work/from-sdist"
tar xzf "$sdist" -C "$work/from-sdist"
(cd "$work/from-sdist/$top" && "$py" - "$work/venv" <<'PY'
import sys

import tevrin_envs

assert tevrin_envs.__file__.startswith(sys.argv[1]), "the suite would not test the module built from the sdist"
PY
)
# The reliability loops run small (TEVRIN_QUICK): their full-size run on
# 3.11 came first, over the same sources.
(cd "$work/from-sdist/$top" && TEVRIN_QUICK=1 MUJOCO_GL=osmesa PYOPENGL_PLATFORM=osmesa \
  "$py" -m pytest -q -p no:cacheprovider -rs -n auto --dist loadgroup --junitxml="$work/suite.xml")
ci_check_junit "$work/suite.xml" "CPython $version suite" skipped -le 40
# The equivalence tables and the foreign-interpreter checks must all have run.
"$py" - "$work/suite.xml" <<'PY'
import sys
import xml.etree.ElementTree as ET

must_run = ("test_classic_envs", "test_toy_text_envs", "test_box2d_envs", "test_mujoco_envs", "test_mujoco_keywords", "test_foreign_interpreter")
ran = {name: 0 for name in must_run}
for case in ET.parse(sys.argv[1]).getroot().iter("testcase"):
    module = case.get("classname", "").rsplit(".", 1)[-1]
    if module in ran:
        if case.find("skipped") is not None:
            sys.exit(f"{module}::{case.get('name')} was skipped")
        ran[module] += 1
print("ran, none skipped:", ", ".join(f"{name} {count}" for name, count in ran.items()))
if not all(ran.values()):
    sys.exit(f"some of them did not run: {ran}")
PY
echo "CPython $version lane passed"

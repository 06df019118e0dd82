#!/usr/bin/env bash
# tevrin-atari, the GPL-2.0-only distribution in atari/: built from this
# checkout in a venv of its own (ALE's sources fetched from the package index
# as ale-py's source distribution, compiled with Debian's zlib), with ale-py
# for its ROMs and the MIT package's wheel beside it, so that the plugin's
# registration through tevrin_gym runs too; then its tests, none skipped.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh

ci_scratch

if [ ! -e /usr/include/zlib.h ]; then
  if [ "$(id -u)" = 0 ]; then apt=(apt-get); else apt=(sudo apt-get); fi
  "${apt[@]}" update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive "${apt[@]}" install -y -qq zlib1g-dev >/dev/null
fi

venv=build/ci-atari/venv
rm -rf "$venv"
python3 -m venv "$venv"
wheel=$(ci_wheel "$report")
"$venv/bin/pip" install -q "$wheel"
# ALE's objects are kept in atari/build/ between runs on one machine (the
# scikit-build-core build folder); a fresh clone builds them in about two
# minutes on two cores.
# The train extra brings torch (the CPU build) for the PPO test.
"$venv/bin/pip" install -q './atari[test,train]'
"$venv/bin/python" -c 'import tevrin_atari, ale_py; print("tevrin_atari", tevrin_atari.__all__, "ale-py", ale_py.__version__)'
# Only PyInit_tevrin_atari leaves the module.
module=$("$venv/bin/python" -c 'import tevrin_atari; print(tevrin_atari.__file__)')
exported=$(nm -D --defined-only "$module" | awk '{print $3}')
[ "$exported" = PyInit_tevrin_atari ] || { echo "tevrin_atari exports more than PyInit_tevrin_atari: $exported"; exit 1; }
# The MIT wheel carries nothing of it.
python3 - "$wheel" <<'PY'
import sys
import zipfile

names = [n for n in zipfile.ZipFile(sys.argv[1]).namelist() if "atari" in n.lower() or n.endswith(".bin")]
if names:
    sys.exit(f"the tevrin_envs wheel holds Atari files: {names}")
PY
(cd "$report" && "$OLDPWD/$venv/bin/python" -m pytest -p no:cacheprovider -rs \
  --junitxml="$report/atari.xml" "$OLDPWD/atari/tests")
ci_check_junit "$report/atari.xml" "Atari tests" skipped -le 0

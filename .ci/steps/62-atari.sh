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

# The module again with AddressSanitizer and UndefinedBehaviorSanitizer: our
# own sources instrumented, ALE's library the objects just built for the
# wheel (TEVRIN_ALE_LIBRARY), so only some fifteen files are compiled; the
# build folder is kept between runs. The interpreter is not instrumented: the
# runtimes are preloaded, as in the sanitizer step. The tests but for the
# long equivalence runs over the games (the same lane code as the rows that
# stay) and the training, bounded in time; any report fails the step.
tag=$("$venv/bin/python" -c 'import sys, sysconfig
v = f"{sys.version_info.major}{sys.version_info.minor}"
print(f"cp{v}-cp{v}-" + sysconfig.get_platform().replace("-", "_").replace(".", "_"))')
release=atari/build/$tag
asan_build=build/ci-atari/asan
asan_reports="$report/asan-reports"
configure=(-S atari -B "$asan_build" -DCMAKE_BUILD_TYPE=Debug -DTEVRIN_SANITIZE=address,undefined
  "-DTEVRIN_WERROR=${TEVRIN_WERROR:-OFF}" "-DPython_EXECUTABLE=$(realpath "$venv/bin/python")"
  "-DTEVRIN_ALE_LIBRARY=$PWD/$release/libtevrin_ale.a"
  "-DTEVRIN_ALE_SDIST=$(ls "$PWD/$release"/ale-sdist/ale_py-*.tar.gz)")
# The wheel's build may have used a CMake of its own build environment.
cmake_bin=$(command -v cmake || true)
if [ -z "$cmake_bin" ]; then
  "$venv/bin/pip" install -q cmake
  cmake_bin=$venv/bin/cmake
fi
if [ ! -f "$asan_build/CMakeCache.txt" ] && command -v ninja >/dev/null; then
  configure+=(-G Ninja)
fi
"$cmake_bin" "${configure[@]}" >/dev/null
"$cmake_bin" --build "$asan_build" -j 2 >/dev/null
mkdir -p "$asan_reports"
asan_run() {
  env LD_PRELOAD="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libstdc++.so)" \
    ASAN_OPTIONS="detect_leaks=0:abort_on_error=0:halt_on_error=1:log_path=$asan_reports/asan" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$asan_reports/ubsan" \
    PYTHONMALLOC=malloc PYTHONPATH="$PWD/$asan_build" "$@"
}
asan_run "$venv/bin/python" -c "import tevrin_atari; assert tevrin_atari.__file__.startswith('$PWD/$asan_build/'), tevrin_atari.__file__"
status=0
(cd "$report" && asan_run timeout 420 "$OLDPWD/$venv/bin/python" -m pytest -q -p no:cacheprovider \
  --junitxml="$report/atari-asan.xml" --ignore="$OLDPWD/atari/tests/test_atari_training.py" \
  -k "not raw_v5 and not Seaquest and not Montezuma" "$OLDPWD/atari/tests") || status=$?
if compgen -G "$asan_reports/*" >/dev/null; then
  for found in "$asan_reports"/*; do echo "== $found" >&2; cat "$found" >&2; done
  exit 1
fi
[ "$status" -eq 0 ] || { echo "the Atari tests failed against the sanitized module (status $status)" >&2; exit "$status"; }
ci_check_junit "$report/atari-asan.xml" "Atari tests under ASan and UBSan" skipped -le 0

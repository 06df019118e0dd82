#!/usr/bin/env bash
# The whole test suite again, against a build of the module (and of the test
# probe) with AddressSanitizer and UndefinedBehaviorSanitizer. The interpreter
# itself is not instrumented, so the ASan runtime is preloaded into it, and
# PYTHONMALLOC=malloc sends every Python allocation through ASan's allocator.
# Any sanitizer report, in the test process or in any interpreter a test
# starts, fails the step: reports go to files, which are checked at the end.
set -euo pipefail
cd "$(dirname "$0")/../.."

venv="${VENV:-.venv}"
python="$(realpath "$venv/bin/python")"
build=build/asan
reports="$PWD/build/asan-reports"

# mujoco-core's headers, so that tevrin_mujoco is instrumented too; the
# build's interpreter is the venv's real one, outside the venv, so the folders
# are found by the venv's and handed over.
"$venv/bin/pip" install -q "mujoco==4.2.0"
mapfile -t mujoco_dirs < <("$venv/bin/python" -c 'import mujoco, numpy, os
print(os.path.join(os.path.dirname(mujoco.__file__), "include"))
print(numpy.get_include())
print(os.path.join(os.path.dirname(numpy.__file__), "random", "lib"))')
configure=(-S . -B "$build" -DTEVRIN_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug
  -DTEVRIN_BUILD_PROBE=ON "-DPython_EXECUTABLE=$python" "-DTEVRIN_WERROR=${TEVRIN_WERROR:-OFF}"
  -DTEVRIN_MUJOCO=ON "-DTEVRIN_MUJOCO_INCLUDE=${mujoco_dirs[0]}" "-DTEVRIN_NUMPY_INCLUDE=${mujoco_dirs[1]}"
  "-DTEVRIN_NPYRANDOM_DIR=${mujoco_dirs[2]}")
if [ ! -f "$build/CMakeCache.txt" ] && [ -x "$venv/bin/ninja" ]; then
  configure+=(-G Ninja "-DCMAKE_MAKE_PROGRAM=$(realpath "$venv/bin/ninja")")
fi
cmake_bin="$venv/bin/cmake"
[ -x "$cmake_bin" ] || cmake_bin=cmake
"$cmake_bin" "${configure[@]}" >/dev/null
"$cmake_bin" --build "$build" --target tevrin_envs tevrin_vector tevrin_classic tevrin_mujoco tevrin_toy_text _tevrin_probe
# tevrin_box2d, Box2D's own C++ instrumented too, where the configure fetched it.
box2d_built=0
if "$cmake_bin" --build "$build" --target help | grep -q 'tevrin_box2d'; then
  "$cmake_bin" --build "$build" --target tevrin_box2d
  box2d_built=1
fi

rm -rf "$reports" && mkdir -p "$reports"
asan_runtime="$(g++ -print-file-name=libasan.so)"
# ASan's interceptor of __cxa_throw looks for the real one when it starts; the
# interpreter does not link the C++ runtime, so it is preloaded right after.
cxx_runtime="$(g++ -print-file-name=libstdc++.so)"
for library in "$asan_runtime" "$cxx_runtime"; do
  [ -f "$library" ] || { echo "no runtime library at $library" >&2; exit 1; }
done

run() {
  # Leak detection stays off: the interpreter keeps its memory at exit by design.
  env LD_PRELOAD="$asan_runtime:$cxx_runtime" \
    ASAN_OPTIONS="detect_leaks=0:abort_on_error=0:halt_on_error=1:log_path=$reports/asan" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan" \
    PYTHONMALLOC=malloc PYTHONPATH="$PWD/$build" TEVRIN_PROBE_DIR="$PWD/$build" TEVRIN_SANITIZED=1 \
    "$@"
}

# The instrumented build must be the one the tests import.
run "$venv/bin/python" -c "
import sys, tevrin_envs, tevrin_vector, tevrin_classic, _tevrin_probe
for module in (tevrin_envs, tevrin_vector, tevrin_classic, _tevrin_probe):
    assert module.__file__.startswith('$PWD/$build/'), module.__file__
print('sanitized build:', tevrin_envs.__file__)
"

status=0
# The suite, but for the equivalence and failure tests of the engine's
# environments, which the two runs below take (the MuJoCo ones for two
# environments only, as before the test command installed MuJoCo; Box2D's
# where tevrin_box2d was instrumented): .venv has the gym, mujoco and box2d
# extras, from the README's test command.
run "$venv/bin/python" -m pytest -q -p no:cacheprovider --ignore=tests/test_classic_envs.py \
  --ignore=tests/test_toy_text_envs.py --ignore=tests/test_mujoco_envs.py --ignore=tests/test_mujoco_keywords.py \
  --ignore=tests/test_mujoco_failures.py --ignore=tests/test_box2d_envs.py || status=$?
# The engine's environments against Gymnasium's, instrumented too.
if [ "$status" -eq 0 ]; then
  "$venv/bin/pip" install -q "gymnasium>=1.0" "numpy>=1.21"
  run env PYTHONPATH="$PWD/$build:$PWD/python" "$venv/bin/python" -m pytest -q -p no:cacheprovider \
    tests/test_classic_envs.py tests/test_toy_text_envs.py || status=$?
fi
# Two MuJoCo environments' equivalence tests, with the threaded step among
# them: the physics library itself is not instrumented, the engine around it is.
if [ "$status" -eq 0 ]; then
  "$venv/bin/pip" install -q "gymnasium[mujoco]>=1.0"
  run env PYTHONPATH="$PWD/$build:$PWD/python" "$venv/bin/python" -m pytest -q -p no:cacheprovider \
    tests/test_mujoco_envs.py -k "HalfCheetah or Hopper" || status=$?
fi

# LunarLander against Gymnasium's, with pybox2d for the reference.
if [ "$status" -eq 0 ] && [ "$box2d_built" = 1 ]; then
  "$venv/bin/pip" install -q "gymnasium>=1.0" "box2d==2.3.10" "pygame>=2.1"
  run env PYTHONPATH="$PWD/$build:$PWD/python" "$venv/bin/python" -m pytest -q -p no:cacheprovider \
    tests/test_box2d_envs.py || status=$?
fi

if compgen -G "$reports/*" >/dev/null; then
  echo "sanitizer reports:" >&2
  for report in "$reports"/*; do
    echo "== $report" >&2
    cat "$report" >&2
  done
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "the test suite failed against the sanitized build (status $status)" >&2
  exit "$status"
fi
echo "sanitizers: the whole test suite ran against the address,undefined build with no report"

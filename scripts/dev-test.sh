#!/usr/bin/env bash
# The inner loop: rebuild only what changed (the module and the test-only
# probe) in one Ninja build folder, then run pytest against that very build.
#
#   scripts/dev-test.sh            # every test but the slow reliability suite
#   scripts/dev-test.sh --all      # the whole suite, tests/reliability/ too
#   scripts/dev-test.sh tests/test_first_env_episode.py -k step -x
#
# Other arguments go to pytest as they are. Unless they name test paths,
# tests/reliability/ (fuzzing, leak runs, memory-exhaustion sweeps: a minute
# and more) is left out, so that the loop stays within seconds.
#
# The first run makes a venv with the test tools (.venv-dev, without building
# the project into it) and configures build/dev; later runs only let Ninja
# rebuild what changed (it reruns CMake by itself when CMakeLists.txt changes).
# build/dev/compile_commands.json, also linked as build/compile_commands.json,
# gives editors and clang-tidy the build's own flags.
#
# Environment: TEVRIN_DEV_BUILD (build folder), TEVRIN_DEV_VENV (venv folder),
# TEVRIN_DEV_BUILD_TYPE (default RelWithDebInfo), TEVRIN_WERROR (default ON).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${TEVRIN_DEV_BUILD:-$root/build/dev}")
venv=$(realpath -m "${TEVRIN_DEV_VENV:-$root/.venv-dev}")
py=$venv/bin/python

if [ ! -x "$venv/bin/pytest" ]; then
    echo "dev-test: making $venv with the test tools" >&2
    [ -x "$py" ] || python3 -m venv "$venv"
    # The `test` extra without building the project into the venv: the tests
    # import the module from the build folder instead.
    "$py" - "$root/pyproject.toml" >"$venv/test-requirements.txt" <<'PY'
import sys, tomllib
print("\n".join(tomllib.load(open(sys.argv[1], "rb"))["project"]["optional-dependencies"]["test"]))
PY
    "$venv/bin/pip" install -q --disable-pip-version-check -r "$venv/test-requirements.txt"
fi

cmake=$venv/bin/cmake
[ -x "$cmake" ] || cmake=cmake
ninja=$venv/bin/ninja
[ -x "$ninja" ] || ninja=$(command -v ninja)

# Configure once; again only when the folder was configured some other way.
if ! grep -qs '^TEVRIN_BUILD_PROBE:BOOL=ON$' "$build/CMakeCache.txt" ||
    ! grep -qs '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$build/CMakeCache.txt"; then
    rm -f "$build/CMakeCache.txt"
    "$cmake" -S "$root" -B "$build" -G Ninja \
        -DCMAKE_MAKE_PROGRAM="$ninja" \
        -DCMAKE_BUILD_TYPE="${TEVRIN_DEV_BUILD_TYPE:-RelWithDebInfo}" \
        -DTEVRIN_BUILD_PROBE=ON \
        -DTEVRIN_WERROR="${TEVRIN_WERROR:-ON}" \
        -DPython_EXECUTABLE="$py" >/dev/null
fi
if [ "$build" = "$root/build/dev" ]; then
    ln -sfn dev/compile_commands.json "$root/build/compile_commands.json"
fi

targets=(tevrin_envs tevrin_vector tevrin_classic _tevrin_probe)
# tevrin_mujoco where the venv has mujoco-core (CMake finds it there).
if grep -qs '^build tevrin_mujoco' "$build/build.ninja" || grep -qs 'phony tevrin_mujoco' "$build/build.ninja"; then
    targets+=(tevrin_mujoco)
fi
# tevrin_toy_text where the venv's NumPy has its headers and libnpyrandom.
if grep -qs '^build tevrin_toy_text' "$build/build.ninja" || grep -qs 'phony tevrin_toy_text' "$build/build.ninja"; then
    targets+=(tevrin_toy_text)
fi
# tevrin_box2d where Box2D's source distribution could be had (CMake fetches it).
if grep -qs 'phony tevrin_box2d' "$build/build.ninja" || grep -qs '^build tevrin_box2d' "$build/build.ninja"; then
    targets+=(tevrin_box2d)
fi
"$cmake" --build "$build" --target "${targets[@]}"

# The build folder comes first on the path, before anything installed into the
# venv, and the probe is taken from it rather than built again by conftest.
export PYTHONPATH="$build:$root/python${PYTHONPATH:+:$PYTHONPATH}"
export TEVRIN_PROBE_DIR="$build"
"$py" -c 'import sys, tevrin_envs; sys.exit(0 if tevrin_envs.__file__.startswith(sys.argv[1]) else
           f"dev-test: tevrin_envs came from {tevrin_envs.__file__}, not {sys.argv[1]}")' "$build/"
cd "$root"
if [ "${1:-}" = "--all" ]; then
    shift
else
    paths=0
    for argument in "$@"; do
        case $argument in tests | tests/* | ./tests*) paths=1 ;; esac
    done
    [ $paths = 1 ] || set -- --ignore=tests/reliability "$@"
fi
exec "$py" -m pytest "$@"

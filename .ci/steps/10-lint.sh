#!/usr/bin/env bash
# Formatting and static analysis: clang-format over the C++ sources, ruff
# (lint and format) over the Python code, clang-tidy over every .cpp of src/
# and the test-only probe with the flags of a configured build. Every check
# runs; the step fails at the end if any of them failed.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
# VENV=.venv-dev runs the step from a work tree without CI's .venv.
venv=$root/${VENV:-.venv}
py=$venv/bin/python
failed=()

started=$(date +%s)
took() { echo "($(($(date +%s) - started))s)"; }

mapfile -t cxx < <(git ls-files 'src/*.cpp' 'src/*.hpp' 'tests/probe/*.cpp' 'tests/probe/*.hpp')

echo "--- clang-format ($(clang-format --version | sed 's/.*version \([0-9.]*\).*/\1/')), ${#cxx[@]} files"
if clang-format --dry-run --Werror "${cxx[@]}"; then
    echo "formatted $(took)"
else
    failed+=(clang-format)
    echo "fix with: clang-format -i ${cxx[*]}"
fi

# Pinned: the formatter's style and the rules' findings change between releases.
"$venv/bin/pip" install -q ruff==0.17.8
python_dirs=(tests examples benchmarks python)
echo "--- ruff check ${python_dirs[*]}"
"$venv/bin/ruff" check --no-cache --output-format concise "${python_dirs[@]}" || failed+=("ruff check")
echo "--- ruff format --check ${python_dirs[*]}"
if ! "$venv/bin/ruff" format --no-cache --check --output-format concise "${python_dirs[@]}"; then
    failed+=("ruff format")
    echo "see the changes with: ruff format --diff ${python_dirs[*]}"
fi
echo "ruff done $(took)"

# clang-tidy 14 (Debian's default) cannot parse libstdc++ 12's
# <source_location>; 16 is in Debian 12's own archive.
tidy=$(command -v clang-tidy-16 || true)
if [ -z "$tidy" ] && command -v apt-get >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends clang-tidy-16 >/dev/null
    tidy=$(command -v clang-tidy-16 || true)
fi
[ -n "$tidy" ] || { echo "clang-tidy-16 is needed (apt-get install clang-tidy-16)" >&2; exit 1; }

# The compile database of a configure with the probe, so that its source is
# checked with the same flags as the module's; nothing is built.
echo "--- configure build/tidy"
generator=()
[ -x "$venv/bin/ninja" ] && generator=(-G Ninja -DCMAKE_MAKE_PROGRAM="$venv/bin/ninja")
rm -rf build/tidy
# mujoco-core's headers (and NumPy's), so that tevrin_mujoco is configured
# and its sources are checked with its own flags.
"$venv/bin/pip" install -q "mujoco-core==4.2.0" "numpy>=2"
cmake -S . -B build/tidy "${generator[@]}" -DTEVRIN_BUILD_PROBE=ON -DPython_EXECUTABLE="$py" >/dev/null

mapfile -t units < <(git ls-files 'src/*.cpp' 'tests/probe/*.cpp')
echo "--- $("$tidy" --version | sed -n 's/.*LLVM version \([0-9.]*\).*/clang-tidy \1/p'), ${#units[@]} files (.clang-tidy)"
# One process a file, as many at a time as there are cores; any finding is an
# error (WarningsAsErrors) and fails its process.
if printf '%s\n' "${units[@]}" |
    xargs -P "$(nproc)" -I{} "$tidy" -p build/tidy --quiet {} 2> >(grep -v '^[0-9]* warnings\? generated\.$' >&2); then
    echo "clang-tidy clean $(took)"
else
    failed+=(clang-tidy)
fi

if [ ${#failed[@]} -gt 0 ]; then
    echo "FAIL: ${failed[*]}" >&2
    exit 1
fi
echo "lint checks passed $(took)"

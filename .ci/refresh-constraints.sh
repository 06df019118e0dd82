#!/usr/bin/env bash
# Writes .ci/constraints.txt anew: resolves, in one scratch venv, every
# top-level thing CI installs (the build backend, every extra of pyproject.toml
# and the tools listed below), then pins every package that landed there to
# the version it got. One resolution for all of them keeps the pins consistent
# across CI's venvs, each of which installs only a subset. Nothing of the
# project is built. Review the diff, run `bash .ci/run`, commit both together.
#
#   bash .ci/refresh-constraints.sh          # CPython 3.11: .ci/constraints.txt
#   bash .ci/refresh-constraints.sh 3.12     # .ci/constraints-3.12.txt, for that lane
#
# A lane of another CPython (.ci/python-lane.sh) installs only the build
# backend and the extras in `lane_extras` below (no torch, no trainers: the
# only torch on local disk is 3.11's CPU build), resolved with that
# interpreter (pyenv's, or $TEVRIN_PYTHON_<major><minor>).
set -euo pipefail
cd "$(dirname "$0")/.."
version=${1:-}
lane_extras="test gym mujoco render packaging"

# What CI installs beyond the build backend and the extras. torch comes first
# and explicitly: any other torch is a CUDA build of several GB.
first=("torch==2.13.0")
tools=(
    "ruff==0.17.8" # .ci/steps/10-lint.sh pins it itself; keep the two equal
)

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# The old pins must not steer the new resolution.
unset PIP_CONSTRAINT
export PIP_DISABLE_PIP_VERSION_CHECK=1

python=python3 out=.ci/constraints.txt extras=""
if [ -n "$version" ]; then
  source .ci/lib.sh
  python=$(ci_python "$version")
  out=.ci/constraints-$version.txt extras=$lane_extras
  first=() tools=()
fi

"$python" - $extras > "$scratch/requirements.txt" <<'PY'
import sys
import tomllib

project = tomllib.load(open("pyproject.toml", "rb"))
lines = list(project["build-system"]["requires"])
for extra, requirements in project["project"]["optional-dependencies"].items():
    if len(sys.argv) == 1 or extra in sys.argv[1:]:
        lines += requirements
print("\n".join(dict.fromkeys(lines)))
PY
if [ ${#tools[@]} -gt 0 ]; then printf '%s\n' "${tools[@]}" >> "$scratch/requirements.txt"; fi

echo "resolving with $("$python" -V), in a scratch venv:" && sed 's/^/  /' "$scratch/requirements.txt"
"$python" -m venv "$scratch/venv"
if [ ${#first[@]} -gt 0 ]; then "$scratch/venv/bin/pip" install -q "${first[@]}"; fi
"$scratch/venv/bin/pip" install -q -r "$scratch/requirements.txt"

{
    echo "# Exact versions of everything CI installs${version:+ in its CPython $version lane}, for pip as"
    echo "# PIP_CONSTRAINT (set by .ci/run${version:+ and .ci/python-lane.sh}). Written by"
    echo "# .ci/refresh-constraints.sh${version:+ $version} on $(date -u +%Y-%m-%d); see"
    echo "# CONTRIBUTING.md before editing by hand. The package's own requirements stay"
    echo "# ranges in pyproject.toml: these pins bind CI only."
    # --all: setuptools too, should anything upgrade the one venv puts in.
    "$scratch/venv/bin/pip" freeze --all --exclude pip | LC_ALL=C sort -f
} > "$out"
echo "wrote $out: $(grep -cv '^#' "$out") pins"
git --no-pager diff --stat -- "$out" || true

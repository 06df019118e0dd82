#!/usr/bin/env bash
# Writes .ci/constraints.txt anew: resolves, in one scratch venv, every
# top-level thing CI installs (the build backend, every extra of pyproject.toml
# and the tools listed below), then pins every package that landed there to
# the version it got. One resolution for all of them keeps the pins consistent
# across CI's venvs, each of which installs only a subset. Nothing of the
# project is built. Review the diff, run `bash .ci/run`, commit both together.
set -euo pipefail
cd "$(dirname "$0")/.."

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

python3 - > "$scratch/requirements.txt" <<'PY'
import tomllib

project = tomllib.load(open("pyproject.toml", "rb"))
lines = list(project["build-system"]["requires"])
for requirements in project["project"]["optional-dependencies"].values():
    lines += requirements
print("\n".join(dict.fromkeys(lines)))
PY
printf '%s\n' "${tools[@]}" >> "$scratch/requirements.txt"

echo "resolving, in a scratch venv:" && sed 's/^/  /' "$scratch/requirements.txt"
python3 -m venv "$scratch/venv"
"$scratch/venv/bin/pip" install -q "${first[@]}"
"$scratch/venv/bin/pip" install -q -r "$scratch/requirements.txt"

{
    echo "# Exact versions of everything CI installs, for pip as PIP_CONSTRAINT (set by"
    echo "# .ci/run). Written by .ci/refresh-constraints.sh on $(date -u +%Y-%m-%d); see"
    echo "# CONTRIBUTING.md before editing by hand. The package's own requirements stay"
    echo "# ranges in pyproject.toml: these pins bind CI only."
    # --all: setuptools too, should anything upgrade the one venv puts in.
    "$scratch/venv/bin/pip" freeze --all --exclude pip | LC_ALL=C sort -f
} > .ci/constraints.txt
echo "wrote .ci/constraints.txt: $(grep -cv '^#' .ci/constraints.txt) pins"
git --no-pager diff --stat -- .ci/constraints.txt || true

#!/usr/bin/env bash
# The documentation: the site built in strict mode (a broken link, a page
# left out of the navigation or an included file that is missing fails it),
# then every code block of README.md and docs/ run by tests/test_docs.py, the
# slow shell blocks too, in .venv-train, where every extra is installed, so
# that none may skip. It works only in .venv-train (made or brought up to date
# by .ci/train-venv.sh from the packaging step's wheel), so it runs in the
# second lane.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh
started=$(date +%s)

ci_scratch
export RAY_TMPDIR=$report RAY_USAGE_STATS_ENABLED=0
# Material for MkDocs prints a notice box about its own future on every build.
export NO_MKDOCS_2_WARNING=1

wheel=$(ci_wheel "$report")
bash .ci/train-venv.sh "$wheel"
.venv-train/bin/pip install -q "tevrin_envs[docs,box2d] @ file://$wheel"

echo "--- mkdocs build --strict"
.venv-train/bin/mkdocs build --strict
test -s build/site/index.html && test -s build/site/performance.html

echo "--- the code blocks of README.md and docs/"
xml="$report/docs.xml"
TEVRIN_DOCS_SHELL=train=.venv-train,rllib=.venv-train \
  .venv-train/bin/python -m pytest -p no:cacheprovider -rs --durations=5 --junitxml="$xml" tests/test_docs.py
ci_check_junit "$xml" "docs tests" skipped -eq 0

echo "docs step: $(($(date +%s) - started)) s"

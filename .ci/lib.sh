# What the steps that test the built module share; a step sources it from the
# checkout's root (`source .ci/lib.sh`), it is never run by itself.
# Nothing here calls .ci/train-venv.sh: .ci/run tells the steps that use
# .venv-train by that call in the step itself.

# Makes the step's scratch folder, its path in `report`, removed however the
# step ends. Called in the step's own shell, not in $(...), for the trap.
ci_scratch() {
  report=$(mktemp -d)
  trap 'rm -rf "$report"' EXIT
}

# Prints the path of the wheel to install: in CI, the one the packaging step
# built from this same checkout, so that the module is built once per run;
# else a new one, built into the folder given.
#   wheel=$(ci_wheel "$scratch")
ci_wheel() {
  local scratch=$1 built
  shopt -s nullglob
  built=(build/ci-packaging/wheel/tevrin_envs-*.whl)
  shopt -u nullglob
  if [ "${CI:-}" = true ] && [ ${#built[@]} -eq 1 ]; then
    echo "$PWD/${built[0]}"
    return
  fi
  # pip's own output would end up in the path.
  .venv/bin/pip wheel -q --no-deps -w "$scratch/wheel" . >&2 || return
  ls "$scratch"/wheel/tevrin_envs-*.whl
}

# Reads a pytest junit report, prints how many tests ran and how many were
# skipped, and fails when none ran (no test at all, or every one skipped) or
# when the count named does not meet the bound: a suite that skips itself
# away must not pass for one that ran.
#   ci_check_junit XML LABEL ran|skipped -eq|-le N
ci_check_junit() {
  python3 - "$@" <<'PY'
import sys
import xml.etree.ElementTree as ET

path, label, counted, test, bound = sys.argv[1:]
root = ET.parse(path).getroot()
suite = root if root.tag == "testsuite" else root.find("testsuite")
tests, skipped = int(suite.get("tests")), int(suite.get("skipped"))
ran = tests - skipped
print(f"{label}: {ran} ran, {skipped} skipped")
count = {"ran": ran, "skipped": skipped}[counted]
if ran <= 0:
    sys.exit(f"the {label} did not run: {tests} collected, {skipped} skipped")
if not {"-eq": count == int(bound), "-le": count <= int(bound)}[test]:
    sys.exit(f"the {label}: expected {counted} {test} {bound}, found {count}")
PY
}

# The same check over the tests of some files only, in the report of the
# README's test command that .ci/run keeps (build/ci-suite.xml): the steps
# whose tests that command runs check it there instead of running them again.
#   ci_check_suite LABEL ran|skipped -eq|-le N tests/test_x.py...
ci_check_suite() {
  python3 - build/ci-suite.xml "$@" <<'PY'
import sys
import xml.etree.ElementTree as ET

path, label, counted, test, bound, *files = sys.argv[1:]
prefixes = tuple(f.removesuffix(".py").replace("/", ".") for f in files)
cases = [c for c in ET.parse(path).getroot().iter("testcase") if c.get("classname", "").startswith(prefixes)]
skipped = sum(1 for c in cases if c.find("skipped") is not None)
failed = sum(1 for c in cases if c.find("failure") is not None or c.find("error") is not None)
ran = len(cases) - skipped
print(f"{label} (in the test command's run): {ran} ran, {skipped} skipped, {failed} failed")
for case in cases:
    if case.find("skipped") is not None:
        print(f"  skipped: {case.get('classname')}::{case.get('name')}: {case.find('skipped').get('message')}")
count = {"ran": ran, "skipped": skipped}[counted]
if ran <= 0 or failed:
    sys.exit(f"the {label}: {len(cases)} collected, {skipped} skipped, {failed} failed")
if not {"-eq": count == int(bound), "-le": count <= int(bound)}[test]:
    sys.exit(f"the {label}: expected {counted} {test} {bound}, found {count}")
PY
}

# Prints the path of the CPython X.Y interpreter that a lane of that version
# uses: $TEVRIN_PYTHON_<X><Y> (TEVRIN_PYTHON_312 for 3.12) where set, else
# pyenv's newest X.Y; fails when there is none.
#   python=$(ci_python 3.12)
ci_python() {
  local version=$1 variable found root
  variable=TEVRIN_PYTHON_${version//./}
  if [ -n "${!variable:-}" ]; then echo "${!variable}" && return; fi
  root=$(pyenv root 2>/dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}")
  found=$(ls -d "$root"/versions/"$version".*/bin/python3 2>/dev/null | sort -V | tail -n 1)
  [ -n "$found" ] || { echo "no CPython $version: install it with pyenv or set $variable" >&2; return 1; }
  echo "$found"
}

"""Type-checks the samples beside this file with mypy and pyright.

positive_sample.py must pass both checkers in strict mode. negative_sample.py
must be rejected on exactly the lines marked "# expect: <mypy code> <pyright
rule>", each with the marked code: a stub that grows too permissive (an
argument typed Any, a class no longer final) leaves a marked line unflagged,
and a stub that grows too strict flags an unmarked line.

    python tests/typing/check_samples.py [--python INTERPRETER] [--require-pyright]

--python points both checkers at another interpreter's site-packages, so that
the stubs are taken from what is installed there (a wheel in a fresh virtual
environment, say) rather than from the running one.
"""

from __future__ import annotations

import argparse
import json
import re
import shutil
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
POSITIVE = HERE / "positive_sample.py"
NEGATIVE = HERE / "negative_sample.py"

Flag = tuple[int, str]  # (line number, error code or rule)


def expected_flags(mypy: bool) -> set[Flag]:
    flags: set[Flag] = set()
    for number, line in enumerate(NEGATIVE.read_text().splitlines(), start=1):
        match = re.search(r"# expect: (\S+) (\S+)$", line)
        if match:
            flags.add((number, match.group(1 if mypy else 2)))
    if not flags:
        raise SystemExit(f"{NEGATIVE.name} marks no line")
    return flags


def run_mypy(python: str, sample: Path) -> tuple[set[Flag], str]:
    done = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--strict",
            "--no-incremental",
            "--no-error-summary",
            "--show-error-codes",
            "--no-pretty",
            "--python-executable",
            python,
            str(sample),
        ],
        capture_output=True,
        text=True,
    )
    flags: set[Flag] = set()
    for line in done.stdout.splitlines():
        match = re.match(r"(.+?):(\d+): error: .*\[([\w-]+)\]$", line)
        if match and Path(match.group(1)).resolve() == sample:
            flags.add((int(match.group(2)), match.group(3)))
    return flags, done.stdout + done.stderr


def find_pyright() -> str | None:
    beside = Path(sys.executable).parent / "pyright"
    return str(beside) if beside.exists() else shutil.which("pyright")


def run_pyright(pyright: str, python: str, sample: Path) -> tuple[set[Flag], str]:
    done = subprocess.run(
        [pyright, "--outputjson", "--pythonpath", python, str(sample)],
        capture_output=True,
        text=True,
    )
    try:
        report = json.loads(done.stdout)
    except json.JSONDecodeError:
        raise SystemExit(f"pyright gave no report:\n{done.stdout}{done.stderr}") from None
    flags: set[Flag] = set()
    for diagnostic in report["generalDiagnostics"]:
        if diagnostic["severity"] == "error":
            flags.add((diagnostic["range"]["start"]["line"] + 1, diagnostic.get("rule", "?")))
    return flags, json.dumps(report["generalDiagnostics"], indent=1)


def compare(checker: str, sample: Path, got: set[Flag], want: set[Flag], output: str) -> bool:
    missing, extra = sorted(want - got), sorted(got - want)
    if not missing and not extra:
        print(f"{checker}: {sample.name}: {len(want)} expected error(s), as marked")
        return True
    print(f"{checker}: {sample.name}: not flagged as expected")
    for number, code in missing:
        print(f"  line {number}: expected {code}, not reported")
    for number, code in extra:
        print(f"  line {number}: unexpected {code}")
    print(output)
    return False


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--python", default=sys.executable, help="interpreter whose installed stubs are checked")
    parser.add_argument("--require-pyright", action="store_true", help="fail when pyright is not installed")
    args = parser.parse_args()

    ok = True
    got, output = run_mypy(args.python, POSITIVE)
    ok &= compare("mypy --strict", POSITIVE, got, set(), output)
    got, output = run_mypy(args.python, NEGATIVE)
    ok &= compare("mypy --strict", NEGATIVE, got, expected_flags(mypy=True), output)

    pyright = find_pyright()
    if pyright is None:
        print("pyright: not installed" + ("" if not args.require_pyright else ", and it is required"))
        return 0 if ok and not args.require_pyright else 1
    got, output = run_pyright(pyright, args.python, POSITIVE)
    ok &= compare("pyright strict", POSITIVE, got, set(), output)
    got, output = run_pyright(pyright, args.python, NEGATIVE)
    ok &= compare("pyright", NEGATIVE, got, expected_flags(mypy=False), output)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

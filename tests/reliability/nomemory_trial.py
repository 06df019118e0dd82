"""One memory-exhaustion trial, run in a fresh interpreter by
test_memory_exhaustion.py:

    python nomemory_trial.py '{"setup": ..., "call": ..., "expected": ..., ...}' START STOP

It runs `setup`, then `call` with _testcapi's allocation hooks set to fail the
allocations START+1 ... STOP (STOP 0: every one from START+1 on), removes the
hooks and judges: the call gave `expected` (if given), or failed in an allowed way; then
`after` checks, with memory back, that the objects still work and hold the
state they must. The last line printed is a JSON verdict; any crash or abort
shows as the process's exit status instead.
"""

import _testcapi
import gc
import json
import sys

config = json.loads(sys.argv[1])
start, stop = int(sys.argv[2]), int(sys.argv[3])

space = {"_testcapi": _testcapi}
exec(config["setup"], space)

# The call is the only code between setting and removing the hooks; the names
# it stores to are locals, so storing allocates nothing.
exec(
    "def _trial():\n"
    "    result = failure = None\n"
    f"    _testcapi.set_nomemory({start}, {stop})\n"
    "    try:\n"
    f"        result = {config['call']}\n"
    "    except BaseException as caught:\n"
    "        failure = caught\n"
    "    finally:\n"
    "        _testcapi.remove_mem_hooks()\n"
    "    return result, failure\n",
    space,
)

# A full collection also empties the float and list free lists, so that the
# call's own objects reach the allocator.
gc.collect()
result, failure = space["_trial"]()

problems = []
if failure is None:
    kind = "result"
    if "expected" in config:
        expected = eval(config["expected"], space)
        if type(result) is not type(expected) or result != expected:
            problems.append(f"gave {result!r}, expected {expected!r}")
elif isinstance(failure, MemoryError):
    kind = "MemoryError"
elif type(failure).__module__ == "tevrin_runtime" and type(failure).__name__ == "InternalFailure":
    kind = "InternalFailure"
    if failure.args != ("Python API call failed",) and not any(
        str(failure).startswith(prefix) for prefix in config.get("failure_texts", [])
    ):
        problems.append(f"InternalFailure with args {failure.args!r}")
else:
    kind = type(failure).__name__
    allowed = config.get("errors", {})
    if kind not in allowed or not eval(allowed[kind], {**space, "failure": failure}):
        problems.append(f"raised {failure!r} (cause {failure.__cause__!r})")

space.update(result=result, failure=failure, kind=kind, problems=problems)
try:
    exec(config.get("after", ""), space)
except BaseException as broken:  # noqa: BLE001 - anything here is a finding
    problems.append(f"after the trial: {broken!r}")

sys.stdout.write("\n" + json.dumps({"kind": kind, "problems": problems, "note": space.get("note")}) + "\n")

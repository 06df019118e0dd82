"""The stubs of the engine's family modules hold the batch base that
scripts/engine_stubs.py writes, as it writes it today (stubtest, in CI,
holds that base to the compiled classes)."""

from __future__ import annotations

import importlib.util
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
spec = importlib.util.spec_from_file_location("engine_stubs", ROOT / "scripts" / "engine_stubs.py")
assert spec is not None and spec.loader is not None
engine_stubs = importlib.util.module_from_spec(spec)
spec.loader.exec_module(engine_stubs)


@pytest.mark.parametrize("module", sorted(engine_stubs.FAMILIES))
def test_each_stub_holds_the_written_base(module: str) -> None:
    current = engine_stubs.stub_path(module).read_text()
    assert engine_stubs.stub_text(module, current) == current, "run: python scripts/engine_stubs.py"
    assert current.count(engine_stubs.BEGIN) == current.count(engine_stubs.END) == 1

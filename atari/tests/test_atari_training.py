"""PPO trained on tevrin/Breakout-v5's vector env (the standard pipeline in
the lanes, on two threads) ends with the same parameters, bit for bit, as the
same run on Gymnasium's SyncVectorEnv of the wrapped ale-py env: the
example's loop, shortened to a few thousand frames."""

from __future__ import annotations

import importlib.util
import sys
from pathlib import Path

import pytest

pytest.importorskip("gymnasium")
pytest.importorskip("ale_py", reason="ale-py is not installed: pip install ale-py==0.12.1")
pytest.importorskip("cv2", reason="opencv-python-headless is not installed (the test extra)")
pytest.importorskip("tevrin_atari", reason="tevrin_atari is not built: pip install ./atari (see atari/README.md)")
torch = pytest.importorskip("torch", reason="torch is not installed (the train extra: pip install './atari[train]')")

EXAMPLE = Path(__file__).resolve().parents[1] / "examples" / "train_breakout.py"


@pytest.fixture(scope="module")
def example():
    found = importlib.util.spec_from_file_location("train_breakout", EXAMPLE)
    module = importlib.util.module_from_spec(found)
    # Its dataclasses look their module up by name.
    sys.modules[found.name] = module
    found.loader.exec_module(module)
    deterministic = torch.are_deterministic_algorithms_enabled(), torch.get_num_threads()
    # SyncVectorEnv writes its autoreset mode into the metadata of the env
    # it wraps, which is ale-py's class attribute: put it back for the
    # tests that compare metadata.
    from ale_py.env import AtariEnv

    metadata = dict(AtariEnv.metadata)
    module.deterministic()
    yield module
    AtariEnv.metadata.clear()
    AtariEnv.metadata.update(metadata)
    del sys.modules[found.name]
    torch.use_deterministic_algorithms(deterministic[0])
    torch.set_num_threads(deterministic[1])


def test_ppo_on_breakout_ends_with_gymnasiums_parameters(example):
    # 3 updates of 4 envs x 128 steps: 6,144 frames, with episodes ending
    # (and SAME_STEP resets) inside the run.
    settings = example.Settings(num_envs=4, updates=3, threads=2, seed=3)
    ours = example.train(example.tevrin_envs, settings)
    theirs = example.train(example.gymnasium_envs, settings)
    assert ours.steps == theirs.steps == 4 * 128 * 3
    assert ours.returns == theirs.returns and len(ours.returns) >= 1
    assert example.same_parameters(ours, theirs)
    torch.manual_seed(settings.seed)
    initial = example.Agent(4).state_dict()
    assert any(not torch.equal(initial[k], ours.parameters[k]) for k in initial), "training changed nothing"

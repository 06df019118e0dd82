"""What tevrin_mujoco's classes do where Gymnasium's MuJoCo environments fail:
models too small for an environment's dynamics, MuJoCo's own errors (which
by default end the process), states that no lane could hold, and batches
beyond the machine's memory. Each is refused with an exception, or stepped
as Gymnasium steps it; none ends the process."""

from __future__ import annotations

import pickle
import struct
import subprocess
import sys
import textwrap

import pytest

gymnasium = pytest.importorskip("gymnasium", reason="the MuJoCo envs need the gym extra")
np = pytest.importorskip("numpy")
mujoco = pytest.importorskip("mujoco", reason="the MuJoCo envs need the mujoco extra")
tevrin_mujoco = pytest.importorskip("tevrin_mujoco", reason="tevrin_mujoco is built only beside mujoco-core")

from gymnasium.utils import seeding  # noqa: E402

BATCHES = [name for name in tevrin_mujoco.__all__ if name.endswith("Batch")]

# The bodies that Reacher and Pusher look up by name, fixed to the world, so
# that a model's joints alone decide what the environments can do with it.
# Chains of no joint up to three, and one of five (Pusher's shortest arm).
JOINTS = (0, 1, 2, 3, 5)

NAMED_BODIES = ("fingertip", "target", "tips_arm", "object", "goal")


def chain_model(joints: int, memory: str | None = None) -> str:
    """A chain of `joints` hinged links, each with a motor, plus the named
    bodies and one site: small models of every size from none up."""
    links = "".join(
        f'<body name="link{k}" pos="0 0 {0.3 if k else 1.2}"><joint name="j{k}" type="hinge" axis="0 1 0"/>'
        f'<geom type="capsule" fromto="0 0 0 0.2 0 0" size="0.04"/>'
        for k in range(joints)
    ) + "</body>" * joints
    named = "".join(
        f'<body name="{name}" pos="{k * 0.1} 0.2 0.5"><geom type="sphere" size="0.02" contype="0" conaffinity="0"/></body>'
        for k, name in enumerate(NAMED_BODIES)
    )
    motors = "".join(f'<motor joint="j{k}" ctrlrange="-1 1"/>' for k in range(joints))
    size = f'<size memory="{memory}"/>' if memory else ""
    return (
        f'<mujoco>{size}<option timestep="0.01"/><worldbody><site name="tip" pos="0 0 1"/>'
        f'<geom type="plane" size="5 5 0.1"/>{links}{named}</worldbody><actuator>{motors}</actuator></mujoco>'
    )


@pytest.fixture(scope="module")
def chain_files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("models")
    files = {}
    for joints in JOINTS:
        path = folder / f"chain{joints}.xml"
        path.write_text(chain_model(joints))
        files[joints] = str(path)
    return files


def gymnasium_run(env_id, xml_file, steps):
    """Gymnasium's env on the model: its reset and steps, or the exception
    it raised at its making, reset or a step."""
    try:
        env = gymnasium.make(env_id, xml_file=xml_file).unwrapped
        observation, _ = env.reset(seed=3)
        results = [observation]
        for step in range(steps):
            action = np.full(env.action_space.shape, 0.5 * (-1) ** step, dtype=np.float32)
            observation, reward, terminated, _, _ = env.step(action)
            results.append((observation, reward, terminated))
        return results
    except Exception as error:  # noqa: BLE001 - any failure of Gymnasium's is the answer
        return error


@pytest.mark.parametrize("joints", JOINTS, ids=[f"{n}-joints" for n in JOINTS])
@pytest.mark.parametrize("name", BATCHES)
def test_a_small_model_is_refused_where_gymnasium_fails_on_it(name, joints, chain_files):
    cls = getattr(tevrin_mujoco, name)
    env_id = cls.description["gymnasium_id"]
    steps = 5
    theirs = gymnasium_run(env_id, chain_files[joints], steps)
    if isinstance(theirs, Exception):
        with pytest.raises((ValueError, KeyError)) as refused:
            cls(1, xml_file=chain_files[joints], autoreset="never")
        assert "model" in str(refused.value) or "Invalid name" in str(refused.value)
        return
    batch = cls(1, xml_file=chain_files[joints], autoreset="never", num_threads=1)
    batch.set_generators([seeding.np_random(3)[0]])
    batch.reset()
    assert np.array_equal(np.asarray(batch.observations)[0], theirs[0])
    for step in range(steps):
        action = np.full((1, batch.layout["action_size"]), 0.5 * (-1) ** step, dtype=np.float32)
        batch.step(action)
        observation, reward, terminated = theirs[step + 1]
        assert np.array_equal(np.asarray(batch.observations)[0], observation), step
        assert np.asarray(batch.rewards)[0] == reward, step
        assert bool(np.asarray(batch.terminations)[0]) == terminated, step

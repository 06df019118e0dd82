"""What tevrin_mujoco's classes do where Gymnasium's MuJoCo environments fail:
models too small for an environment's dynamics, MuJoCo's own errors (which
by default end the process), states that no lane could hold, and batches
beyond the machine's memory. Each is refused with an exception, or stepped
as Gymnasium steps it; none ends the process."""

from __future__ import annotations

import os
import re
import struct
import subprocess
import sys
from pathlib import Path

import pytest

gymnasium = pytest.importorskip(
    "gymnasium", reason="the MuJoCo envs need the mujoco extra (its gymnasium[mujoco] is not installed)"
)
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
    links = (
        "".join(
            f'<body name="link{k}" pos="0 0 {0.3 if k else 1.2}"><joint name="j{k}" type="hinge" axis="0 1 0"/>'
            f'<geom type="capsule" fromto="0 0 0 0.2 0 0" size="0.04"/>'
            for k in range(joints)
        )
        + "</body>" * joints
    )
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


# Twenty spheres on a chain in an arena of 4 KiB: the model compiles, but
# MuJoCo's stack runs out in every lane's first mj_forward (mj_stackAlloc).
TIGHT_ARENA = (
    "<mujoco><size memory='4K'/><worldbody>"
    + "".join(f"<body><joint name='j{k}'/><geom size='.1'/>" for k in range(20))
    + "</body>" * 20
    + "</worldbody><actuator><motor joint='j0' ctrlrange='-1 1'/></actuator></mujoco>"
)

ERROR_RUN = """
import sys, warnings
import numpy as np, gymnasium, mujoco
import tevrin_gym, tevrin_mujoco
from gymnasium.utils import seeding
warnings.simplefilter("ignore")
path = sys.argv[1]
for env_id in ("HalfCheetah-v5", "tevrin_gym:tevrin/HalfCheetah-v5"):
    env = gymnasium.make(env_id, xml_file=path)
    try:
        env.reset(seed=0)
    except mujoco.FatalError as error:
        print(env_id, "reset:", str(error).splitlines()[0])
batch = tevrin_mujoco.HalfCheetahBatch(64, xml_file=path, num_threads=2)
batch.set_generators([seeding.np_random(seed)[0] for seed in range(64)])
try:
    batch.reset()
finally:
    print("reset's finally ran")
"""


def test_mujocos_errors_are_fatal_errors_of_the_call_not_an_exit(tmp_path):
    """Gymnasium's HalfCheetah with an arena of 1 KiB: compiled, but
    MuJoCo's stack runs out in some resets (mj_rne), which MuJoCo's default
    handler answers by printing and exit(1)."""
    assets = Path(gymnasium.__file__).parent / "envs" / "mujoco" / "assets"
    path = tmp_path / "half_cheetah_1k.xml"
    path.write_text(
        (assets / "half_cheetah.xml").read_text().replace("<worldbody>", '<size memory="1K"/><worldbody>', 1)
    )
    run = subprocess.run(
        [sys.executable, "-c", ERROR_RUN, str(path)], capture_output=True, text=True, timeout=120, check=False
    )
    # Gymnasium's env, beside the engine's handler, raises as it did; the
    # engine's front end and batch raise the same class.
    for env_id in ("HalfCheetah-v5", "tevrin_gym:tevrin/HalfCheetah-v5"):
        assert f"{env_id} reset:" in run.stdout and "mj_stackAlloc: out of memory" in run.stdout, run.stderr
    assert "reset's finally ran" in run.stdout
    assert re.search(
        r"mujoco.FatalError: MuJoCo's error in environment \d+ \(and \d+ more\): mj_stackAlloc: out of memory",
        run.stderr,
    ), run.stderr
    assert run.returncode == 1 and "ERROR:" not in run.stderr


def test_after_a_lanes_error_the_batch_goes_on_and_each_call_says_so(tmp_path):
    path = tmp_path / "tight.xml"
    path.write_text(TIGHT_ARENA)
    lanes = 300  # past the lock's release, on the pool's threads
    batch = tevrin_mujoco.HalfCheetahBatch(lanes, xml_file=str(path), num_threads=2)
    batch.set_generators([seeding.np_random(seed)[0] for seed in range(lanes)])
    with pytest.raises(mujoco.FatalError, match=r"^MuJoCo's error in environment 0 \(and 299 more\): mj_stackAlloc"):
        batch.reset()
    # Every lane failed and ended: terminated, reward NaN.
    assert np.asarray(batch.terminations).all() and np.isnan(np.asarray(batch.rewards)).all()
    # The next step resets them (next_step), on the pool's threads, and fails alike.
    with pytest.raises(mujoco.FatalError, match="environment 0 \\(and 299 more\\)"):
        batch.step(np.zeros((lanes, 1), dtype=np.float32))
    # A good batch in the same process steps on.
    good = tevrin_mujoco.HalfCheetahBatch(2)
    good.set_generators([seeding.np_random(seed)[0] for seed in range(2)])
    good.reset()
    assert good.step(np.zeros((2, 6), dtype=np.float32)) == 0


# Fields of a lane's saved mjData header (offsets as mjData lays them out:
# narena, nbuffer, nplugin, then pstack, pbase, parena, threadpool,
# threadlock), each set to what no lane of the model can hold.
HEADER_FIELDS = {
    "nplugin": ("<i", 16, 100_000),
    "pstack": ("<Q", 24, 64),
    "pbase": ("<Q", 32, 8),
    "parena": ("<Q", 40, 1 << 40),
    "threadpool": ("<Q", 48, 0xDEADBEEF),
    "threadlock": ("<B", 56, 1),
}


@pytest.mark.parametrize("field", HEADER_FIELDS)
def test_a_saved_lane_is_refused_by_the_header_field_no_lane_can_hold(field):
    batch = tevrin_mujoco.HalfCheetahBatch(1)
    batch.set_generators([seeding.np_random(0)[0]])
    batch.reset()
    batch.step(np.zeros((1, 6), dtype=np.float32))
    state = bytearray(batch.get_state())
    # The batch's header (3 x 8 bytes), one lane's elapsed steps (4) and
    # ended mark (1), the lane's length (8), then its mjData header.
    lane = 24 + 4 + 1 + 8
    fmt, offset, value = HEADER_FIELDS[field]
    struct.pack_into(fmt, state, lane + offset, value)
    before = bytes(np.asarray(batch.observations))
    with pytest.raises(ValueError, match=f"environment 0: a lane's saved {field} is not one that a lane"):
        batch.set_state(bytes(state))
    # Nothing was loaded, and the batch steps and is freed as it was.
    assert bytes(np.asarray(batch.observations)) == before
    batch.set_state(batch.get_state())
    batch.step(np.zeros((1, 6), dtype=np.float32))
    del batch


def test_a_batch_beyond_the_machines_memory_is_refused_before_any_lane_is_made():
    # Some 14 MiB of mjData a Humanoid lane, counted before any is made.
    with pytest.raises(MemoryError, match=r"cannot make 100000000 MuJoCo environments: \d+ bytes each"):
        tevrin_mujoco.HumanoidBatch(10**8)


# 300 Humanoid lanes, some 4 GiB of mjData: within the machine's memory (so
# the batch is not refused whole), past a data segment held to 3 GiB. (Held
# by RLIMIT_AS, the batch would be refused whole, before any lane is made:
# the engine measures a batch against the address space the limit leaves.)
LANE_ALLOCATION = """
import resource, tevrin_mujoco
resource.setrlimit(resource.RLIMIT_DATA, (3 << 30, 3 << 30))
try:
    tevrin_mujoco.HumanoidBatch(300)
except MemoryError as error:
    print("MemoryError:", error)
"""


@pytest.mark.skipif(
    bool(os.environ.get("TEVRIN_SANITIZED")), reason="AddressSanitizer reserves more address space than the limit"
)
@pytest.mark.skipif(
    os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") < 6 << 30, reason="needs a machine of 6 GiB or more"
)
def test_a_lane_that_mujoco_cannot_allocate_is_a_memory_error_naming_it():
    run = subprocess.run(
        [sys.executable, "-c", LANE_ALLOCATION], capture_output=True, text=True, timeout=120, check=False
    )
    assert run.returncode == 0, run.stderr
    assert re.search(r"MemoryError: cannot allocate MuJoCo's data for environment \d+: \d+ bytes", run.stdout), (
        run.stdout + run.stderr
    )

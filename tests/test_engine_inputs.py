"""The batch engine under what a user or a pickle can hand it: generators that
are not what they seem, a list that changes while it is read, crafted
states, batches past the memory the process may use, and every action dtype
that Gymnasium's spaces contain."""

from __future__ import annotations

import struct
import warnings

import pytest

np = pytest.importorskip("numpy", reason="the engine's environments draw from NumPy generators")

import tevrin_classic  # noqa: E402


def generators(count, seed=0):
    return [np.random.Generator(np.random.PCG64(s)) for s in np.random.SeedSequence(seed).spawn(count)]


# ---- generators -------------------------------------------------------------


def test_a_generator_carrying_another_ones_capsule_is_refused_or_draws_from_its_own(fresh_python):
    # NumPy's capsule holds no reference to the bit generator it points into:
    # an object that only carries one must not leave the batch pointing into
    # a freed generator.
    result = fresh_python(
        """
        import gc
        import numpy as np, tevrin_classic

        class Carrier:
            def __init__(self, real):
                self.capsule, self.lock = real.capsule, real.lock

        class Duck:
            def __init__(self, bit_generator):
                self.bit_generator = bit_generator

        batch = tevrin_classic.CartPoleBatch(1)
        real = np.random.PCG64(1)
        try:
            batch.set_generators([Duck(Carrier(real))])
        except TypeError as error:
            print("refused:", error)
        del real
        gc.collect()

        # A BitGenerator whose capsule attribute answers another's: the lane
        # reads the object's own, which lives as long as the lane holds it.
        other = np.random.PCG64(2)
        class Sneaky(np.random.PCG64):
            capsule = property(lambda self: other.capsule)
        batch.set_generators([Duck(Sneaky(7))])
        del other
        gc.collect()
        batch.reset()
        expected = np.random.Generator(np.random.PCG64(7)).uniform(-0.05, 0.05, 4).astype(np.float32)
        print("own draws:", np.array_equal(np.asarray(batch.observations)[0], expected))
        """
    )
    assert result.returncode == 0, result.stderr
    assert (
        "refused: each environment needs a numpy.random.Generator of its own: the bit_generator of this 'Duck'"
        " is a 'Carrier', not a numpy.random.BitGenerator" in result.stdout
    )
    assert "own draws: True" in result.stdout


def test_a_list_emptied_by_an_items_bit_generator_is_read_as_it_was_given(fresh_python):
    result = fresh_python(
        """
        import gc
        import numpy as np, tevrin_classic
        n = 64
        given = []

        class Emptying:
            def __init__(self, seed):
                self.real = np.random.PCG64(seed)
            @property
            def bit_generator(self):
                given.clear()
                gc.collect()
                return self.real

        given.extend([Emptying(0)] + [np.random.Generator(np.random.PCG64(s)) for s in range(1, n)])
        batch = tevrin_classic.CartPoleBatch(n)
        batch.set_generators(given)
        batch.reset()
        twin = tevrin_classic.CartPoleBatch(n)
        twin.set_generators([np.random.Generator(np.random.PCG64(s)) for s in range(n)])
        twin.reset()
        print("same:", np.array_equal(np.asarray(batch.observations), np.asarray(twin.observations)))
        """
    )
    assert result.returncode == 0, result.stderr
    assert "same: True" in result.stdout


@pytest.mark.parametrize("lanes", [8, 1 << 15])
def test_python_code_drawing_from_a_lanes_generator_meanwhile_waits_for_the_engine(lanes):
    # The engine draws with NumPy's own lock held, taken as Python code
    # takes it: another thread drawing from the same generator meanwhile
    # interleaves whole calls, never half a draw.
    import threading

    batch = tevrin_classic.CartPoleBatch(lanes, num_threads=4)
    lane_generators = generators(lanes, seed=3)
    batch.set_generators(lane_generators)
    batch.reset()
    shared = lane_generators[0]
    stop = threading.Event()
    drawn = []

    def drawing():
        while not stop.is_set():
            drawn.append(shared.random(16).sum())

    thread = threading.Thread(target=drawing)
    thread.start()
    try:
        actions = np.ones(lanes, np.int64)
        for _ in range(300):
            batch.step(actions)
        with shared.bit_generator.lock:
            batch.reset()
    finally:
        stop.set()
        thread.join()
    assert drawn and all(0.0 <= value <= 16.0 for value in drawn)


# ---- crafted states -----------------------------------------------------------

HEADER = struct.Struct("<3Q")


def crafted(batch, lane_bytes):
    """The batch's own get_state() with lane 0's State replaced by `lane_bytes`."""
    saved = batch.get_state()
    size, lanes, _ = HEADER.unpack_from(saved)
    assert len(lane_bytes) == size
    return saved[: HEADER.size] + lane_bytes + saved[HEADER.size + size :]


def cart_pole_state(x=0.0, beyond=-1):
    return struct.pack("<4di4x", x, 0.0, 0.0, 0.0, beyond)


def car_state(position, velocity, flag):
    return struct.pack("<2dB7x", position, velocity, flag)


REFUSED_STATES = [
    ("CartPoleBatch", {}, cart_pole_state(beyond=-2), "steps_beyond_terminated"),
    ("CartPoleBatch", {}, cart_pole_state(beyond=-(2**31)), "steps_beyond_terminated"),
    ("MountainCarContinuousBatch", {}, car_state(-0.5, 0.0, 7), "float64_state"),
    ("MountainCarContinuousBatch", {}, car_state(-0.5, 0.0, 2), "float64_state"),
    ("MountainCarContinuousBatch", {}, car_state(0.1, 0.0, 0), "position"),
    ("MountainCarContinuousBatch", {}, car_state(-0.5, 1e-300, 0), "velocity"),
    ("FirstEnvBatch", {}, struct.pack("<f", 0.5), "sum"),
    ("FirstEnvBatch", {}, struct.pack("<f", float("nan")), "sum"),
    ("FirstEnvBatch", {}, struct.pack("<f", float("inf")), "sum"),
    ("FirstEnvBatch", {"n": 2, "offset": 0}, struct.pack("<f", 2.0**26), "sum"),
]


@pytest.mark.parametrize(
    ("name", "keywords", "lane", "field"),
    REFUSED_STATES,
    ids=[f"{name}-{field}-{k}" for k, (name, _, _, field) in enumerate(REFUSED_STATES)],
)
def test_a_state_no_lane_can_be_in_is_refused_naming_the_field(name, keywords, lane, field):
    batch = getattr(tevrin_classic, name)(2, **keywords)
    if batch.description["draws_at_reset"]:
        batch.set_generators(generators(2))
    batch.reset()
    before = batch.get_state()
    with pytest.raises(
        ValueError, match=rf"^the state is not one of this batch's get_state\(\): environment 0's {field} "
    ):
        batch.set_state(crafted(batch, lane))
    assert batch.get_state() == before


@pytest.mark.parametrize(
    ("name", "lane"),
    [
        ("CartPoleBatch", cart_pole_state(beyond=2**31 - 1)),
        ("CartPoleBatch", cart_pole_state(x=float("nan"), beyond=-1)),
        ("MountainCarContinuousBatch", car_state(0.1, 1e-300, 1)),
        ("MountainCarContinuousBatch", car_state(float("nan"), -0.25, 0)),
        ("PendulumBatch", struct.pack("<2d", float("inf"), -1e308)),
        ("AcrobotBatch", struct.pack("<4d", 1e300, float("nan"), -0.0, 5.0)),
        ("MountainCarBatch", struct.pack("<2d", -1e-320, 1e10)),
        ("FirstEnvBatch", struct.pack("<f", -(2.0**24))),
    ],
    ids=lambda value: value if isinstance(value, str) else None,
)
def test_every_state_a_lane_can_hold_is_taken(name, lane):
    batch = getattr(tevrin_classic, name)(2)
    if batch.description["draws_at_reset"]:
        batch.set_generators(generators(2))
    batch.reset()
    batch.set_state(crafted(batch, lane))
    assert batch.get_state()[HEADER.size : HEADER.size + len(lane)] == lane


def test_cart_poles_count_past_the_fall_pays_what_gymnasiums_pays_at_its_largest():
    gym = pytest.importorskip("gymnasium")
    reference = gym.make("CartPole-v1").unwrapped
    reference.reset(seed=0)
    fallen = (0.0, 0.0, 0.5, 0.0)
    reference.state = np.array(fallen)
    reference.steps_beyond_terminated = 2**31 - 1
    batch = tevrin_classic.CartPoleBatch(1, autoreset="never")
    batch.set_generators(generators(1))
    batch.reset()
    batch.set_state(crafted(batch, struct.pack("<4di4x", *fallen, 2**31 - 1)))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for _ in range(3):
            _, reward, terminated, _, _ = reference.step(1)
            batch.step(np.ones(1, np.int64))
            assert (float(np.asarray(batch.rewards)[0]), bool(np.asarray(batch.terminations)[0])) == (
                reward,
                terminated,
            )
    assert (reward, terminated) == (0.0, True)


# ---- memory -------------------------------------------------------------------

_MAPPED = """
import os, resource, sys
import tevrin_classic
def mapped():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[0]) * resource.getpagesize()
def resident():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * resource.getpagesize()
"""


def test_a_batch_past_the_address_space_left_is_refused_with_its_whole_footprint(fresh_python):
    # Each array fits the gibibyte left on its own; the batch does not.
    result = fresh_python(
        _MAPPED
        + """
resource.setrlimit(resource.RLIMIT_AS, (mapped() + (1 << 30), resource.RLIM_INFINITY))
before = mapped()
try:
    tevrin_classic.CartPoleBatch(25_000_000)
except MemoryError as error:
    print(error)
print("mapped grew", mapped() - before)
"""
    )
    assert result.returncode == 0, result.stderr
    assert "a batch of 25000000 environments needs " in result.stdout
    assert "(the address space RLIMIT_AS leaves the process)" in result.stdout
    assert "mapped grew 0" in result.stdout


def test_a_batch_past_the_machines_memory_is_refused_before_anything_is_taken(fresh_python):
    # Each array within the machine's memory, the batch past it. The address
    # space is held to half as much again as the machine's memory, so that a
    # batch made anyway could never be written.
    result = fresh_python(
        _MAPPED
        + """
machine = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
resource.setrlimit(resource.RLIMIT_AS, (mapped() + machine * 3 // 2, resource.RLIM_INFINITY))
lanes = machine // 60
try:
    tevrin_classic.CartPoleBatch(lanes)
except MemoryError as error:
    print(error)
"""
    )
    assert result.returncode == 0, result.stderr
    assert "environments needs " in result.stdout
    assert "(the machine's memory and swap)" in result.stdout or "(the cgroup's memory" in result.stdout


@pytest.mark.parametrize("name", ["CartPoleBatch", "AcrobotBatch", "FirstEnvBatch"])
def test_making_a_batch_writes_none_of_its_lanes(fresh_python, name):
    result = fresh_python(
        _MAPPED
        + f"""
before = resident()
batch = tevrin_classic.{name}(10_000_000)
print("resident grew", (resident() - before) >> 20, "MiB")
"""
    )
    assert result.returncode == 0, result.stderr
    grown = int(result.stdout.split()[2])
    assert grown < 16, result.stdout

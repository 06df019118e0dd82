"""Gymnasium's MuJoCo environments (v5) on the native batch engine, each as a
Gymnasium ``Env`` and ``VectorEnv``, registered by ``tevrin_gym`` as
``tevrin/HalfCheetah-v5`` and so on, with Gymnasium's time limits and reward
thresholds. Needs the ``mujoco`` extra: the engine steps the physics of the
MuJoCo library that the ``mujoco`` package loads, with Gymnasium's own
models. Each ``<Name>Env`` is an ``EngineEnv`` and each ``<Name>VectorEnv``
an ``EngineVectorEnv`` (``tevrin_gym.engine_env``, ``tevrin_gym.engine_vector``)
over ``tevrin_mujoco.<Name>Batch``.

    env = gymnasium.make("tevrin_gym:tevrin/HalfCheetah-v5")
    envs = gymnasium.make_vec("tevrin_gym:tevrin/HalfCheetah-v5", num_envs=64,
                              vectorization_mode="vector_entry_point")
"""

from __future__ import annotations

import os
from typing import Any

try:
    import tevrin_mujoco
except ModuleNotFoundError as missing:  # pragma: no cover - a wheel built without mujoco-core
    raise ImportError(
        "tevrin_gym's MuJoCo environments need tevrin_mujoco, which this build of tevrin-envs lacks "
        "(it is built where mujoco-core is installed): pip install 'tevrin-envs[mujoco]'",
        name="tevrin_mujoco",
    ) from missing

from tevrin_gym.engine_env import engine_env_class
from tevrin_gym.engine_vector import engine_vector_class

# Each environment's name and the module of Gymnasium's class it reproduces.
_REFERENCES = {
    "InvertedPendulum": "inverted_pendulum_v5:InvertedPendulumEnv",
    "InvertedDoublePendulum": "inverted_double_pendulum_v5:InvertedDoublePendulumEnv",
    "Reacher": "reacher_v5:ReacherEnv",
    "Pusher": "pusher_v5:PusherEnv",
    "Swimmer": "swimmer_v5:SwimmerEnv",
    "HalfCheetah": "half_cheetah_v5:HalfCheetahEnv",
    "Hopper": "hopper_v5:HopperEnv",
    "Walker2d": "walker2d_v5:Walker2dEnv",
    "Ant": "ant_v5:AntEnv",
    "Humanoid": "humanoid_v5:HumanoidEnv",
    "HumanoidStandup": "humanoidstandup_v5:HumanoidStandupEnv",
}

# Each batch class of tevrin_mujoco and the Gymnasium class it reproduces.
MUJOCO_ENVIRONMENTS: dict[str, tuple[Any, str]] = {
    name: (getattr(tevrin_mujoco, f"{name}Batch"), f"gymnasium.envs.mujoco.{reference}")
    for name, reference in _REFERENCES.items()
    if hasattr(tevrin_mujoco, f"{name}Batch")
}

__all__ = ["MUJOCO_ENVIRONMENTS", "no_opengl_context"]


def no_opengl_context(error: BaseException) -> RuntimeError | None:
    """The error to raise for a frame that MuJoCo's renderer could not draw
    for want of an OpenGL context (MuJoCo's ``FatalError``), saying how to
    get one; None for any other failure. MuJoCo falls back on GLFW, which
    needs a display, unless ``MUJOCO_GL`` names a headless backend."""
    if type(error).__name__ != "FatalError" or "OpenGL" not in str(error):
        return None
    backend = os.environ.get("MUJOCO_GL")
    why = (
        "MUJOCO_GL is not set, and MuJoCo's default, GLFW, needs a display"
        if not backend
        else f"MUJOCO_GL={backend} made none here"
    )
    return RuntimeError(
        f"MuJoCo's renderer has no OpenGL context to draw frames in: {why}. Set MUJOCO_GL before the "
        "process starts: MUJOCO_GL=egl (a GPU's or Mesa's EGL: apt-get install libegl1 libegl-mesa0 "
        "libgl1-mesa-dri) or MUJOCO_GL=osmesa (software, no GPU: apt-get install libosmesa6)"
    )


for _name, (_batch, _reference) in MUJOCO_ENVIRONMENTS.items():
    globals()[f"{_name}Env"] = engine_env_class(_batch, _reference, __name__)
    globals()[f"{_name}VectorEnv"] = engine_vector_class(_batch, _reference, __name__)
    __all__ += [f"{_name}Env", f"{_name}VectorEnv"]

"""FirstEnv behind Gymnasium's ``Env`` API, for trainers, wrappers and vector
environments that speak it.

    env = gymnasium.make("tevrin_gym:tevrin/FirstEnv-v0")
    observation, info = env.reset(seed=0)       # array([0.], dtype=float32), {}
    observation, reward, terminated, truncated, info = env.step(2)   # action +1

The native module stays free of dependencies; this package needs the ``gym``
extra (Gymnasium and NumPy) and is the only place that imports them. Importing
it registers ``tevrin/FirstEnv-v0``; ``gymnasium.register_envs(tevrin_gym)``
says so to linters on Gymnasium 1.x.
"""

from __future__ import annotations

from typing import Any

__all__ = [
    "BOX2D_IDS",
    "CLASSIC_IDS",
    "ENV_ID",
    "MUJOCO_IDS",
    "TOY_TEXT_IDS",
    "FirstEnvGym",
    "first_env_action",
    "first_env_actions",
    "first_env_spaces",
    "register_envs",
    "sum_bound",
]

ENV_ID = "tevrin/FirstEnv-v0"


def register_envs() -> None:
    """Registers ``tevrin/FirstEnv-v0`` with Gymnasium, once.

    Gymnasium before 1.0 calls this through the ``gymnasium.envs`` entry point
    when it is imported; from 1.0 on it no longer reads that entry point, and
    importing this package (or making ``"tevrin_gym:tevrin/FirstEnv-v0"``)
    does the registration instead.
    """
    from gymnasium.envs.registration import register, registry

    if ENV_ID not in registry:
        # A string entry point: make() imports the class only when it is used.
        register(
            id=ENV_ID,
            entry_point="tevrin_gym:FirstEnvGym",
            vector_entry_point="tevrin_gym.vector:FirstEnvVector",
            max_episode_steps=200,
        )
    _register_classic(register, registry)
    _register_mujoco(register, registry)
    _register_toy_text(register, registry)
    _register_box2d(register, registry)


# Gymnasium's classic-control ids, each with its registration's time limit
# and reward threshold (the native descriptions hold the same).
CLASSIC_IDS = {
    "tevrin/CartPole-v1": ("CartPole", 500, 475.0),
    "tevrin/MountainCar-v0": ("MountainCar", 200, -110.0),
    "tevrin/MountainCarContinuous-v0": ("MountainCarContinuous", 999, 90.0),
    "tevrin/Pendulum-v1": ("Pendulum", 200, None),
    "tevrin/Acrobot-v1": ("Acrobot", 500, -100.0),
}


def _register_classic(register: Any, registry: Any) -> None:
    for env_id, (name, limit, threshold) in CLASSIC_IDS.items():
        if env_id not in registry:
            register(
                id=env_id,
                entry_point=f"tevrin_gym.classic:{name}Env",
                vector_entry_point=f"tevrin_gym.classic:{name}VectorEnv",
                max_episode_steps=limit,
                reward_threshold=threshold,
            )


# Gymnasium's MuJoCo v5 ids, with their registrations' limits and thresholds.
# Registered always: making one imports tevrin_gym.mujoco, which says what to
# install where MuJoCo is missing.
MUJOCO_IDS = {
    "tevrin/InvertedPendulum-v5": ("InvertedPendulum", 1000, 950.0),
    "tevrin/InvertedDoublePendulum-v5": ("InvertedDoublePendulum", 1000, 9100.0),
    "tevrin/Reacher-v5": ("Reacher", 50, -3.75),
    "tevrin/Pusher-v5": ("Pusher", 100, 0.0),
    "tevrin/Swimmer-v5": ("Swimmer", 1000, 360.0),
    "tevrin/HalfCheetah-v5": ("HalfCheetah", 1000, 4800.0),
    "tevrin/Hopper-v5": ("Hopper", 1000, 3800.0),
    "tevrin/Walker2d-v5": ("Walker2d", 1000, None),
    "tevrin/Ant-v5": ("Ant", 1000, 6000.0),
    "tevrin/Humanoid-v5": ("Humanoid", 1000, None),
    "tevrin/HumanoidStandup-v5": ("HumanoidStandup", 1000, None),
}


def _register_mujoco(register: Any, registry: Any) -> None:
    for env_id, (name, limit, threshold) in MUJOCO_IDS.items():
        if env_id not in registry:
            register(
                id=env_id,
                entry_point=f"tevrin_gym.mujoco:{name}Env",
                vector_entry_point=f"tevrin_gym.mujoco:{name}VectorEnv",
                max_episode_steps=limit,
                reward_threshold=threshold,
            )


# Gymnasium's toy-text ids and the row of tevrin_gym.toy_text that plays
# each. Registered where the installed Gymnasium has the id, with what its
# own registration holds (time limit, reward threshold, make keywords), so
# that nothing of it is written twice.
TOY_TEXT_IDS = {
    "FrozenLake-v1": "FrozenLake",
    "FrozenLake8x8-v1": "FrozenLake",
    "CliffWalking-v1": "CliffWalking",
    "CliffWalkingSlippery-v1": "CliffWalking",
    "Taxi-v3": "TaxiV3",
    "Taxi-v4": "TaxiV4",
    "Blackjack-v1": "Blackjack",
}


def _register_toy_text(register: Any, registry: Any) -> None:
    for reference_id, name in TOY_TEXT_IDS.items():
        env_id = f"tevrin/{reference_id}"
        reference = registry.get(reference_id)
        if reference is None or env_id in registry:
            continue
        register(
            id=env_id,
            entry_point=f"tevrin_gym.toy_text:{name}Env",
            vector_entry_point=f"tevrin_gym.toy_text:{name}VectorEnv",
            max_episode_steps=reference.max_episode_steps,
            reward_threshold=reference.reward_threshold,
            kwargs=dict(reference.kwargs),
        )


# Gymnasium's Box2D ids, with their registrations' limits and thresholds.
# Registered always: making one imports tevrin_gym.box2d, which says what to
# install where tevrin_box2d is missing. LunarLanderContinuous-v3 is
# LunarLander with continuous=True, as Gymnasium registers it.
BOX2D_IDS = {
    "tevrin/LunarLander-v3": ("LunarLander", 1000, 200.0, {}),
    "tevrin/LunarLanderContinuous-v3": ("LunarLander", 1000, 200.0, {"continuous": True}),
    "tevrin/BipedalWalker-v3": ("BipedalWalker", 1600, 300.0, {}),
    "tevrin/BipedalWalkerHardcore-v3": ("BipedalWalker", 2000, 300.0, {"hardcore": True}),
}


def _register_box2d(register: Any, registry: Any) -> None:
    for env_id, (name, limit, threshold, kwargs) in BOX2D_IDS.items():
        if env_id not in registry:
            register(
                id=env_id,
                entry_point=f"tevrin_gym.box2d:{name}Env",
                vector_entry_point=f"tevrin_gym.box2d:{name}VectorEnv",
                max_episode_steps=limit,
                reward_threshold=threshold,
                kwargs=dict(kwargs),
            )


# Gymnasium before 1.0 loads its entry points while it is being imported, and
# so meets this package half-run when it is imported first: the function above
# must exist before Gymnasium is imported below.
try:
    register_envs()
    from tevrin_gym.first_env import FirstEnvGym, first_env_action, first_env_actions, first_env_spaces, sum_bound
except ModuleNotFoundError as missing:
    package = (missing.name or "").partition(".")[0]
    if package not in ("gymnasium", "numpy"):
        raise
    raise ImportError(
        f"tevrin_gym needs Gymnasium and NumPy, and {package} is not installed: "
        "install tevrin-envs[gym] (pip install 'tevrin-envs[gym]')",
        name=package,
    ) from missing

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
    "CLASSIC_IDS",
    "ENV_ID",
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

"""The Gymnasium front end of every environment of the package: importing it
registers each id (``tevrin/CartPole-v1``, ``tevrin/HalfCheetah-v5``...,
``tevrin/FirstEnv-v0``) with its single env and its vector env.

    env = gymnasium.make("tevrin_gym:tevrin/CartPole-v1")
    envs = gymnasium.make_vec("tevrin_gym:tevrin/CartPole-v1", num_envs=64,
                              vectorization_mode="vector_entry_point")

The native modules stay free of Gymnasium; this package needs the ``gym``
extra (Gymnasium and NumPy), the MuJoCo ids the ``mujoco`` extra too. It also
holds ``FirstEnvGym``, FirstEnv behind Gymnasium's ``Env`` API.
``gymnasium.register_envs(tevrin_gym)`` says to linters on Gymnasium 1.x why
the package is imported.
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
    "TESTED_GYMNASIUM",
    "make_vec",
    "register_envs",
    "sum_bound",
]

ENV_ID = "tevrin/FirstEnv-v0"


def register_envs() -> None:
    """Registers every id of the package with Gymnasium, once.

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
    _register_plugins()


# The newest Gymnasium whose environments the equivalence tables ran
# against (tests/test_classic_envs.py, tests/test_mujoco_envs.py...): a
# newer one may have changed an environment under the same id and version.
TESTED_GYMNASIUM = (1, 4)

# Each engine environment's name and the Gymnasium id it reproduces: its
# time limit, reward threshold and keywords are read from that id's entry in
# the installed Gymnasium's registry, and an id it does not have (another
# version) is not registered.
_CLASSIC = {
    "CartPole": "CartPole-v1",
    "MountainCar": "MountainCar-v0",
    "MountainCarContinuous": "MountainCarContinuous-v0",
    "Pendulum": "Pendulum-v1",
    "Acrobot": "Acrobot-v1",
}
# Registered whether or not MuJoCo is installed: making one imports
# tevrin_gym.mujoco, which says what to install where it is missing.
_MUJOCO = {
    name: f"{name}-v5"
    for name in (
        "InvertedPendulum",
        "InvertedDoublePendulum",
        "Reacher",
        "Pusher",
        "Swimmer",
        "HalfCheetah",
        "Hopper",
        "Walker2d",
        "Ant",
        "Humanoid",
        "HumanoidStandup",
    )
}

# tevrin id: (name, time limit, reward threshold), as registered from the
# installed Gymnasium's registry (filled by register_envs).
CLASSIC_IDS: dict[str, tuple[str, int | None, float | None]] = {}
MUJOCO_IDS: dict[str, tuple[str, int | None, float | None]] = {}

_warned_version = False


def _register_classic(register: Any, registry: Any) -> None:
    _register_from(register, registry, _CLASSIC, "tevrin_gym.classic", CLASSIC_IDS)


def _register_plugins() -> None:
    # tevrin-atari (GPL-2.0-only, a distribution of its own) registers its
    # ids when it is imported; this package only looks for it and never
    # requires it.
    import importlib.util

    if importlib.util.find_spec("tevrin_atari") is not None:
        importlib.import_module("tevrin_atari")


def _register_mujoco(register: Any, registry: Any) -> None:
    _register_from(register, registry, _MUJOCO, "tevrin_gym.mujoco", MUJOCO_IDS)


def _register_from(register: Any, registry: Any, names: dict[str, str], module: str, ids: dict[str, Any]) -> None:
    _warn_if_untested()
    for name, gymnasium_id in names.items():
        reference = registry.get(gymnasium_id)
        if reference is None:
            continue
        env_id = f"tevrin/{gymnasium_id}"
        ids[env_id] = (name, reference.max_episode_steps, reference.reward_threshold)
        if env_id not in registry:
            register(
                id=env_id,
                entry_point=f"{module}:{name}Env",
                vector_entry_point=f"{module}:{name}VectorEnv",
                max_episode_steps=reference.max_episode_steps,
                reward_threshold=reference.reward_threshold,
                nondeterministic=reference.nondeterministic,
                order_enforce=reference.order_enforce,
                disable_env_checker=reference.disable_env_checker,
                kwargs=dict(reference.kwargs),
            )


def _release(version: str) -> tuple[int, ...]:
    parts = []
    for part in version.split(".")[:2]:
        digits = "".join(c for c in part if c.isdigit()) or "0"
        parts.append(int(digits))
    return tuple(parts)


def _warn_if_untested() -> None:
    """Warns once where the installed Gymnasium is newer than the newest the
    equivalence tables ran against."""
    global _warned_version
    import gymnasium

    if _warned_version or _release(gymnasium.__version__) <= TESTED_GYMNASIUM:
        return
    _warned_version = True
    import warnings

    tested = ".".join(map(str, TESTED_GYMNASIUM))
    warnings.warn(
        f"tevrin_gym's environments were checked bit for bit against Gymnasium up to {tested}.x; the installed "
        f"Gymnasium is {gymnasium.__version__}, which may have changed an environment under the same id: "
        f"install gymnasium<{TESTED_GYMNASIUM[0]}.{TESTED_GYMNASIUM[1] + 1} for the tested behaviour",
        UserWarning,
        stacklevel=3,
    )


def make_vec(
    id: str,
    num_envs: int = 1,
    vectorization_mode: Any = None,
    vector_kwargs: dict[str, Any] | None = None,
    **kwargs: Any,
) -> Any:
    """``gymnasium.make_vec``, with ``vector_kwargs`` taken in every mode:
    Gymnasium refuses them in ``"vector_entry_point"`` mode, where the
    engine's vector env takes ``autoreset_mode`` (and ``copy``) from them as
    SyncVectorEnv and AsyncVectorEnv do. One factory then switches modes:

        tevrin_gym.make_vec("tevrin/CartPole-v1", 8, mode, vector_kwargs={"autoreset_mode": autoreset})
    """
    import gymnasium

    if vector_kwargs and str(getattr(vectorization_mode, "value", vectorization_mode)) == "vector_entry_point":
        from tevrin_gym.engine_vector import vector_settings

        # Checked as the vector env checks them, then given as its keywords.
        vector_settings(vector_kwargs, kwargs.get("autoreset_mode"), kwargs.get("copy", True))
        return gymnasium.make_vec(id, num_envs, vectorization_mode, **{**kwargs, **vector_kwargs})
    return gymnasium.make_vec(id, num_envs, vectorization_mode, vector_kwargs=vector_kwargs, **kwargs)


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

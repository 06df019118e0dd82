"""Gymnasium's five classic-control environments on the native batch engine,
each as a Gymnasium ``Env`` and ``VectorEnv``, registered by ``tevrin_gym`` as
``tevrin/CartPole-v1``, ``tevrin/MountainCar-v0``,
``tevrin/MountainCarContinuous-v0``, ``tevrin/Pendulum-v1`` and
``tevrin/Acrobot-v1``, with Gymnasium's time limits and reward thresholds.
Each ``<Name>Env`` is an ``EngineEnv`` and each ``<Name>VectorEnv`` an
``EngineVectorEnv`` (``tevrin_gym.engine_env``, ``tevrin_gym.engine_vector``)
over ``tevrin_classic.<Name>Batch``.
"""

from __future__ import annotations

import tevrin_classic

from tevrin_gym.engine_env import engine_env_class
from tevrin_gym.engine_vector import engine_vector_class

__all__ = [
    "CLASSIC_ENVIRONMENTS",
    "AcrobotEnv",
    "AcrobotVectorEnv",
    "CartPoleEnv",
    "CartPoleVectorEnv",
    "MountainCarContinuousEnv",
    "MountainCarContinuousVectorEnv",
    "MountainCarEnv",
    "MountainCarVectorEnv",
    "PendulumEnv",
    "PendulumVectorEnv",
]

_CONTROL = "gymnasium.envs.classic_control"

# Each batch class and the Gymnasium class it reproduces (whose metadata it
# takes and whose renderer draws its frames).
CLASSIC_ENVIRONMENTS = {
    "CartPole": (tevrin_classic.CartPoleBatch, f"{_CONTROL}.cartpole:CartPoleEnv"),
    "MountainCar": (tevrin_classic.MountainCarBatch, f"{_CONTROL}.mountain_car:MountainCarEnv"),
    "MountainCarContinuous": (
        tevrin_classic.MountainCarContinuousBatch,
        f"{_CONTROL}.continuous_mountain_car:Continuous_MountainCarEnv",
    ),
    "Pendulum": (tevrin_classic.PendulumBatch, f"{_CONTROL}.pendulum:PendulumEnv"),
    "Acrobot": (tevrin_classic.AcrobotBatch, f"{_CONTROL}.acrobot:AcrobotEnv"),
}

CartPoleEnv = engine_env_class(*CLASSIC_ENVIRONMENTS["CartPole"])
CartPoleVectorEnv = engine_vector_class(*CLASSIC_ENVIRONMENTS["CartPole"])
MountainCarEnv = engine_env_class(*CLASSIC_ENVIRONMENTS["MountainCar"])
MountainCarVectorEnv = engine_vector_class(*CLASSIC_ENVIRONMENTS["MountainCar"])
MountainCarContinuousEnv = engine_env_class(*CLASSIC_ENVIRONMENTS["MountainCarContinuous"])
MountainCarContinuousVectorEnv = engine_vector_class(*CLASSIC_ENVIRONMENTS["MountainCarContinuous"])
PendulumEnv = engine_env_class(*CLASSIC_ENVIRONMENTS["Pendulum"])
PendulumVectorEnv = engine_vector_class(*CLASSIC_ENVIRONMENTS["Pendulum"])
AcrobotEnv = engine_env_class(*CLASSIC_ENVIRONMENTS["Acrobot"])
AcrobotVectorEnv = engine_vector_class(*CLASSIC_ENVIRONMENTS["Acrobot"])

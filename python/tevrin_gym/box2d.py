"""Gymnasium's Box2D environments on the native batch engine, each as a
Gymnasium ``Env`` and ``VectorEnv``, registered by ``tevrin_gym`` as
``tevrin/LunarLander-v3``, ``tevrin/LunarLanderContinuous-v3``,
``tevrin/BipedalWalker-v3`` and ``tevrin/BipedalWalkerHardcore-v3``, with
Gymnasium's time limits and reward thresholds. Needs the ``box2d`` extra at
build time and run time alike: tevrin_box2d is built only where Box2D's
source distribution could be fetched, and Gymnasium's module of the
environment (whose metadata and checks these reproduce) imports pybox2d.

    env = gymnasium.make("tevrin_gym:tevrin/LunarLander-v3", continuous=True, enable_wind=True)
    envs = gymnasium.make_vec("tevrin_gym:tevrin/LunarLander-v3", num_envs=64,
                              vectorization_mode="vector_entry_point")
"""

from __future__ import annotations

from typing import Any

try:
    import tevrin_box2d
except ModuleNotFoundError as missing:  # pragma: no cover - a wheel built without Box2D's source
    raise ImportError(
        "tevrin_gym's Box2D environments need tevrin_box2d, which this build of tevrin-envs lacks "
        "(it is built where Box2D's source distribution can be fetched): pip install 'tevrin-envs[box2d]'",
        name="tevrin_box2d",
    ) from missing

import gymnasium

from tevrin_gym.engine_env import engine_env_class
from tevrin_gym.engine_vector import engine_vector_class

_LANDER = "gymnasium.envs.box2d.lunar_lander:LunarLander"
_WALKER = "gymnasium.envs.box2d.bipedal_walker:BipedalWalker"

# Each batch class of tevrin_box2d and the Gymnasium class it reproduces.
BOX2D_ENVIRONMENTS: dict[str, tuple[Any, str]] = {
    "LunarLander": (tevrin_box2d.LunarLanderBatch, _LANDER),
    "LunarLanderContinuous": (tevrin_box2d.LunarLanderContinuousBatch, _LANDER),
    "BipedalWalker": (tevrin_box2d.BipedalWalkerBatch, _WALKER),
    "BipedalWalkerHardcore": (tevrin_box2d.BipedalWalkerHardcoreBatch, _WALKER),
}

__all__ = [
    "BOX2D_ENVIRONMENTS",
    "BipedalWalkerEnv",
    "BipedalWalkerHardcoreEnv",
    "BipedalWalkerHardcoreVectorEnv",
    "BipedalWalkerVectorEnv",
    "LunarLanderContinuousEnv",
    "LunarLanderContinuousVectorEnv",
    "LunarLanderEnv",
    "LunarLanderVectorEnv",
    "lander_batch",
    "walker_batch",
]


def lander_batch(make_keywords: dict[str, Any]) -> tuple[Any, dict[str, Any]]:
    """The LunarLander batch class these make keywords make, and the keywords
    it takes: ``continuous`` picks the class (the engine's action space is
    the class's), and LunarLander's own checks run first, in its words."""
    keywords = dict(make_keywords)
    continuous = keywords.pop("continuous", False)
    gravity = keywords.get("gravity", -10.0)
    assert -12.0 < gravity and gravity < 0.0, f"gravity (current value: {gravity}) must be between -12 and 0"
    wind_power = keywords.get("wind_power", 15.0)
    if 0.0 > wind_power or wind_power > 20.0:
        gymnasium.logger.warn(
            f"wind_power value is recommended to be between 0.0 and 20.0, (current value: {wind_power})"
        )
    turbulence_power = keywords.get("turbulence_power", 1.5)
    if 0.0 > turbulence_power or turbulence_power > 2.0:
        gymnasium.logger.warn(
            f"turbulence_power value is recommended to be between 0.0 and 2.0, (current value: {turbulence_power})"
        )
    name = "LunarLanderContinuous" if continuous else "LunarLander"
    return BOX2D_ENVIRONMENTS[name][0], keywords


def walker_batch(make_keywords: dict[str, Any]) -> tuple[Any, dict[str, Any]]:
    """The BipedalWalker batch class these make keywords make (``hardcore``
    picks it), and the keywords it takes."""
    keywords = dict(make_keywords)
    name = "BipedalWalkerHardcore" if keywords.pop("hardcore", False) else "BipedalWalker"
    return BOX2D_ENVIRONMENTS[name][0], keywords


def _without_rendering(init: Any) -> Any:
    # Gymnasium's renderer of LunarLander draws the exhaust's particles,
    # bodies of a world of their own that only rendering makes: not done yet.
    def refusing(self: Any, *args: Any, render_mode: str | None = None, **keywords: Any) -> None:
        if render_mode is not None:
            raise NotImplementedError(
                f"tevrin_gym's LunarLander does not render yet (render_mode={render_mode!r}): "
                "make Gymnasium's own LunarLander-v3 to watch it"
            )
        init(self, *args, **keywords)

    return refusing


_LANDER_DEFAULTS = (("gravity", -10.0), ("enable_wind", False), ("wind_power", 15.0), ("turbulence_power", 1.5))


def _lander_classes(name: str) -> tuple[type[Any], type[Any]]:
    batch, reference = BOX2D_ENVIRONMENTS[name]
    env = engine_env_class(batch, reference, __name__)
    vector = engine_vector_class(batch, reference, __name__)
    # LunarLanderContinuous-v3 is LunarLander(continuous=True): the same
    # keyword picks either class, whichever the id named.
    default = name == "LunarLanderContinuous"

    def chosen(cls: Any, make_keywords: dict[str, Any]) -> tuple[Any, dict[str, Any]]:
        return lander_batch({"continuous": default, **make_keywords})

    env.chosen_batch = classmethod(chosen)  # type: ignore[attr-defined]
    for made in (env, vector):
        made.__init__ = _without_rendering(made.__init__)  # type: ignore[method-assign]
    # The reference's attributes of its make keywords, as it holds them.
    for keyword, value in (("continuous", default), *_LANDER_DEFAULTS):
        setattr(env, keyword, property(lambda self, k=keyword, v=value: self._make_keywords.get(k, v)))
    vector.chosen_batch = classmethod(chosen)  # type: ignore[attr-defined]
    return env, vector


def _walker_classes(name: str) -> tuple[type[Any], type[Any]]:
    batch, reference = BOX2D_ENVIRONMENTS[name]
    env = engine_env_class(batch, reference, __name__)
    vector = engine_vector_class(batch, reference, __name__)
    default = name == "BipedalWalkerHardcore"

    def chosen(cls: Any, make_keywords: dict[str, Any]) -> tuple[Any, dict[str, Any]]:
        return walker_batch({"hardcore": default, **make_keywords})

    for made in (env, vector):
        made.chosen_batch = classmethod(chosen)  # type: ignore[attr-defined]
        made.__init__ = _without_rendering(made.__init__)  # type: ignore[method-assign]
    env.hardcore = property(lambda self: self._make_keywords.get("hardcore", default))  # type: ignore[attr-defined]
    return env, vector


LunarLanderEnv, LunarLanderVectorEnv = _lander_classes("LunarLander")
LunarLanderContinuousEnv, LunarLanderContinuousVectorEnv = _lander_classes("LunarLanderContinuous")
BipedalWalkerEnv, BipedalWalkerVectorEnv = _walker_classes("BipedalWalker")
BipedalWalkerHardcoreEnv, BipedalWalkerHardcoreVectorEnv = _walker_classes("BipedalWalkerHardcore")

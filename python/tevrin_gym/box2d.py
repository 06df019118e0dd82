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
import numpy as np

from tevrin_gym.engine_env import _reference_class, engine_env_class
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


class _Replayed:
    """What a replayed reset draws from np_random: the values the lane's
    reset drew, in their order (Generator's uniform, integers and random)."""

    def __init__(self, values: Any) -> None:
        self._values = iter(values)

    def _next(self) -> float:
        try:
            return float(next(self._values))
        except StopIteration:
            raise RuntimeError("a replayed reset drew more than the lane's reset") from None

    def uniform(self, low: float = 0.0, high: float = 1.0, size: Any = None) -> Any:
        if size is None:
            return self._next()
        return np.array([self._next() for _ in range(int(np.prod(size)))]).reshape(size)

    def integers(self, low: Any, high: Any = None) -> np.int64:
        return np.int64(self._next())

    def random(self) -> float:
        return self._next()


class _Sink:
    """The world render() destroys aged particles in: the lane's own world
    destroys them (age_exhaust), not Gymnasium's."""

    def DestroyBody(self, body: Any) -> None:  # noqa: N802 - Box2D's name
        pass


class _Particle:
    """One particle of the lane's exhaust, as render() reads a particle body."""

    class _Fixture:
        __slots__ = ("body", "shape")

    class _Body:
        __slots__ = ("transform",)

    _shape: Any = None

    def __init__(self, x: float, y: float, angle: float, ttl: float) -> None:
        import Box2D  # Gymnasium's module of the environment has imported it

        if _Particle._shape is None:
            # _create_particle's own shape.
            _Particle._shape = Box2D.b2CircleShape(radius=2 / 30.0, pos=(0, 0))
        transform = Box2D.b2Transform()
        transform.position = (x, y)
        transform.angle = angle
        body = _Particle._Body()
        body.transform = transform
        fixture = _Particle._Fixture()
        fixture.body = body
        fixture.shape = _Particle._shape
        self.fixtures = [fixture]
        self.ttl = ttl


class _Scene:
    """Gymnasium's own environment as the renderer of one lane: its reset
    replayed from the draws of the lane's (Gymnasium's code builds the
    terrain, the clouds, the bodies and their colours), then, at each
    render, the lane's bodies, particles, lidar and scroll set in it before
    its own render() draws them."""

    def __init__(self, reference: type[Any], render_mode: str, keywords: dict[str, Any]) -> None:
        self.env = reference(render_mode=render_mode, **keywords)
        self.episode = 0
        self.lander = reference.__name__ == "LunarLander"

    def _replay_reset(self, draws: Any) -> None:
        env = self.env
        env._np_random = _Replayed(draws)
        # Its render mode aside while it resets: a human-mode reset would draw.
        mode, env.render_mode = env.render_mode, None
        try:
            env.reset()
        finally:
            env.render_mode = mode

    def frame(self, batch: Any, lane: int) -> Any:
        values = np.frombuffer(tevrin_box2d.lane_scene(batch, lane), dtype=np.float64).tolist()
        episode = int(values[0])
        if episode == 0:
            # Before the first reset, as Gymnasium's render() fails there.
            return self.env.render()
        return self._lander_frame(batch, lane, values) if self.lander else self._walker_frame(values, episode)

    def _lander_frame(self, batch: Any, lane: int, values: list[float]) -> Any:
        env = self.env
        if int(values[0]) != self.episode:
            # The heights, then nothing else that render() reads (the force,
            # the wind and the first step's dispersion move bodies set below).
            self._replay_reset([*values[1:13], *([0.0] * 6)])
            self.episode = int(values[0])
        at = 13
        for body in (env.lander, *env.legs):
            body.transform = ((values[at], values[at + 1]), values[at + 2])
            at += 3
        at += 8  # the attributes (_LANE_ATTRIBUTES)
        count = int(values[at])
        particles = values[at + 1 : at + 1 + 4 * count]
        env.particles = [_Particle(*particles[k : k + 4]) for k in range(0, 4 * count, 4)]
        world, env.world = env.world, _Sink()
        try:
            drawn = env.render()
        finally:
            env.world = world
            env.particles = []
        tevrin_box2d.age_exhaust(batch, lane)
        return drawn

    def _walker_frame(self, values: list[float], episode: int) -> Any:
        env = self.env
        count = int(values[1])
        if episode != self.episode:
            self._replay_reset(values[2 : 2 + count])
            self.episode = episode
            # A human-mode reset of Gymnasium's renders once before its step.
            env.lidar_render = 1 if env.render_mode == "human" else 0
        at = 2 + count
        for body in (env.hull, *env.legs):
            body.transform = ((values[at], values[at + 1]), values[at + 2])
            at += 3
        hull = (values[2 + count], values[3 + count])
        for lidar in env.lidar:
            lidar.p1 = hull
            lidar.p2 = (values[at], values[at + 1])
            at += 2
        env.scroll = values[at]
        return env.render()

    def close(self) -> None:
        self.env.close()


# What user code reads on Gymnasium's env of its episode, each answered from
# the lane: where it sits in the lane's scene (counted from the scene's end
# for BipedalWalker, whose draws come first; after the bodies for
# LunarLander), whether its reference sets it only at reset (and so lacks it
# before), and its type there.
_LANDER_ATTRIBUTES = {
    "game_over": (22, bool),
    "prev_shaping": (24, np.float64),
    "helipad_x1": (25, float),
    "helipad_x2": (26, float),
    "helipad_y": (27, float),
    "wind_idx": (28, np.int64),
    "torque_idx": (29, np.int64),
}
_WALKER_ATTRIBUTES = {"scroll": (-4, float), "game_over": (-3, bool), "prev_shaping": (-1, float)}


def lane_attribute(batch: Any, lane: int, name: str, make_keywords: dict[str, Any]) -> Any:
    """Gymnasium's attribute ``name`` of the environment one lane is, as its
    env holds it; AttributeError where that env has none yet (before its
    first reset, or LunarLander's wind indices without wind)."""
    values = np.frombuffer(tevrin_box2d.lane_scene(batch, lane), dtype=np.float64)
    lander = type(batch).__name__.startswith("LunarLander")
    at, kind = (_LANDER_ATTRIBUTES if lander else _WALKER_ATTRIBUTES)[name]
    if name in ("wind_idx", "torque_idx") and not make_keywords.get("enable_wind", False):
        raise AttributeError(f"'LunarLander' object has no attribute {name!r} (it has no wind)")
    if int(values[0]) == 0:
        if name == "prev_shaping" and not lander:
            return None  # BipedalWalker's __init__ sets it so
        raise AttributeError(f"{name!r} is set by the environment's reset, not called yet")
    if name == "prev_shaping" and not values[at - 1]:
        return None
    value = values[at]
    return bool(value) if kind is bool else kind(value)


def _attribute_property(name: str, env_name: str) -> property:
    def read(self: Any) -> Any:
        return lane_attribute(self._batch, 0, name, self._make_keywords)

    def write(self: Any, value: Any) -> None:
        raise AttributeError(
            f"{name} of the engine's {env_name} is its lane's, read from the native world: it cannot be set"
        )

    return property(read, write, doc=f"Gymnasium's {env_name} {name}, the lane's.")


def _with_attributes(env: Any, vector: Any, names: Any, env_name: str) -> None:
    for name in names:
        setattr(env, name, _attribute_property(name, env_name))
    engine_get_attr = vector.get_attr

    def get_attr(self: Any, name: str) -> tuple[Any, ...]:
        if name in names:
            return tuple(lane_attribute(self._batch, lane, name, self._make_keywords) for lane in range(self.num_envs))
        return engine_get_attr(self, name)  # type: ignore[no-any-return]

    get_attr.__doc__ = engine_get_attr.__doc__
    vector.get_attr = get_attr


def scene_of(gymnasium_id: str, render_mode: str, make_keywords: dict[str, Any]) -> Any:
    """The renderer of one lane of a batch of ``gymnasium_id``: Gymnasium's
    own env of its make keywords (LunarLander's ``continuous``, the wind;
    BipedalWalker's ``hardcore``), set to the lane at each frame."""
    name = gymnasium_id.split("-")[0]
    keywords = {k: v for k, v in make_keywords.items() if k != "max_episode_steps"}
    if name.startswith("LunarLander"):
        keywords.setdefault("continuous", name == "LunarLanderContinuous")
    else:
        keywords.setdefault("hardcore", name == "BipedalWalkerHardcore")
    return _Scene(_reference_class(BOX2D_ENVIRONMENTS[name][1]), render_mode, keywords)


def _reference_keywords(env: Any) -> dict[str, Any]:
    # The make keywords the reference takes: LunarLander's continuous, gravity
    # and wind, BipedalWalker's hardcore.
    return dict(env._make_keywords)


def _single_render(self: Any) -> Any:
    if self.render_mode is None:
        return self._engine_render()
    scene = self.__dict__.get("_scene")
    if scene is None:
        scene = self._scene = _Scene(_reference_class(self.reference), self.render_mode, _reference_keywords(self))
    return scene.frame(self._batch, 0)


def _single_close(self: Any) -> None:
    scene = self.__dict__.pop("_scene", None)
    if scene is not None:
        scene.close()
    self._engine_close()


def _vector_render(self: Any) -> Any:
    if self.render_mode is None:
        return self._engine_render()
    if self._renderers is None:
        reference = _reference_class(self.reference)
        self._renderers = [_Scene(reference, self.render_mode, dict(self._make_keywords)) for _ in range(self.num_envs)]
    return tuple(scene.frame(self._batch, lane) for lane, scene in enumerate(self._renderers))


def _rendering(init: Any) -> Any:
    # Gymnasium's LunarLander leaves its exhaust's particles in its world
    # from the first step on once it has a render mode: so does each lane.
    def made(self: Any, *args: Any, **keywords: Any) -> None:
        init(self, *args, **keywords)
        if self.render_mode is not None and self._name.startswith("LunarLander"):
            for lane in range(self._batch.num_envs):
                tevrin_box2d.emit_exhaust(self._batch, lane)

    return made


def _with_rendering(env: Any, vector: Any) -> None:
    env._engine_render, env.render = env.render, _single_render
    env._engine_close, env.close = env.close, _single_close
    vector._engine_render, vector.render = vector.render, _vector_render
    for made in (env, vector):
        made.__init__ = _rendering(made.__init__)  # type: ignore[method-assign]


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
    _with_rendering(env, vector)
    _with_attributes(env, vector, _LANDER_ATTRIBUTES, "LunarLander")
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
    _with_rendering(env, vector)
    _with_attributes(env, vector, _WALKER_ATTRIBUTES, "BipedalWalker")
    env.hardcore = property(lambda self: self._make_keywords.get("hardcore", default))  # type: ignore[attr-defined]
    return env, vector


LunarLanderEnv, LunarLanderVectorEnv = _lander_classes("LunarLander")
LunarLanderContinuousEnv, LunarLanderContinuousVectorEnv = _lander_classes("LunarLanderContinuous")
BipedalWalkerEnv, BipedalWalkerVectorEnv = _walker_classes("BipedalWalker")
BipedalWalkerHardcoreEnv, BipedalWalkerHardcoreVectorEnv = _walker_classes("BipedalWalkerHardcore")

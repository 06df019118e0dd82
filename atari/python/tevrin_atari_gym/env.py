"""ale-py's AtariEnv on one lane of a tevrin_atari.AtariBatch (GPL-2.0-only,
part of tevrin-atari)."""

from __future__ import annotations

from typing import Any

import gymnasium as gym
import numpy as np
import tevrin_atari
from gymnasium import error, spaces
from gymnasium.utils import EzPickle, seeding

from tevrin_atari_gym import ale_seeds, rom_path

__all__ = ["AtariEnv"]


class AtariEnv(gym.Env, EzPickle):
    """ale-py's ``AtariEnv`` on one lane of a ``tevrin_atari.AtariBatch``."""

    metadata = {"render_modes": ["human", "rgb_array"], "render_fps": 30}

    def __init__(
        self,
        game: str,
        mode: int | None = None,
        difficulty: int | None = None,
        obs_type: str = "rgb",
        frameskip: tuple[int, int] | int = 4,
        repeat_action_probability: float = 0.25,
        full_action_space: bool = False,
        continuous: bool = False,
        continuous_action_threshold: float = 0.5,
        max_num_frames_per_episode: int | None = None,
        render_mode: str | None = None,
        sound_obs: bool = False,
        preprocessing: dict[str, Any] | None = None,
        stack_size: int | None = None,
        padding_type: str = "reset",
    ):
        if obs_type not in {"rgb", "grayscale", "ram"}:
            raise error.Error(f"Invalid observation type: {obs_type}. Expecting: rgb, grayscale, ram.")
        if type(frameskip) not in (int, tuple):
            raise error.Error(f"Invalid frameskip type: {type(frameskip)}.")
        if isinstance(frameskip, int) and frameskip <= 0:
            raise error.Error(f"Invalid frameskip of {frameskip}, frameskip must be positive.")
        if isinstance(frameskip, tuple) and (len(frameskip) != 2 or frameskip[0] >= frameskip[1] or frameskip[0] <= 0):
            raise error.Error(f"Invalid stochastic frameskip {frameskip}.")
        if render_mode is not None and render_mode not in {"rgb_array", "human"}:
            raise error.Error(f"Render mode {render_mode} not supported (rgb_array, human).")
        if continuous or sound_obs:
            raise error.Error("tevrin_atari does not yet take continuous=True or sound_obs=True")
        EzPickle.__init__(
            self,
            game=game,
            mode=mode,
            difficulty=difficulty,
            obs_type=obs_type,
            frameskip=frameskip,
            repeat_action_probability=repeat_action_probability,
            full_action_space=full_action_space,
            continuous=continuous,
            continuous_action_threshold=continuous_action_threshold,
            max_num_frames_per_episode=max_num_frames_per_episode,
            render_mode=render_mode,
            sound_obs=sound_obs,
            preprocessing=preprocessing,
            stack_size=stack_size,
            padding_type=padding_type,
        )
        pipeline = _pipeline_settings(frameskip, preprocessing, stack_size, padding_type)
        self._pipeline = pipeline
        self._game = game
        self._frameskip = frameskip
        self._obs_type = obs_type
        self.render_mode = render_mode
        np_seed, _, ale_seed = ale_seeds(None)
        self._np_random, _ = seeding.np_random(int(np_seed))
        self._batch = tevrin_atari.AtariBatch(
            rom_path(game),
            [ale_seed],
            obs_type=obs_type,
            frameskip=frameskip if isinstance(frameskip, int) else 1,
            repeat_action_probability=float(repeat_action_probability),
            # ALE's own default, no limit, where ale-py leaves it unset.
            max_num_frames_per_episode=0 if max_num_frames_per_episode is None else max_num_frames_per_episode,
            full_action_space=bool(full_action_space),
            mode=mode,
            difficulty=difficulty,
            threads=1,
            **({} if pipeline is None else pipeline["native"]),
        )
        self._action_set = self._batch.action_set
        self.action_space = spaces.Discrete(len(self._action_set))
        if obs_type == "ram":
            shape: tuple[int, ...] = (self._batch.ram_size,)
        elif obs_type == "rgb":
            shape = (210, 160, 3)
        else:
            shape = (210, 160)
        self._shape = shape
        self.observation_space = spaces.Box(low=0, high=255, dtype=np.uint8, shape=shape)
        if pipeline is not None:
            self._shape = pipeline["shape"]
            self.observation_space = pipeline["space"]
        self._observations = np.asarray(self._batch.observations)
        self._rewards = np.asarray(self._batch.rewards)
        self._terminated = np.asarray(self._batch.terminated)
        self._truncated = np.asarray(self._batch.truncated)
        self._lives = np.asarray(self._batch.lives)
        self._episode_frames = np.asarray(self._batch.episode_frame_number)
        self._frames = np.asarray(self._batch.frame_number)
        self._action = np.zeros(1, dtype=np.int64)

    def seed_game(self, seed: int | None = None):
        np_seed, ale_seed, ale_int32 = ale_seeds(seed)
        self._np_random, _ = seeding.np_random(int(np_seed))
        self._batch.seed(0, ale_int32)
        return np_seed, ale_seed

    def _obs(self) -> np.ndarray:
        if self._pipeline is not None and self._pipeline["scale_obs"]:
            return np.asarray(self._observations[0].reshape(self._shape), dtype=np.float32) / 255.0
        return self._observations[0].reshape(self._shape).copy()

    def _info(self) -> dict[str, Any]:
        return {
            "lives": int(self._lives[0, 0]),
            "episode_frame_number": int(self._episode_frames[0, 0]),
            "frame_number": int(self._frames[0, 0]),
        }

    def reset(self, *, seed: int | None = None, options: dict[str, Any] | None = None):
        super().reset(seed=seed, options=options)
        seeded_with = None
        if seed is not None:
            seeded_with = self.seed_game(seed)
        if self._pipeline is None:
            self._batch.reset(0)
        else:
            # AtariPreprocessing's no-ops, drawn from the env's generator as
            # the wrapper draws them; a game that ends among them is reset
            # with the same seed, the generator made anew with it.
            noop_max = self._pipeline["noop_max"]
            noops = int(self.np_random.integers(1, noop_max + 1)) if noop_max > 0 else 0
            reseed = None if seed is None else ale_seeds(seed)[2]
            if self._batch.reset(0, noops, reseed):
                self._np_random, _ = seeding.np_random(int(seeded_with[0]))
        info = self._info()
        if seeded_with is not None:
            info["seeds"] = seeded_with
        return self._obs(), info

    def step(self, action):
        if isinstance(self._frameskip, tuple) and self._pipeline is None:
            self._batch.frameskip = int(self.np_random.integers(*self._frameskip))
        self._action[0] = action
        self._batch.step(self._action)
        return (
            self._obs(),
            float(self._rewards[0, 0]),
            bool(self._terminated[0, 0]),
            bool(self._truncated[0, 0]),
            self._info(),
        )

    def render(self):
        if self.render_mode == "rgb_array":
            return np.frombuffer(self._batch.screen_rgb(0), dtype=np.uint8).reshape(210, 160, 3).copy()
        if self.render_mode == "human":
            return None
        raise error.Error(f"Invalid render mode `{self.render_mode}`. Supported modes: `human`, `rgb_array`.")

    def get_action_meanings(self) -> list[str]:
        from ale_py import Action

        return [Action(a).name for a in self._action_set]

    def clone_state(self) -> bytes:
        return self._batch.clone_state(0)

    def restore_state(self, state: bytes) -> None:
        self._batch.restore_state(0, state)


_PREPROCESSING_KEYWORDS = {
    "noop_max": 30,
    "frame_skip": 4,
    "screen_size": 84,
    "terminal_on_life_loss": False,
    "grayscale_obs": True,
    "grayscale_newaxis": False,
    "scale_obs": False,
}


def _pipeline_settings(frameskip, preprocessing, stack_size, padding_type):
    """AtariPreprocessing's keywords (and FrameStackObservation's) checked as
    those wrappers check them, and what the batch and the env need of them."""
    if preprocessing is None:
        if stack_size is not None:
            raise error.Error("stack_size is taken together with preprocessing={...}")
        return None
    unknown = set(preprocessing) - set(_PREPROCESSING_KEYWORDS)
    if unknown:
        raise TypeError(
            f"preprocessing got unexpected keywords {sorted(unknown)}; it takes {list(_PREPROCESSING_KEYWORDS)}"
        )
    settings = {**_PREPROCESSING_KEYWORDS, **preprocessing}
    frame_skip = settings["frame_skip"]
    screen_size = settings["screen_size"]
    noop_max = settings["noop_max"]
    if not (isinstance(frame_skip, int) and frame_skip > 0):
        raise ValueError(f"frame_skip must be a positive int, got {frame_skip!r}")
    if not (
        (isinstance(screen_size, int) and screen_size > 0)
        or (
            isinstance(screen_size, tuple)
            and len(screen_size) == 2
            and all(isinstance(size, int) and size > 0 for size in screen_size)
        )
    ):
        raise ValueError(f"Expect the `screen_size` to be positive, actually: {screen_size}")
    if frame_skip > 1 and frameskip != 1:
        raise ValueError(
            "Disable frame-skipping in the original env. "
            "Otherwise, more than one frame-skip will happen as through this wrapper"
        )
    if isinstance(frameskip, tuple):
        raise error.Error("a stochastic frameskip is not taken with the native preprocessing")
    if not (isinstance(noop_max, int) and noop_max >= 0):
        raise ValueError(f"noop_max must be a non-negative int, got {noop_max!r}")
    width, height = screen_size if isinstance(screen_size, tuple) else (screen_size, screen_size)
    grayscale = bool(settings["grayscale_obs"])
    scale_obs = bool(settings["scale_obs"])
    low, high, dtype = (0, 1, np.float32) if scale_obs else (0, 255, np.uint8)
    shape: tuple[int, ...] = (height, width, 1 if grayscale else 3)
    if grayscale and not settings["grayscale_newaxis"]:
        shape = shape[:-1]
    space = spaces.Box(low=low, high=high, shape=shape, dtype=dtype)
    if stack_size is not None:
        if not np.issubdtype(type(stack_size), np.integer):
            raise TypeError(f"The stack_size is expected to be an integer, actual type: {type(stack_size)}")
        if not 0 < stack_size:
            raise ValueError(f"The stack_size needs to be greater than zero, actual value: {stack_size}")
        if not (isinstance(padding_type, str) and padding_type in ("reset", "zero")):
            raise error.Error("the native frame stack pads with 'reset' or 'zero' only")
        from gymnasium.vector.utils import batch_space

        space = batch_space(space, n=int(stack_size))
        shape = (int(stack_size), *shape)
    return {
        "native": dict(
            pipeline=True,
            frame_skip=frame_skip,
            screen_height=height,
            screen_width=width,
            grayscale=grayscale,
            terminal_on_life_loss=bool(settings["terminal_on_life_loss"]),
            stack_size=1 if stack_size is None else int(stack_size),
            zero_padding=padding_type == "zero",
        ),
        "noop_max": noop_max,
        "scale_obs": scale_obs,
        "shape": shape,
        "space": space,
    }

"""The Gymnasium VectorEnv of tevrin/<Game>-v5: one tevrin_atari.AtariBatch,
equal to SyncVectorEnv of the single env in each autoreset mode (GPL-2.0-only,
part of tevrin-atari)."""

from __future__ import annotations

from copy import deepcopy
from typing import Any

import numpy as np
import tevrin_atari
from gymnasium import error, spaces
from gymnasium.utils import seeding
from gymnasium.vector import AutoresetMode, VectorEnv
from gymnasium.vector.utils import batch_space

from tevrin_atari_gym import ale_seeds, rom_path
from tevrin_atari_gym.env import _pipeline_settings

__all__ = ["AtariVectorEnv"]


class AtariVectorEnv(VectorEnv):
    """``num_envs`` lanes of ``tevrin/<Game>-v5`` stepped together on the
    engine's thread pool."""

    def __init__(
        self,
        num_envs: int,
        game: str,
        mode: int | None = None,
        difficulty: int | None = None,
        obs_type: str = "rgb",
        frameskip: int = 4,
        repeat_action_probability: float = 0.25,
        full_action_space: bool = False,
        max_num_frames_per_episode: int | None = None,
        preprocessing: dict[str, Any] | None = None,
        stack_size: int | None = None,
        padding_type: str = "reset",
        autoreset_mode: AutoresetMode | str = AutoresetMode.NEXT_STEP,
        threads: int = 0,
        copy: bool = True,
    ):
        if obs_type not in {"rgb", "grayscale", "ram"}:
            raise error.Error(f"Invalid observation type: {obs_type}. Expecting: rgb, grayscale, ram.")
        if not (isinstance(frameskip, int) and frameskip > 0):
            raise error.Error(f"the vector env takes a positive int frameskip, got {frameskip!r}")
        if not (isinstance(num_envs, int) and num_envs > 0):
            raise ValueError(f"num_envs must be a positive int, got {num_envs!r}")
        self.autoreset_mode = AutoresetMode(autoreset_mode)
        self.metadata = {"autoreset_mode": self.autoreset_mode, "render_modes": []}
        self.num_envs = num_envs
        self.copy = copy
        pipeline = _pipeline_settings(frameskip, preprocessing, stack_size, padding_type)
        self._pipeline = pipeline
        self._generators = []
        seeds = []
        for _ in range(num_envs):
            np_seed, _, ale_seed = ale_seeds(None)
            self._generators.append(seeding.np_random(int(np_seed))[0])
            seeds.append(ale_seed)
        self._batch = tevrin_atari.AtariBatch(
            rom_path(game),
            seeds,
            obs_type=obs_type,
            frameskip=frameskip,
            repeat_action_probability=float(repeat_action_probability),
            max_num_frames_per_episode=0 if max_num_frames_per_episode is None else max_num_frames_per_episode,
            full_action_space=bool(full_action_space),
            mode=mode,
            difficulty=difficulty,
            threads=threads,
            **({} if pipeline is None else pipeline["native"]),
        )
        self.single_action_space = spaces.Discrete(len(self._batch.action_set))
        if pipeline is not None:
            self._shape = pipeline["shape"]
            self.single_observation_space = pipeline["space"]
        else:
            shape = {"ram": (self._batch.ram_size,), "rgb": (210, 160, 3), "grayscale": (210, 160)}[obs_type]
            self._shape = shape
            self.single_observation_space = spaces.Box(low=0, high=255, dtype=np.uint8, shape=shape)
        self.observation_space = batch_space(self.single_observation_space, num_envs)
        self.action_space = batch_space(self.single_action_space, num_envs)
        self._observations = np.asarray(self._batch.observations)
        self._rewards_out = np.asarray(self._batch.rewards)
        self._terminated_out = np.asarray(self._batch.terminated)
        self._truncated_out = np.asarray(self._batch.truncated)
        self._lives = np.asarray(self._batch.lives)
        self._episode_frames = np.asarray(self._batch.episode_frame_number)
        self._frames = np.asarray(self._batch.frame_number)
        self._rewards = np.zeros((num_envs,), dtype=np.float64)
        self._terminations = np.zeros((num_envs,), dtype=np.bool_)
        self._truncations = np.zeros((num_envs,), dtype=np.bool_)
        self._autoreset_envs = np.zeros((num_envs,), dtype=np.bool_)
        self._actions = np.zeros((num_envs,), dtype=np.int64)

    @property
    def np_random_generators(self) -> list[np.random.Generator]:
        return self._generators

    def _lane_info(self, lane: int) -> dict[str, Any]:
        return {
            "lives": int(self._lives[lane, 0]),
            "episode_frame_number": int(self._episode_frames[lane, 0]),
            "frame_number": int(self._frames[lane, 0]),
        }

    def _lane_obs(self, lane: int) -> np.ndarray:
        obs = self._observations[lane].reshape(self._shape)
        if self._pipeline is not None and self._pipeline["scale_obs"]:
            return np.asarray(obs, dtype=np.float32) / 255.0
        return obs.copy()

    def _batch_obs(self) -> np.ndarray:
        obs = self._observations.reshape((self.num_envs, *self._shape))
        if self._pipeline is not None and self._pipeline["scale_obs"]:
            return np.asarray(obs, dtype=np.float32) / 255.0
        return obs.copy()

    def _reset_lane(self, lane: int, seed: int | None) -> dict[str, Any]:
        """One sub-env's reset: ale-py's seed_game and reset, then the
        preprocessing's no-ops drawn from the lane's generator."""
        seeded_with = None
        if seed is not None:
            np_seed, ale_seed, ale_int32 = ale_seeds(seed)
            self._generators[lane] = seeding.np_random(int(np_seed))[0]
            self._batch.seed(lane, ale_int32)
            seeded_with = (np_seed, ale_seed)
        if self._pipeline is None:
            self._batch.reset(lane)
        else:
            noop_max = self._pipeline["noop_max"]
            noops = int(self._generators[lane].integers(1, noop_max + 1)) if noop_max > 0 else 0
            reseed = None if seed is None else ale_seeds(seed)[2]
            if self._batch.reset(lane, noops, reseed):
                self._generators[lane] = seeding.np_random(int(seeded_with[0]))[0]
        info = self._lane_info(lane)
        if seeded_with is not None:
            info["seeds"] = seeded_with
        return info

    def reset(self, *, seed: int | list[int | None] | None = None, options: dict[str, Any] | None = None):
        if seed is None:
            seed = [None for _ in range(self.num_envs)]
        elif isinstance(seed, int):
            seed = [seed + i for i in range(self.num_envs)]
        if len(seed) != self.num_envs:
            raise ValueError(f"If seeds are passed as a list the length must match num_envs={self.num_envs}")
        mask = np.ones((self.num_envs,), dtype=np.bool_)
        if options is not None and "reset_mask" in options:
            mask = options["reset_mask"]
            if not (isinstance(mask, np.ndarray) and mask.shape == (self.num_envs,) and mask.dtype == np.bool_):
                raise ValueError(f"`options['reset_mask']` must be a bool array of shape ({self.num_envs},)")
            if not mask.any():
                raise ValueError("`options['reset_mask']` must mark at least one env")
        self._terminations[mask] = False
        self._truncations[mask] = False
        self._autoreset_envs[mask] = False
        infos: dict[str, Any] = {}
        for lane in range(self.num_envs):
            if mask[lane]:
                infos = self._add_info(infos, self._reset_lane(lane, seed[lane]), lane)
        return self._batch_obs(), infos

    def step(self, actions):
        actions = np.asarray(actions)
        if actions.shape != (self.num_envs,):
            raise ValueError(f"actions must have shape ({self.num_envs},), got {actions.shape}")
        self._actions[:] = actions
        mode = self.autoreset_mode
        if mode == AutoresetMode.DISABLED and self._autoreset_envs.any():
            raise error.Error("an env that ended must be reset (reset_mask) before it steps again")
        moving = ~self._autoreset_envs if mode == AutoresetMode.NEXT_STEP else np.ones(self.num_envs, dtype=np.bool_)
        resets: dict[int, dict[str, Any]] = {}
        if mode == AutoresetMode.NEXT_STEP:
            for lane in np.flatnonzero(self._autoreset_envs):
                resets[int(lane)] = self._reset_lane(int(lane), None)
        self._batch.step(self._actions, moving)
        self._rewards[moving] = self._rewards_out[moving, 0]
        self._terminations[moving] = self._terminated_out[moving, 0]
        self._truncations[moving] = self._truncated_out[moving, 0]
        infos: dict[str, Any] = {}
        for lane in range(self.num_envs):
            if lane in resets:
                self._rewards[lane] = 0.0
                self._terminations[lane] = False
                self._truncations[lane] = False
                infos = self._add_info(infos, resets[lane], lane)
                continue
            info = self._lane_info(lane)
            if mode == AutoresetMode.SAME_STEP and (self._terminations[lane] or self._truncations[lane]):
                infos = self._add_info(infos, {"final_obs": self._lane_obs(lane), "final_info": info}, lane)
                info = self._reset_lane(lane, None)
            infos = self._add_info(infos, info, lane)
        self._autoreset_envs = np.logical_or(self._terminations, self._truncations)
        observations = self._batch_obs()
        return (
            observations if not self.copy else deepcopy(observations),
            np.copy(self._rewards),
            np.copy(self._terminations),
            np.copy(self._truncations),
            infos,
        )

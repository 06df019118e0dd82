"""Gymnasium front end of tevrin_atari: ``tevrin/<Game>-v5`` for every game the
installed ale-py registers as ``ALE/<Game>-v5``, each equal to it under the
same seeds and actions.

Part of the tevrin-atari distribution (GPL-2.0-only). The ROMs are read from
the installed ale-py (``ale_py.roms``); this package ships none.
"""

from __future__ import annotations

import numpy as np

__all__ = ["AtariEnv", "register_envs", "ale_seeds", "rom_path"]

# The multi-player ROMs that ale-py registers no v5 id for.
_MULTIPLAYER_ONLY = frozenset({"combat", "joust", "maze_craze", "warlords"})

_HOW_TO_GET_ROMS = (
    "tevrin_atari takes its ROMs from the installed ale-py: `pip install ale-py==0.12.1` "
    "(its wheel carries the ROMs it supports)"
)


def _ale_roms():
    try:
        from ale_py import roms
    except ImportError as missing:
        raise ImportError(f"ale-py is not installed; {_HOW_TO_GET_ROMS}") from missing
    return roms


def rom_path(game: str) -> str:
    """The path of ``game``'s ROM in the installed ale-py, with ale-py's own
    checks (its MD5 list), or an error that says how to get it."""
    roms = _ale_roms()
    if game not in roms.get_all_rom_ids():
        raise ValueError(f"ale-py has no ROM named {game!r}; {_HOW_TO_GET_ROMS}")
    path = roms.get_rom_path(game)
    if path is None:
        raise ValueError(f"ale-py has no ROM named {game!r}; {_HOW_TO_GET_ROMS}")
    return str(path)


def ale_seeds(seed: int | None) -> tuple[np.uint32, np.uint32, int]:
    """ale-py's seed_game: the two words of ``SeedSequence(seed)``, the
    first for the env's generator and the second, as an int32, for ALE."""
    np_seed, ale_seed = np.random.SeedSequence(seed).generate_state(n_words=2)
    return np_seed, ale_seed, int(np.array(ale_seed, dtype=np.uint32).view(np.int32))


def __getattr__(name: str):
    # The env's module imports gymnasium and tevrin_atari: it is loaded on
    # first use, so that tevrin_atari's own import of this package needs
    # neither gymnasium nor ale-py.
    if name == "AtariEnv":
        from tevrin_atari_gym.env import AtariEnv

        return AtariEnv
    raise AttributeError(name)


def register_envs() -> None:
    """Registers ``tevrin/<Game>-v5`` for every ``ALE/<Game>-v5`` of the
    installed ale-py, with the same keywords; nothing when gymnasium or
    ale-py is missing (making an env then says how to get them)."""
    try:
        from ale_py import roms
        from gymnasium.envs.registration import register, registry
    except ImportError:
        return
    for rom in roms.get_all_rom_ids():
        if rom in _MULTIPLAYER_ONLY:
            continue
        env_id = f"tevrin/{rom.title().replace('_', '')}-v5"
        if env_id in registry:
            continue
        register(
            id=env_id,
            entry_point="tevrin_atari_gym.env:AtariEnv",
            vector_entry_point="tevrin_atari_gym.vector:AtariVectorEnv",
            kwargs=dict(
                game=rom,
                repeat_action_probability=0.25,
                full_action_space=False,
                frameskip=4,
                max_num_frames_per_episode=108_000,
            ),
        )

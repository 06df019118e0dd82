"""PPO on Breakout with the standard Atari pipeline (84x84 grayscale, 4 frames
skipped and max-pooled, up to 30 no-ops, a stack of 4), CleanRL's Atari loop
in PyTorch, run twice from the same seeds: on ``tevrin/Breakout-v5``'s vector
env, the pipeline in C++ in the lanes, and on Gymnasium's ``SyncVectorEnv``
of ``FrameStackObservation(AtariPreprocessing(ALE/Breakout-v5))``. Both runs
see the same frames, so on CPU with deterministic kernels and one torch
thread they end with the same parameters, bit for bit; the example prints
steps, seconds and the mean return of finished episodes side by side, and
whether the parameters are identical.

    python atari/examples/train_breakout.py --updates 60

Needs tevrin-atari, ale-py and torch (``pip install torch``).
"""

from __future__ import annotations

import argparse
import time
from dataclasses import dataclass

import ale_py
import gymnasium as gym
import numpy as np
import tevrin_atari  # noqa: F401  (registers tevrin/<Game>-v5)
import torch
from gymnasium.vector import AutoresetMode, SyncVectorEnv
from gymnasium.wrappers import AtariPreprocessing, FrameStackObservation
from torch import nn

gym.register_envs(ale_py)

PREPROCESSING = dict(noop_max=30, frame_skip=4, screen_size=84, grayscale_obs=True)
STACK = 4


@dataclass
class Settings:
    """CleanRL's ppo_atari settings, but for the smaller network and run."""

    num_envs: int = 8
    num_steps: int = 128
    updates: int = 60
    learning_rate: float = 2.5e-4
    gamma: float = 0.99
    gae_lambda: float = 0.95
    num_minibatches: int = 4
    update_epochs: int = 4
    clip_coef: float = 0.1
    ent_coef: float = 0.01
    vf_coef: float = 0.5
    max_grad_norm: float = 0.5
    seed: int = 1
    threads: int = 1


def tevrin_envs(settings: Settings) -> gym.vector.VectorEnv:
    return gym.make_vec(
        "tevrin/Breakout-v5",
        num_envs=settings.num_envs,
        vectorization_mode="vector_entry_point",
        frameskip=1,
        preprocessing=PREPROCESSING,
        stack_size=STACK,
        autoreset_mode=AutoresetMode.SAME_STEP,
        threads=settings.threads,
    )


def gymnasium_envs(settings: Settings) -> gym.vector.VectorEnv:
    def make():
        env = gym.make("ALE/Breakout-v5", frameskip=1)
        return FrameStackObservation(AtariPreprocessing(env, **PREPROCESSING), STACK)

    return SyncVectorEnv([make] * settings.num_envs, autoreset_mode=AutoresetMode.SAME_STEP)


def layer(module: nn.Module, std: float = float(np.sqrt(2))) -> nn.Module:
    nn.init.orthogonal_(module.weight, std)
    nn.init.constant_(module.bias, 0.0)
    return module


class Agent(nn.Module):
    """The 2013 DQN network (two convolutions, 256 units), smaller than the
    Nature one so that a CPU run of one thread learns within minutes."""

    def __init__(self, actions: int):
        super().__init__()
        self.body = nn.Sequential(
            layer(nn.Conv2d(STACK, 16, 8, stride=4)),
            nn.ReLU(),
            layer(nn.Conv2d(16, 32, 4, stride=2)),
            nn.ReLU(),
            nn.Flatten(),
            layer(nn.Linear(32 * 9 * 9, 256)),
            nn.ReLU(),
        )
        self.actor = layer(nn.Linear(256, actions), std=0.01)
        self.critic = layer(nn.Linear(256, 1), std=1.0)

    def value(self, obs: torch.Tensor) -> torch.Tensor:
        return self.critic(self.body(obs / 255.0))

    def act(self, obs: torch.Tensor, action: torch.Tensor | None = None):
        hidden = self.body(obs / 255.0)
        dist = torch.distributions.Categorical(logits=self.actor(hidden))
        if action is None:
            action = dist.sample()
        return action, dist.log_prob(action), dist.entropy(), self.critic(hidden)


@dataclass
class Run:
    steps: int
    seconds: float
    env_seconds: float
    returns: list[float]
    parameters: dict[str, torch.Tensor]


def train(make_envs, settings: Settings) -> Run:
    """One PPO run from ``settings.seed``; the torch generator, the
    minibatches' permutations and the envs' seeds all follow from it."""
    torch.manual_seed(settings.seed)
    rng = np.random.default_rng(settings.seed)
    envs = make_envs(settings)
    agent = Agent(envs.single_action_space.n)
    optimizer = torch.optim.Adam(agent.parameters(), lr=settings.learning_rate, eps=1e-5)
    n, t_max = settings.num_envs, settings.num_steps
    batch = n * t_max
    minibatch = batch // settings.num_minibatches
    obs_buf = torch.zeros((t_max, n, STACK, 84, 84), dtype=torch.uint8)
    actions = torch.zeros((t_max, n), dtype=torch.int64)
    logprobs = torch.zeros((t_max, n))
    rewards = torch.zeros((t_max, n))
    dones = torch.zeros((t_max, n))
    values = torch.zeros((t_max, n))
    episode_return = np.zeros(n)
    returns: list[float] = []
    env_seconds = 0.0
    start = time.perf_counter()
    next_obs, _ = envs.reset(seed=settings.seed)
    next_obs = torch.from_numpy(next_obs)
    next_done = torch.zeros(n)
    for update in range(settings.updates):
        for group in optimizer.param_groups:
            group["lr"] = settings.learning_rate * (1.0 - update / settings.updates)
        for t in range(t_max):
            obs_buf[t] = next_obs
            dones[t] = next_done
            with torch.no_grad():
                action, logprob, _, value = agent.act(next_obs.float())
            actions[t], logprobs[t], values[t] = action, logprob, value.flatten()
            env_start = time.perf_counter()
            obs, reward, terminated, truncated, _ = envs.step(action.numpy())
            env_seconds += time.perf_counter() - env_start
            done = terminated | truncated
            episode_return += reward
            returns.extend(episode_return[done].tolist())
            episode_return[done] = 0.0
            rewards[t] = torch.from_numpy(np.sign(reward)).float()
            next_obs, next_done = torch.from_numpy(obs), torch.from_numpy(done).float()
        with torch.no_grad():
            next_value = agent.value(next_obs.float()).flatten()
            advantages = torch.zeros_like(rewards)
            last = torch.zeros(n)
            for t in reversed(range(t_max)):
                not_done = 1.0 - (next_done if t == t_max - 1 else dones[t + 1])
                following = next_value if t == t_max - 1 else values[t + 1]
                delta = rewards[t] + settings.gamma * following * not_done - values[t]
                last = delta + settings.gamma * settings.gae_lambda * not_done * last
                advantages[t] = last
            targets = advantages + values
        b_obs = obs_buf.reshape((batch, STACK, 84, 84))
        b_actions, b_logprobs = actions.reshape(-1), logprobs.reshape(-1)
        b_advantages, b_targets, b_values = advantages.reshape(-1), targets.reshape(-1), values.reshape(-1)
        for _ in range(settings.update_epochs):
            order = torch.from_numpy(rng.permutation(batch))
            for first in range(0, batch, minibatch):
                idx = order[first : first + minibatch]
                _, logprob, entropy, value = agent.act(b_obs[idx].float(), b_actions[idx])
                ratio = (logprob - b_logprobs[idx]).exp()
                adv = b_advantages[idx]
                adv = (adv - adv.mean()) / (adv.std() + 1e-8)
                policy_loss = torch.max(
                    -adv * ratio, -adv * ratio.clamp(1 - settings.clip_coef, 1 + settings.clip_coef)
                ).mean()
                value = value.flatten()
                clipped = b_values[idx] + (value - b_values[idx]).clamp(-settings.clip_coef, settings.clip_coef)
                value_loss = 0.5 * torch.max((value - b_targets[idx]) ** 2, (clipped - b_targets[idx]) ** 2).mean()
                loss = policy_loss - settings.ent_coef * entropy.mean() + settings.vf_coef * value_loss
                optimizer.zero_grad()
                loss.backward()
                nn.utils.clip_grad_norm_(agent.parameters(), settings.max_grad_norm)
                optimizer.step()
    seconds = time.perf_counter() - start
    envs.close()
    parameters = {name: p.detach().clone() for name, p in agent.state_dict().items()}
    return Run(settings.updates * batch, seconds, env_seconds, returns, parameters)


def deterministic() -> None:
    torch.use_deterministic_algorithms(True)
    torch.set_num_threads(1)


def same_parameters(a: Run, b: Run) -> bool:
    return a.parameters.keys() == b.parameters.keys() and all(
        torch.equal(a.parameters[k], b.parameters[k]) for k in a.parameters
    )


def mean(values: list[float]) -> str:
    return f"{np.mean(values):6.2f}" if values else "   n/a"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--updates", type=int, default=Settings.updates)
    parser.add_argument("--num-envs", type=int, default=Settings.num_envs)
    parser.add_argument("--seed", type=int, default=Settings.seed)
    parser.add_argument("--threads", type=int, default=Settings.threads, help="tevrin's lanes' threads")
    args = parser.parse_args()
    settings = Settings(updates=args.updates, num_envs=args.num_envs, seed=args.seed, threads=args.threads)
    deterministic()
    runs = {
        "tevrin/Breakout-v5": train(tevrin_envs, settings),
        "gymnasium ALE/Breakout-v5": train(gymnasium_envs, settings),
    }
    print(
        f"{'run':28s} {'agent steps':>11s} {'frames':>8s} {'seconds':>8s} {'env s':>7s} "
        f"{'episodes':>8s} {'first 20':>8s} {'last 20':>8s}"
    )
    for name, run in runs.items():
        print(
            f"{name:28s} {run.steps:11d} {run.steps * 4:8d} {run.seconds:8.1f} {run.env_seconds:7.1f} "
            f"{len(run.returns):8d} {mean(run.returns[:20]):>8s} {mean(run.returns[-20:]):>8s}"
        )
    ours, theirs = runs.values()
    print("returns identical:", ours.returns == theirs.returns)
    print("parameters identical, bit for bit:", same_parameters(ours, theirs))


if __name__ == "__main__":
    main()

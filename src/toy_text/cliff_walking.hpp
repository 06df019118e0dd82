// CliffWalking-v1: a 4x12 grid whose bottom row between start and goal is a
// cliff, as Gymnasium's toy_text/cliffwalking.py builds its table.
//
//     deltas = [POSITION_MAPPING[move]] or those of (move - 1) % 4, move, (move + 1) % 4
//     (1 / len(deltas), start_state_index, -100, False) off the cliff, else
//     (1 / len(deltas), new_state, -1, new_position == (3, 11))
#pragma once

#include "envs/environment.hpp"
#include "envs/spaces.hpp"
#include "toy_text/tabular.hpp"

#include <algorithm>
#include <span>
#include <string>

namespace tevrin::toy_text {

struct CliffWalking {
    static constexpr envs::Keyword keywords[] = {{"is_slippery", envs::KeywordKind::flag, 0.0}};

    static constexpr envs::EnvDescription description{
        .name = "CliffWalking",
        .gymnasium_id = "CliffWalking-v1",
        .observation_size = 1,
        .observation_low = {},
        .observation_high = {},
        .discrete = true,
        .action_count = 4,
        .action_size = 0,
        .action_low = 0,
        .action_high = 0,
        .max_episode_steps = 0,
        .has_reward_threshold = false,
        .reward_threshold = 0.0,
        .reward_type = envs::RewardType::python_int,
        .keywords = keywords,
        .reset_options = envs::no_reset_options,
        .reset_options_ordered = false,
    };

    static constexpr std::int64_t rows = 4, cols = 12, start = 3 * cols;
    // UP, RIGHT, DOWN, LEFT
    static constexpr std::int64_t position_mapping[4][2] = {{-1, 0}, {0, 1}, {1, 0}, {0, -1}};

    struct Options {
        Table table;
    };

    static Options options(const double* values, std::span<const std::string> /*texts*/)
    {
        Options made;
        const bool slippery = values[0] != 0.0;
        made.table.make(rows * cols, 4);
        for (std::int64_t s = 0; s < rows * cols; ++s) {
            const std::int64_t row = s / cols;
            const std::int64_t col = s % cols;
            for (std::int64_t move = 0; move < 4; ++move) {
                Cell& cell = made.table.cell(s, move);
                const std::int64_t count = slippery ? 3 : 1;
                const std::int64_t moves[3] = {slippery ? (move + 3) % 4 : move, move, (move + 1) % 4};
                for (std::int64_t k = 0; k < count; ++k) {
                    const std::int64_t* delta = position_mapping[moves[k]];
                    const std::int64_t new_row = std::max<std::int64_t>(std::min(row + delta[0], rows - 1), 0);
                    const std::int64_t new_col = std::max<std::int64_t>(std::min(col + delta[1], cols - 1), 0);
                    const double probability = 1.0 / static_cast<double>(count);
                    if (new_row == 3 && new_col >= 1 && new_col <= cols - 2) {
                        cell.add({probability, start, -100.0, true, false});
                    } else {
                        const bool terminated = new_row == rows - 1 && new_col == cols - 1;
                        cell.add({probability, new_row * cols + new_col, -1.0, true, terminated});
                    }
                }
            }
        }
        made.table.initial[static_cast<std::size_t>(start)] = 1.0;
        made.table.normalise_initial();
        return made;
    }

    static std::string refusal(const Options& /*options*/) { return {}; }

    static envs::Spaces spaces(const Options& /*options*/)
    {
        return {{envs::discrete(rows * cols)}, {envs::discrete(4)}};
    }

    struct State {
        std::int64_t s;
        std::int64_t lastaction;
    };
    using ObservationValue = std::int64_t;

    struct Info {
        double prob;
    };
    static constexpr envs::InfoField step_info[] = {{"prob", envs::InfoKind::python_float}};
    static constexpr envs::InfoField reset_info[] = {{"prob", envs::InfoKind::python_int}};

    static void reset(State& state, engine::Draws& draws, const Options& options, Info& info) noexcept
    {
        state.s = options.table.initial_state(draws);
        state.lastaction = -1;
        info.prob = 1.0;
    }

    static envs::Outcome step(State& state, std::int32_t action, const Options& options, engine::Draws& draws,
                              Info& info) noexcept
    {
        const Transition& taken = options.table.cell(state.s, action).sample(draws);
        state.s = taken.next;
        state.lastaction = action;
        info.prob = taken.probability;
        return {taken.reward, taken.terminated};
    }

    static void observe(const State& state, std::int64_t* observation) noexcept { observation[0] = state.s; }
};

} // namespace tevrin::toy_text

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

// Serves the cliff grid to the engine as static functions over plain data. The dynamics are worked
// out once: options() fills the transition table and the start distribution, then reset() and
// step() draw from them and observe() copies the state number out. Options is not changed after
// that; what varies is the State, the draws and the Info. A State has to come from reset() or pass
// refused_state() before step(), which uses s as a table index.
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

    // States are numbered row * cols + col, so the start at (3, 0) is 36 and the goal at (3, 11)
    // is 47.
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
        const GridWalk walk{rows, cols, position_mapping, slippery, 1.0 / 3.0, 1.0 / 3.0};
        // No cell absorbs, so even the goal keeps ordinary moves; the end is carried by the
        // transition that lands there.
        walk_grid(
            made.table, walk, [](std::int64_t, std::int64_t) { return false; },
            [](std::int64_t new_row, std::int64_t new_col, double probability) {
                // Columns 1 to 10 of the bottom row. RIGHT from 36 reaches (3, 1), so it leads
                // back to 36 for -100 and the episode goes on; UP reaches (2, 0), state 24, for
                // -1.
                if (new_row == 3 && new_col >= 1 && new_col <= cols - 2) {
                    return Transition{probability, start, -100.0, true, false};
                }
                const bool terminated = new_row == rows - 1 && new_col == cols - 1;
                return Transition{probability, new_row * cols + new_col, -1.0, true, terminated};
            });
        // The running sums become 0 below index 36 and 1 from there on.
        made.table.initial[static_cast<std::size_t>(start)] = 1.0;
        made.table.normalise_initial();
        return made;
    }

    static std::string refusal(const Options& /*options*/) { return {}; }

    static envs::Spaces spaces(const Options& /*options*/)
    {
        return {{envs::discrete(rows * cols)}, {envs::discrete(4)}};
    }

    using State = TableState;
    using ObservationValue = std::int64_t;

    struct Info {
        double prob;
    };
    static constexpr envs::InfoField step_info[] = {{"prob", envs::InfoKind::python_float}};
    static constexpr envs::InfoField reset_info[] = {{"prob", envs::InfoKind::python_int}};

    static envs::StateRefusal refused_state(const unsigned char* state, const Options& options) noexcept
    {
        return table_state_refusal(state, options.table);
    }

    static void reset(State& state, engine::Draws& draws, const Options& options, Info& info) noexcept
    {
        reset_table_state(state, options.table, draws);
        info.prob = 1.0;
    }

    static envs::Outcome step(State& state, std::int32_t action, const Options& options, engine::Draws& draws,
                              Info& info) noexcept
    {
        // The reference points into options.table, not into state, so it still holds after the
        // state has moved on.
        const Transition& taken = step_table_state(state, action, options.table, draws);
        info.prob = taken.probability;
        return {taken.reward, taken.terminated};
    }

    static void observe(const State& state, std::int64_t* observation) noexcept { observation[0] = state.s; }
};

} // namespace tevrin::toy_text

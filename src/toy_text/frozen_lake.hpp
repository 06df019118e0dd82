// FrozenLake-v1: walking a frozen lake from S to G past the holes, as
// Gymnasium's toy_text/frozen_lake.py builds its table and steps it.
//
//     desc = MAPS[map_name] if desc is None else desc      # keywords
//     li.append((1.0, s, 0, True)) if letter in b"GH" else
//         for b in [(a - 1) % 4, a, (a + 1) % 4]: li.append((success_rate if b == a else fail_rate, ...))
//     self.s = categorical_sample(self.initial_state_distrib, self.np_random)     # reset
//     return int(s), r, t, False, {"prob": p}                                     # step
#pragma once

#include "envs/environment.hpp"
#include "envs/spaces.hpp"
#include "toy_text/tabular.hpp"

#include <algorithm>
#include <span>
#include <string>

namespace tevrin::toy_text {

// Turns a text map into a transition table and then plays it by lookup. options() picks the map,
// splits and checks its rows, and has walk_grid fill the table from the letters; reset() and
// step() work from the table alone. When the keywords cannot be used, options() returns early with
// a message in Options::refusal and a table without states, so refusal() has to be asked before
// the others are used.
struct FrozenLake {
    // Rewards for landing on the goal, on a hole and elsewhere, then three flags telling whether
    // the matching reward is a Python int.
    static constexpr double reward_defaults[] = {1.0, 0.0, 0.0, 1.0, 1.0, 1.0};
    // The order is a contract with options(), which reads values and texts by a keyword's place.
    // reward_schedule fills six slots, values[4] to values[9], so a keyword inserted before it
    // would shift those reads.
    static constexpr envs::Keyword keywords[] = {
        {"desc", envs::KeywordKind::text, 0.0},
        {"map_name", envs::KeywordKind::text, 1.0, 0.0, "4x4"},
        {"is_slippery", envs::KeywordKind::flag, 1.0},
        {"success_rate", envs::KeywordKind::number, 1.0 / 3.0},
        {"reward_schedule", envs::KeywordKind::numbers, 0.0, 0.0, {}, 3, reward_defaults},
    };

    static constexpr envs::EnvDescription description{
        .name = "FrozenLake",
        .gymnasium_id = "FrozenLake-v1",
        .observation_size = 1,
        .observation_low = {},
        .observation_high = {},
        .discrete = true,
        .action_count = 4,
        .action_size = 0,
        .action_low = 0,
        .action_high = 0,
        .max_episode_steps = 100,
        .has_reward_threshold = true,
        .reward_threshold = 0.70,
        .reward_type = envs::RewardType::python_int,
        .keywords = keywords,
        .reset_options = envs::no_reset_options,
        .reset_options_ordered = false,
    };

    static constexpr std::string_view map_4x4 = "SFFF\nFHFH\nFFFH\nHFFG";
    static constexpr std::string_view map_8x8 =
        "SFFFFFFF\nFFFFFFFF\nFFFHFFFF\nFFFFFHFF\nFFFHFFFF\nFHHFFFHF\nFHFFHFHF\nFFFHFFFG";

    struct Options {
        std::string desc;
        std::int64_t nrow = 0;
        std::int64_t ncol = 0;
        std::string refusal;
        Table table;
    };

    // LEFT, DOWN, RIGHT, UP: inc()'s moves.
    static constexpr std::int64_t deltas[4][2] = {{0, -1}, {1, 0}, {0, 1}, {-1, 0}};

    static Options options(const double* values, std::span<const std::string> texts)
    {
        Options made;
        // For a text keyword, values tells whether one was given and texts holds it. A given desc
        // wins over map_name, whose default would otherwise pick the 4x4 map.
        if (values[0] != 0.0) {
            made.desc = texts[0];
        } else if (values[1] != 0.0 && texts[1] == "4x4") {
            made.desc = map_4x4;
        } else if (values[1] != 0.0 && texts[1] == "8x8") {
            made.desc = map_8x8;
        } else if (values[1] != 0.0) {
            made.refusal = "map_name must be '4x4' or '8x8' (or desc a map), got '" + texts[1] + "'";
            return made;
        } else {
            // Gymnasium draws a random map here; the front ends draw it with
            // Gymnasium's own generate_random_map and hand it over as desc.
            made.refusal = "desc and map_name are both None: the front ends draw the random map";
            return made;
        }
        // The map's rows, all of one length (np.asarray(desc, dtype="c")).
        std::vector<std::string_view> rows;
        // The views in rows point into made.desc, so desc must not change while they are in use.
        std::string_view rest = made.desc;
        while (true) {
            const std::size_t end = rest.find('\n');
            rows.push_back(rest.substr(0, end));
            // The row is pushed before this test, so rows[0] exists even for an empty desc. A map
            // ending in a newline yields a last empty row, which the check below refuses.
            if (end == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(end + 1);
        }
        made.nrow = static_cast<std::int64_t>(rows.size());
        made.ncol = static_cast<std::int64_t>(rows[0].size());
        for (const std::string_view row : rows) {
            if (static_cast<std::int64_t>(row.size()) != made.ncol || row.empty()) {
                made.refusal = "desc's rows must be non-empty and of one length";
                return made;
            }
        }
        if (std::count(made.desc.begin(), made.desc.end(), 'S') == 0) {
            // initial_state_distrib would divide by zero.
            made.refusal = "desc must hold a start tile 'S'";
            return made;
        }
        const double success_rate = values[3];
        const std::int64_t ncol = made.ncol;
        auto letter = [&](std::int64_t row, std::int64_t col) { return rows[row][col]; };
        // What the intended direction leaves is split over the two sides: a success_rate of 0.8
        // gives about 0.1 each, the default 1/3 gives 1/3 each. A walk that is not slippery
        // ignores both numbers.
        const GridWalk walk{made.nrow, ncol, deltas, values[2] != 0.0, success_rate, (1.0 - success_rate) / 2.0};
        walk_grid(
            made.table, walk,
            [&](std::int64_t row, std::int64_t col) { return letter(row, col) == 'G' || letter(row, col) == 'H'; },
            [&](std::int64_t row, std::int64_t col, double probability) {
                const char new_letter = letter(row, col);
                const bool terminated = new_letter == 'G' || new_letter == 'H';
                // Letters other than G and H, S included, get index 2. Landing on G takes its
                // reward from values[4] and its int flag from values[7]; index 2 uses values[6]
                // and values[9].
                const int index = new_letter == 'G' ? 0 : new_letter == 'H' ? 1 : 2;
                return Transition{probability, row * ncol + col, values[4 + index], values[7 + index] != 0.0,
                                  terminated};
            });
        // Start tiles share the weight evenly: with two of them the sums rise to 0.5, then to 1.
        // walk_grid has to run first, since its Table::make sizes initial and zeroes it.
        for (std::int64_t s = 0; s < made.nrow * ncol; ++s) {
            made.table.initial[static_cast<std::size_t>(s)] = letter(s / ncol, s % ncol) == 'S' ? 1.0 : 0.0;
        }
        made.table.normalise_initial();
        return made;
    }

    static std::string refusal(const Options& options) { return options.refusal; }

    static envs::Spaces spaces(const Options& options)
    {
        return {{envs::discrete(options.nrow * options.ncol)}, {envs::discrete(4)}};
    }

    using State = TableState;
    using ObservationValue = std::int64_t;

    struct Info {
        double prob;
        double reward_is_int;
    };
    static constexpr envs::InfoField step_info[] = {
        {"prob", envs::InfoKind::python_float},
        {"reward", envs::InfoKind::reward_type},
    };
    static constexpr envs::InfoField reset_info[] = {
        {"prob", envs::InfoKind::python_int},
        {"reward", envs::InfoKind::reward_type},
    };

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
        // prob is that of the drawn entry alone. On a slippery walk, LEFT at (0, 0) has two
        // entries that stay there, and their probabilities are not added up.
        const Transition& taken = step_table_state(state, action, options.table, draws);
        info.prob = taken.probability;
        info.reward_is_int = taken.reward_is_int ? 1.0 : 0.0;
        return {taken.reward, taken.terminated};
    }

    static void observe(const State& state, std::int64_t* observation) noexcept { observation[0] = state.s; }
};

} // namespace tevrin::toy_text

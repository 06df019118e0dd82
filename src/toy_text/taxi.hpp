// Taxi-v3 and Taxi-v4: pick a passenger up at one of four stands and drop
// them at another, as Gymnasium's toy_text/taxi.py builds its table and
// steps it (v4, Gymnasium 1.3 on, fixed the rainy and fickle modes and made
// their probabilities keywords).
//
//     self.s = categorical_sample(self.initial_state_distrib, self.np_random)      # reset
//     self.fickle_step = self.fickle_passenger and self.np_random.random() < 0.3
//     ... if fickle and moved with the passenger aboard:                            # step
//         dest_idx = self.np_random.choice([i for i in range(4) if i != shadow_dest_idx])
//     return int(s), r, t, False, {"prob": p, "action_mask": self.action_mask(s)}
#pragma once

#include "envs/environment.hpp"
#include "envs/spaces.hpp"
#include "toy_text/tabular.hpp"

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace tevrin::toy_text {

namespace taxi_detail {

// Plays a taxi on a 5 by 5 walled grid from a table of 500 states and six actions. options()
// visits each combination of taxi cell, passenger and destination and has dry() or rainy() write
// the outcomes of each action, with pickup() and dropoff() settling the two service actions.
// reset() and step() then draw from that table, and the walls are looked at again just for the
// action mask. A change of destination is not in the table: step() applies it on top of the drawn
// transition, steered by the fickle_step flag that reset() draws.
inline constexpr std::string_view map[] = {
    "+---------+", "|R: | : :G|", "| : | : : |", "| : : : : |", "| | : | : |", "|Y| : |B: |", "+---------+",
};
// Passenger indices 0 to 3 and destinations both name a stand by its place here; passenger index 4
// means aboard the taxi.
inline constexpr std::int64_t locs[4][2] = {{0, 0}, {0, 4}, {4, 0}, {4, 3}};
inline constexpr std::int64_t max_row = 4, max_col = 4;

// Takes places in the drawing, not grid cells. Cell (r, c) is drawn at map[1 + r][2c + 1], with
// its left border at 2c and its right at 2c + 2. A colon lets the taxi through: right of (0, 0) is
// character 2, a colon, while right of (0, 1) is character 4, a bar.
[[nodiscard]] constexpr bool open(std::int64_t row, std::int64_t column) noexcept { return map[row][column] == ':'; }

// The strides are 100, 20, 4 and 1, so each combination has its own number: (3, 1, 2, 0) gives ((3
// * 5 + 1) * 5 + 2) * 4 = 328, and (4, 4, 4, 3) gives 499, the largest.
[[nodiscard]] constexpr std::int64_t encode(std::int64_t row, std::int64_t col, std::int64_t pass,
                                            std::int64_t dest) noexcept
{
    return ((row * 5 + col) * 5 + pass) * 4 + dest;
}

struct Decoded {
    std::int64_t row, col, pass, dest;
};
// Undoes encode for 0 to 499: 328 gives row 3, column 16 % 5 = 1, passenger 82 % 5 = 2 and
// destination 0.
[[nodiscard]] constexpr Decoded decode(std::int64_t s) noexcept { return {s / 100, (s / 20) % 5, (s / 4) % 5, s % 4}; }

[[nodiscard]] constexpr int location_index(std::int64_t row, std::int64_t col) noexcept
{
    for (int k = 0; k < 4; ++k) {
        if (locs[k][0] == row && locs[k][1] == col) {
            return k;
        }
    }
    return -1;
}

} // namespace taxi_detail

template <int version>
struct TaxiEnvironment {
    static constexpr envs::Keyword keywords_v3[] = {
        {"is_rainy", envs::KeywordKind::flag, 0.0},
        {"fickle_passenger", envs::KeywordKind::flag, 0.0},
    };
    // The first two places match keywords_v3, which lets options() read values[0] and values[1]
    // the same way for both versions.
    static constexpr envs::Keyword keywords_v4[] = {
        {"is_rainy", envs::KeywordKind::flag, 0.0},
        {"fickle_passenger", envs::KeywordKind::flag, 0.0},
        {"rainy_probability", envs::KeywordKind::number, 0.8},
        {"fickle_probability", envs::KeywordKind::number, 0.3},
    };

    static constexpr envs::EnvDescription description{
        .name = version == 3 ? "TaxiV3" : "TaxiV4",
        .gymnasium_id = version == 3 ? "Taxi-v3" : "Taxi-v4",
        .observation_size = 1,
        .observation_low = {},
        .observation_high = {},
        .discrete = true,
        .action_count = 6,
        .action_size = 0,
        .action_low = 0,
        .action_high = 0,
        .max_episode_steps = 200,
        .has_reward_threshold = true,
        .reward_threshold = 8.0,
        .reward_type = envs::RewardType::python_int,
        .keywords =
            version == 3 ? std::span<const envs::Keyword>(keywords_v3) : std::span<const envs::Keyword>(keywords_v4),
        .reset_options = envs::no_reset_options,
        .reset_options_ordered = false,
    };

    struct Options {
        Table table;
        bool fickle_passenger = false;
        double fickle_probability = 0.3;
    };

    // _pickup and _dropoff: the passenger's new index, the reward and
    // whether the episode ends.
    struct Service {
        std::int64_t pass;
        double reward;
        bool terminated;
    };
    // The index is tested before use, since 4, already aboard, would read past locs. A misplaced
    // pickup changes nothing and costs 10 instead of 1.
    static Service pickup(std::int64_t row, std::int64_t col, std::int64_t pass, double reward) noexcept
    {
        using namespace taxi_detail;
        if (pass < 4 && row == locs[pass][0] && col == locs[pass][1]) {
            return {4, reward, false};
        }
        return {pass, -10.0, false};
    }
    // The destination is tested first, because it is a stand as well and would otherwise match the
    // second case. Setting down at another stand costs the normal 1, and the passenger then waits
    // there. Elsewhere, or with nobody aboard, the price is 10.
    static Service dropoff(std::int64_t row, std::int64_t col, std::int64_t pass, std::int64_t dest,
                           double reward) noexcept
    {
        using namespace taxi_detail;
        if (row == locs[dest][0] && col == locs[dest][1] && pass == 4) {
            return {dest, 20.0, true};
        }
        if (location_index(row, col) >= 0 && pass == 4) {
            return {location_index(row, col), reward, false};
        }
        return {pass, -10.0, false};
    }

    static void dry(Cell& cell, std::int64_t row, std::int64_t col, std::int64_t pass, std::int64_t dest,
                    std::int64_t action) noexcept
    {
        using namespace taxi_detail;
        std::int64_t new_row = row, new_col = col, new_pass = pass;
        double reward = -1.0;
        bool terminated = false;
        if (action == 0) {
            new_row = std::min(row + 1, max_row);
        } else if (action == 1) {
            new_row = std::max<std::int64_t>(row - 1, 0);
        }
        // The outer borders are bars, so the edge columns are stopped by the same test as inner
        // walls: at column 4, moving right looks at character 10.
        if (action == 2 && open(1 + row, 2 * col + 2)) {
            new_col = std::min(col + 1, max_col);
        } else if (action == 3 && open(1 + row, 2 * col)) {
            new_col = std::max<std::int64_t>(col - 1, 0);
        } else if (action == 4) {
            const Service done = pickup(row, col, new_pass, reward);
            new_pass = done.pass;
            reward = done.reward;
        } else if (action == 5) {
            const Service done = dropoff(row, col, new_pass, dest, reward);
            new_pass = done.pass;
            reward = done.reward;
            terminated = done.terminated;
        }
        cell.add({1.0, encode(new_row, new_col, new_pass, dest), reward, true, terminated});
    }

    struct Position {
        std::int64_t row, col;
    };

    // Gives the cell a slip ends in, or the old cell if it is blocked. Version 3 looks at one
    // character beside the landing cell, picked by offset, whatever the direction. Version 4
    // ignores offset and looks at the border crossed: going right from column 1 lands on 2, whose
    // left border is character 4. It does not test vertical slips, as the map has no walls between
    // rows.
    static Position new_position(std::int64_t row, std::int64_t col, const std::int64_t (&movement)[2],
                                 int offset) noexcept
    {
        using namespace taxi_detail;
        const std::int64_t dr = movement[0], dc = movement[1];
        const std::int64_t new_row = std::max<std::int64_t>(0, std::min(row + dr, max_row));
        const std::int64_t new_col = std::max<std::int64_t>(0, std::min(col + dc, max_col));
        if constexpr (version == 3) {
            return open(1 + new_row, 2 * new_col + offset) ? Position{new_row, new_col} : Position{row, col};
        } else {
            (void)offset;
            if (dc == 1 && !open(1 + new_row, 2 * new_col)) {
                return {row, col};
            }
            if (dc == -1 && !open(1 + new_row, 2 * new_col + 2)) {
                return {row, col};
            }
            return {new_row, new_col};
        }
    }

    // Adds three outcomes for a move, the intended one and two slips, and one for a service
    // action. A blocked move may give entries with the same state; they stay separate, and step()
    // reports the probability of the one drawn.
    static void rainy(Cell& cell, std::int64_t row, std::int64_t col, std::int64_t pass, std::int64_t dest,
                      std::int64_t action, double intended, double lateral) noexcept
    {
        using namespace taxi_detail;
        // The intended step, then the two slips, as (row, column). The versions list the slips in
        // a different order for actions 0 and 2, and that order decides which random number leads
        // to which cell.
        static constexpr std::int64_t moves_v3[4][3][2] = {{{1, 0}, {0, -1}, {0, 1}},
                                                           {{-1, 0}, {0, -1}, {0, 1}},
                                                           {{0, 1}, {1, 0}, {-1, 0}},
                                                           {{0, -1}, {1, 0}, {-1, 0}}};
        static constexpr std::int64_t moves_v4[4][3][2] = {{{1, 0}, {0, 1}, {0, -1}},
                                                           {{-1, 0}, {0, -1}, {0, 1}},
                                                           {{0, 1}, {-1, 0}, {1, 0}},
                                                           {{0, -1}, {1, 0}, {-1, 0}}};
        const auto& moves = version == 3 ? moves_v3 : moves_v4;
        // Both slips start as the current cell, so a move that fails the test below does not slip
        // either.
        Position left{row, col}, right{row, col};
        std::int64_t new_row = row, new_col = col, new_pass = pass;
        double reward = -1.0;
        bool terminated = false;
        // In version 3 a move against the top or bottom edge can still slip sideways; in version 4
        // it is blocked and the taxi stays put.
        const bool vertical =
            version == 3 ? (action == 0 || action == 1) : ((action == 0 && row < max_row) || (action == 1 && row > 0));
        if (vertical || (action == 2 && open(1 + row, 2 * col + 2)) || (action == 3 && open(1 + row, 2 * col))) {
            const std::int64_t dr = moves[action][0][0], dc = moves[action][0][1];
            new_row = std::max<std::int64_t>(0, std::min(row + dr, max_row));
            new_col = std::max<std::int64_t>(0, std::min(col + dc, max_col));
            left = new_position(row, col, moves[action][1], 2);
            right = new_position(row, col, moves[action][2], 0);
        } else if (action == 4) {
            const Service done = pickup(row, col, new_pass, reward);
            new_pass = done.pass;
            reward = done.reward;
        } else if (action == 5) {
            const Service done = dropoff(row, col, new_pass, dest, reward);
            new_pass = done.pass;
            reward = done.reward;
            terminated = done.terminated;
        }
        const std::int64_t intended_state = encode(new_row, new_col, new_pass, dest);
        if (action <= 3) {
            cell.add({intended, intended_state, -1.0, true, terminated});
            cell.add({lateral, encode(left.row, left.col, new_pass, dest), -1.0, true, terminated});
            cell.add({lateral, encode(right.row, right.col, new_pass, dest), -1.0, true, terminated});
        } else {
            cell.add({1.0, intended_state, reward, true, terminated});
        }
    }

    static Options options(const double* values, std::span<const std::string> /*texts*/)
    {
        using namespace taxi_detail;
        Options made;
        const bool is_rainy = values[0] != 0.0;
        made.fickle_passenger = values[1] != 0.0;
        double intended = 0.8;
        double lateral = 0.1;
        // Version 3 declares just two keywords, so values[2] and values[3] must not be read there.
        // For the default 0.8, (1 - 0.8) / 2 falls just short of version 3's literal 0.1 in
        // doubles.
        if constexpr (version == 4) {
            intended = values[2];
            lateral = (1.0 - values[2]) / 2.0;
            made.fickle_probability = values[3];
        }
        made.table.make(500, 6);
        for (std::int64_t row = 0; row < 5; ++row) {
            for (std::int64_t col = 0; col < 5; ++col) {
                for (std::int64_t pass = 0; pass < 5; ++pass) {
                    for (std::int64_t dest = 0; dest < 4; ++dest) {
                        const std::int64_t state = encode(row, col, pass, dest);
                        // The passenger starts at a stand other than the destination: 25 * 4 * 3 =
                        // 300 states, each at 1/300 once normalised.
                        if (pass < 4 && pass != dest) {
                            made.table.initial[static_cast<std::size_t>(state)] += 1.0;
                        }
                        for (std::int64_t action = 0; action < 6; ++action) {
                            Cell& cell = made.table.cell(state, action);
                            if (is_rainy) {
                                rainy(cell, row, col, pass, dest, action, intended, lateral);
                            } else {
                                dry(cell, row, col, pass, dest, action);
                            }
                        }
                    }
                }
            }
        }
        made.table.normalise_initial();
        return made;
    }

    static std::string refusal(const Options& /*options*/) { return {}; }

    static envs::Spaces spaces(const Options& /*options*/) { return {{envs::discrete(500)}, {envs::discrete(6)}}; }

    // The first two fields must stay laid out as in TableState, because refused_state() hands the
    // raw bytes to table_state_refusal, which reads them at TableState's offsets.
    struct State {
        std::int64_t s;
        std::int64_t lastaction;
        std::int64_t fickle_step;
    };
    using ObservationValue = std::int64_t;
    static_assert(offsetof(State, s) == offsetof(TableState, s) &&
                  offsetof(State, lastaction) == offsetof(TableState, lastaction));

    // s is encode(taxi_row, taxi_col, pass_loc, dest_idx), so within the
    // table it decodes to a passenger index of 0..4 and a destination of 0..3.
    static envs::StateRefusal refused_state(const unsigned char* state, const Options& options) noexcept
    {
        const auto s = envs::state_field<std::int64_t>(state, offsetof(State, s));
        // Tested ahead of table_state_refusal, which checks s too, so that the message gives the
        // taxi's own ranges.
        if (s < 0 || s >= options.table.states) {
            return {"s", "encode(taxi_row, taxi_col, pass_loc, dest_idx): a row and column of 0..4, a passenger "
                         "location of 0..4 and a destination of 0..3, from 0 to 499"};
        }
        if (const envs::StateRefusal walk = table_state_refusal(state, options.table); !walk.field.empty()) {
            return walk;
        }
        const auto fickle_step = envs::state_field<std::int64_t>(state, offsetof(State, fickle_step));
        if (fickle_step != 0 && fickle_step != 1) {
            return {"fickle_step", "0 or 1 (False or True)"};
        }
        return {};
    }

    struct Info {
        double prob;
        double action_mask[6];
    };
    static constexpr envs::InfoField step_info[] = {
        {"prob", envs::InfoKind::python_float},
        {"action_mask", envs::InfoKind::array, 6, envs::Dtype::int8},
    };
    static constexpr envs::InfoField reset_info[] = {
        {"prob", envs::InfoKind::python_float},
        {"action_mask", envs::InfoKind::array, 6, envs::Dtype::int8},
    };

    // The mask informs and does not gate: step() also takes a masked action, whose outcome is in
    // the table. The destination plays no part, so dropoff is marked at each of the four stands
    // while the passenger is aboard.
    static void action_mask(std::int64_t s, double (&mask)[6]) noexcept
    {
        using namespace taxi_detail;
        const Decoded at = decode(s);
        mask[0] = at.row < 4 ? 1.0 : 0.0;
        mask[1] = at.row > 0 ? 1.0 : 0.0;
        mask[2] = at.col < 4 && open(at.row + 1, 2 * at.col + 2) ? 1.0 : 0.0;
        mask[3] = at.col > 0 && open(at.row + 1, 2 * at.col) ? 1.0 : 0.0;
        mask[4] = at.pass < 4 && at.row == locs[at.pass][0] && at.col == locs[at.pass][1] ? 1.0 : 0.0;
        mask[5] = at.pass == 4 && location_index(at.row, at.col) >= 0 ? 1.0 : 0.0;
    }

    static void reset(State& state, engine::Draws& draws, const Options& options, Info& info) noexcept
    {
        state.s = options.table.initial_state(draws);
        state.lastaction = -1;
        // The start state is drawn first, then this number. When the passenger is not fickle the
        // short circuit skips the draw, so the random stream does not advance for it.
        state.fickle_step = options.fickle_passenger && random(draws) < options.fickle_probability ? 1 : 0;
        info.prob = 1.0;
        action_mask(state.s, info.action_mask);
    }

    static envs::Outcome step(State& state, std::int32_t action, const Options& options, engine::Draws& draws,
                              Info& info) noexcept
    {
        using namespace taxi_detail;
        const Transition& taken = options.table.cell(state.s, action).sample(draws);
        std::int64_t s = taken.next;
        state.lastaction = action;
        // The state before the move; it has to be decoded before state.s is overwritten below.
        const Decoded shadow = decode(state.s);
        const Decoded now = decode(s);
        // The passenger must have been aboard before the action and the cell must change, so a
        // pickup, a dropoff or a blocked move does not use up the flag. Clearing it allows one
        // change until the next reset().
        if (options.fickle_passenger && state.fickle_step != 0 && shadow.pass == 4 &&
            (now.row != shadow.row || now.col != shadow.col)) {
            state.fickle_step = 0;
            std::int64_t possible[3];
            std::int64_t count = 0;
            // Leaves three candidates: with destination 2 they are 0, 1 and 3, and a drawn index
            // of 2 selects 3.
            for (std::int64_t i = 0; i < 4; ++i) {
                if (i != shadow.dest) {
                    possible[count++] = i;
                }
            }
            s = encode(now.row, now.col, now.pass, possible[integers(draws, count)]);
        }
        state.s = s;
        info.prob = taken.probability;
        action_mask(s, info.action_mask);
        return {taken.reward, taken.terminated};
    }

    static void observe(const State& state, std::int64_t* observation) noexcept { observation[0] = state.s; }
};

using TaxiV3 = TaxiEnvironment<3>;
using TaxiV4 = TaxiEnvironment<4>;

} // namespace tevrin::toy_text

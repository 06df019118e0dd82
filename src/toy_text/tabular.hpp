// What FrozenLake, CliffWalking and Taxi share: Gymnasium's transition table
// P[s][a], a list of (prob, next_state, reward, terminated) made once from
// the make keywords, and the categorical draw over it and over the initial
// state distribution, as DiscreteEnv's successors step:
//
//     transitions = self.P[self.s][a]
//     i = categorical_sample([t[0] for t in transitions], self.np_random)
//     p, s, r, t = transitions[i]
//
// FrozenLake and CliffWalking also share the shape of their tables (a grid
// walked in four directions, slipping to the two beside the intended one),
// and all three keep the same state, Gymnasium's s and lastaction.
#pragma once

#include "envs/environment.hpp"
#include "toy_text/toy_draws.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tevrin::toy_text {

struct Transition {
    double probability;
    std::int64_t next;
    double reward;
    // The reward is a Python int (Gymnasium's tables hold ints or floats).
    bool reward_is_int;
    bool terminated;
};

// The transitions of one (state, action), at most three, with np.cumsum of
// their probabilities.
struct Cell {
    Transition outcomes[3];
    double cumulative[3];
    std::int64_t count;

    void add(const Transition& transition) noexcept
    {
        outcomes[count] = transition;
        cumulative[count] = count == 0 ? transition.probability : cumulative[count - 1] + transition.probability;
        ++count;
    }

    [[nodiscard]] const Transition& sample(engine::Draws& draws) const noexcept
    {
        return outcomes[categorical(cumulative, count, draws)];
    }
};

struct Table {
    std::int64_t states = 0;
    std::int64_t actions = 0;
    std::vector<Cell> cells;
    // np.cumsum(initial_state_distrib).
    std::vector<double> initial;

    void make(std::int64_t state_count, std::int64_t action_count)
    {
        states = state_count;
        actions = action_count;
        cells.assign(static_cast<std::size_t>(states * actions), Cell{});
        initial.assign(static_cast<std::size_t>(states), 0.0);
    }

    [[nodiscard]] Cell& cell(std::int64_t state, std::int64_t action) noexcept
    {
        return cells[static_cast<std::size_t>(state * actions + action)];
    }
    [[nodiscard]] const Cell& cell(std::int64_t state, std::int64_t action) const noexcept
    {
        return cells[static_cast<std::size_t>(state * actions + action)];
    }

    // initial_state_distrib / initial_state_distrib.sum(), then its cumsum,
    // from the weights held in `initial`.
    void normalise_initial() noexcept
    {
        double total = 0.0;
        // np.sum's pairwise order agrees with the plain one for these
        // weights (counts, exact in doubles).
        for (const double weight : initial) {
            total += weight;
        }
        double running = 0.0;
        for (double& weight : initial) {
            running += weight / total;
            weight = running;
        }
    }

    [[nodiscard]] std::int64_t initial_state(engine::Draws& draws) const noexcept
    {
        return categorical(initial.data(), states, draws);
    }
};

// What a lane of a tabular environment holds, and what its renderer is
// handed: the state and the last action (-1: None).
struct TableState {
    std::int64_t s;
    std::int64_t lastaction;
};

// The state indexes the table's rows and the action its columns, so a loaded
// state outside them would be read past the table.
[[nodiscard]] inline envs::StateRefusal table_state_refusal(const unsigned char* state, const Table& table) noexcept
{
    const auto s = envs::state_field<std::int64_t>(state, offsetof(TableState, s));
    if (s < 0 || s >= table.states) {
        return {"s", "one of the table's states, from 0 to its number of states - 1"};
    }
    const auto lastaction = envs::state_field<std::int64_t>(state, offsetof(TableState, lastaction));
    if (lastaction < -1 || lastaction >= table.actions) {
        return {"lastaction", "-1 (None) before the first step, else one of the actions, from 0 up"};
    }
    return {};
}

// self.s = categorical_sample(self.initial_state_distrib, self.np_random);
// self.lastaction = None
inline void reset_table_state(TableState& state, const Table& table, engine::Draws& draws) noexcept
{
    state.s = table.initial_state(draws);
    state.lastaction = -1;
}

// transitions = self.P[self.s][a]; i = categorical_sample(...); self.s = s;
// self.lastaction = a
[[nodiscard]] inline const Transition& step_table_state(TableState& state, std::int32_t action, const Table& table,
                                                        engine::Draws& draws) noexcept
{
    const Transition& taken = table.cell(state.s, action).sample(draws);
    state.s = taken.next;
    state.lastaction = action;
    return taken;
}

// A grid of rows x cols cells, state row * cols + col, walked by four moves:
// move m goes by deltas[m] (row, column), kept within the grid; a slippery
// walk goes by (m - 1) % 4, m and (m + 1) % 4 instead, with the intended and
// lateral probabilities, in that order.
struct GridWalk {
    std::int64_t rows;
    std::int64_t cols;
    const std::int64_t (*deltas)[2];
    bool slippery;
    double intended;
    double lateral;
};

// Fills a table of rows * cols states and four actions, as both references
// loop: row, column, move, then each direction the move may take. Where
// `absorbs(row, col)`, every move stays put (1.0, s, 0, True); elsewhere
// `lands(row, col, probability)` makes the transition to the cell reached.
template <class Absorbs, class Lands>
void walk_grid(Table& table, const GridWalk& walk, Absorbs absorbs, Lands lands)
{
    table.make(walk.rows * walk.cols, 4);
    for (std::int64_t row = 0; row < walk.rows; ++row) {
        for (std::int64_t col = 0; col < walk.cols; ++col) {
            const std::int64_t s = row * walk.cols + col;
            for (std::int64_t move = 0; move < 4; ++move) {
                Cell& cell = table.cell(s, move);
                if (absorbs(row, col)) {
                    cell.add({1.0, s, 0.0, true, true});
                    continue;
                }
                const std::int64_t count = walk.slippery ? 3 : 1;
                const std::int64_t ways[3] = {walk.slippery ? (move + 3) % 4 : move, move, (move + 1) % 4};
                for (std::int64_t k = 0; k < count; ++k) {
                    const std::int64_t* delta = walk.deltas[ways[k]];
                    const std::int64_t new_row = std::max<std::int64_t>(std::min(row + delta[0], walk.rows - 1), 0);
                    const std::int64_t new_col = std::max<std::int64_t>(std::min(col + delta[1], walk.cols - 1), 0);
                    const double probability = !walk.slippery ? 1.0 : ways[k] == move ? walk.intended : walk.lateral;
                    cell.add(lands(new_row, new_col, probability));
                }
            }
        }
    }
}

} // namespace tevrin::toy_text

// What FrozenLake, CliffWalking and Taxi share: Gymnasium's transition table
// P[s][a], a list of (prob, next_state, reward, terminated) made once from
// the make keywords, and the categorical draw over it and over the initial
// state distribution, as DiscreteEnv's successors step:
//
//     transitions = self.P[self.s][a]
//     i = categorical_sample([t[0] for t in transitions], self.np_random)
//     p, s, r, t = transitions[i]
#pragma once

#include "toy_text/toy_draws.hpp"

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

} // namespace tevrin::toy_text

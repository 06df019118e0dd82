// Blackjack-v1: one hand against the dealer, drawn from an infinite deck, as
// Gymnasium's toy_text/blackjack.py deals and scores it.
//
//     deck = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 10, 10, 10]
//     draw_card = int(np_random.choice(deck))
//     reset: dealer, player = draw_hand(), draw_hand(); suit = choice(["C", "D", "H", "S"]);
//            a ten's face = choice(["J", "Q", "K"])
//     step: hit appends a card; stick plays the dealer out to 17 and scores
//     observation = (player_sum, dealer[0], usable_ace)
//
// A hand is held by what its scoring reads: the sum of its cards, whether it
// holds an ace, how many cards it has (natural: exactly an ace and a ten).
#pragma once

#include "envs/environment.hpp"
#include "envs/spaces.hpp"
#include "toy_text/toy_draws.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <string_view>

namespace tevrin::toy_text {

struct Blackjack {
    static constexpr envs::Keyword keywords[] = {
        {"natural", envs::KeywordKind::flag, 0.0},
        {"sab", envs::KeywordKind::flag, 0.0},
    };

    static constexpr envs::EnvDescription description{
        .name = "Blackjack",
        .gymnasium_id = "Blackjack-v1",
        .observation_size = 3,
        .observation_low = {},
        .observation_high = {},
        .discrete = true,
        .action_count = 2,
        .action_size = 0,
        .action_low = 0,
        .action_high = 0,
        .max_episode_steps = 0,
        .has_reward_threshold = false,
        .reward_threshold = 0.0,
        .reward_type = envs::RewardType::python_float,
        .keywords = keywords,
        .reset_options = envs::no_reset_options,
        .reset_options_ordered = false,
    };

    static constexpr std::int64_t deck[13] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 10, 10, 10};

    struct Options {
        bool natural;
        bool sab;
    };
    static Options options(const double* values, std::span<const std::string> /*texts*/)
    {
        return {values[0] != 0.0, values[1] != 0.0};
    }
    static std::string refusal(const Options& /*options*/) { return {}; }

    static envs::Spaces spaces(const Options& /*options*/)
    {
        return {{envs::tuple_of(3), envs::discrete(32), envs::discrete(11), envs::discrete(2)}, {envs::discrete(2)}};
    }

    struct Hand {
        std::int64_t sum;
        std::int64_t cards;
        std::int64_t has_ace;
        std::int64_t first;

        void add(std::int64_t card) noexcept
        {
            if (cards == 0) {
                first = card;
            }
            sum += card;
            ++cards;
            has_ace |= card == 1 ? 1 : 0;
        }
        [[nodiscard]] bool usable_ace() const noexcept { return has_ace != 0 && sum + 10 <= 21; }
        [[nodiscard]] std::int64_t total() const noexcept { return usable_ace() ? sum + 10 : sum; }
        [[nodiscard]] bool bust() const noexcept { return total() > 21; }
        [[nodiscard]] std::int64_t score() const noexcept { return bust() ? 0 : total(); }
        // sorted(hand) == [1, 10]
        [[nodiscard]] bool natural() const noexcept { return cards == 2 && has_ace != 0 && sum == 11; }
    };

    // The suit (0..3 of C, D, H, S) and face (0..2 of J, Q, K; -1 for any
    // other card) that the renderer shows of the dealer's open card.
    struct State {
        Hand player;
        Hand dealer;
        std::int64_t suit;
        std::int64_t face;
    };
    using ObservationValue = std::int64_t;

    // The most a hand's cards can count and sum to. The dealer draws below
    // 17 only (16, then a ten: 26). The player may go on hitting past a
    // bust, as Gymnasium's env lets him, so his hand grows with the steps:
    // bounded only where its sum could no longer be added to.
    static constexpr std::int64_t player_most = std::numeric_limits<std::int64_t>::max() / 16, dealer_most = 26;

    struct HandRefusal {
        std::string_view cards, first, has_ace, sum;
    };
    static constexpr HandRefusal player_fields{"player.cards", "player.first", "player.has_ace", "player.sum"};
    static constexpr HandRefusal dealer_fields{"dealer.cards", "dealer.first", "dealer.has_ace", "dealer.sum"};

    // A hand that a deal and its draws make: two cards or more, each 1 (an
    // ace) to 10, summing to what they can sum to, within `most`.
    static envs::StateRefusal hand_refusal(const unsigned char* hand, const HandRefusal& names,
                                           std::int64_t most) noexcept
    {
        using envs::state_field;
        const auto cards = state_field<std::int64_t>(hand, offsetof(Hand, cards));
        const auto first = state_field<std::int64_t>(hand, offsetof(Hand, first));
        const auto has_ace = state_field<std::int64_t>(hand, offsetof(Hand, has_ace));
        const auto sum = state_field<std::int64_t>(hand, offsetof(Hand, sum));
        if (cards < 2 || cards > most) {
            return {names.cards, "the number of the hand's cards: 2 dealt, and as many more as were drawn"};
        }
        if (first < 1 || first > 10) {
            return {names.first, "the value of the hand's first card, 1 (an ace) to 10"};
        }
        if ((has_ace != 0 && has_ace != 1) || (first == 1 && has_ace == 0)) {
            return {names.has_ace, "1 where the hand holds an ace, else 0"};
        }
        // The other cards: each 1 to 10, one of them an ace where the first
        // is none and the hand holds one, none an ace where it holds none.
        const std::int64_t others = cards - 1;
        const bool ace_among_others = has_ace == 1 && first != 1;
        const std::int64_t least = first + (has_ace == 1 ? others : 2 * others);
        const std::int64_t greatest = first + (ace_among_others ? 1 + 10 * (others - 1) : 10 * others);
        if (sum < least || sum > std::min(greatest, most)) {
            return {names.sum, "the sum of the hand's cards, each 1 to 10, as its hits can make it"};
        }
        return {};
    }

    // A lane is all zero until its first reset (the engine's lanes start
    // zeroed); after it, both hands are dealt, the suit is one of four and a
    // ten shows one of three faces.
    static envs::StateRefusal refused_state(const unsigned char* state, const Options& /*options*/) noexcept
    {
        static constexpr unsigned char undealt[sizeof(State)] = {};
        if (std::memcmp(state, undealt, sizeof(State)) == 0) {
            return {};
        }
        if (const envs::StateRefusal player = hand_refusal(state + offsetof(State, player), player_fields, player_most);
            !player.field.empty()) {
            return player;
        }
        if (const envs::StateRefusal dealer = hand_refusal(state + offsetof(State, dealer), dealer_fields, dealer_most);
            !dealer.field.empty()) {
            return dealer;
        }
        const auto suit = envs::state_field<std::int64_t>(state, offsetof(State, suit));
        if (suit < 0 || suit > 3) {
            return {"suit", "the dealer's open card's suit, 0 to 3 (C, D, H, S)"};
        }
        const auto face = envs::state_field<std::int64_t>(state, offsetof(State, face));
        const auto open = envs::state_field<std::int64_t>(state, offsetof(State, dealer) + offsetof(Hand, first));
        if (open == 10 ? face < 0 || face > 2 : face != -1) {
            return {"face", "the face of the dealer's open ten, 0 to 2 (J, Q, K), and -1 for any other card"};
        }
        return {};
    }

    struct Info {};
    static constexpr std::span<const envs::InfoField> step_info = {};
    static constexpr std::span<const envs::InfoField> reset_info = {};

    static std::int64_t draw_card(engine::Draws& draws) noexcept { return deck[integers(draws, 13)]; }

    static void reset(State& state, engine::Draws& draws, const Options& /*options*/, Info& /*info*/) noexcept
    {
        state.dealer = {};
        state.player = {};
        state.dealer.add(draw_card(draws));
        state.dealer.add(draw_card(draws));
        state.player.add(draw_card(draws));
        state.player.add(draw_card(draws));
        state.suit = integers(draws, 4);
        state.face = state.dealer.first == 10 ? integers(draws, 3) : -1;
    }

    static double cmp(std::int64_t a, std::int64_t b) noexcept
    {
        return static_cast<double>(a > b) - static_cast<double>(a < b);
    }

    static envs::Outcome step(State& state, std::int32_t action, const Options& options, engine::Draws& draws,
                              Info& /*info*/) noexcept
    {
        if (action != 0) {
            state.player.add(draw_card(draws));
            return state.player.bust() ? envs::Outcome{-1.0, true} : envs::Outcome{0.0, false};
        }
        while (state.dealer.total() < 17) {
            state.dealer.add(draw_card(draws));
        }
        double reward = cmp(state.player.score(), state.dealer.score());
        if (options.sab && state.player.natural() && !state.dealer.natural()) {
            reward = 1.0;
        } else if (!options.sab && options.natural && state.player.natural() && reward == 1.0) {
            reward = 1.5;
        }
        return {reward, true};
    }

    static void observe(const State& state, std::int64_t* observation) noexcept
    {
        observation[0] = state.player.total();
        observation[1] = state.dealer.first;
        observation[2] = state.player.usable_ace() ? 1 : 0;
    }
};

} // namespace tevrin::toy_text

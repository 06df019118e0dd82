// Acrobot-v1: two links swung up by a torque on their joint, as Gymnasium's
// classic_control/acrobot.py computes it ("book" dynamics, no torque noise):
// one RK4 step of 0.2 s over the augmented state, operation for operation.
//
// A reset draws a float32 state, and its observation is NumPy's float32 cos
// and sin of it, which NumPy computes with kernels of its own that differ
// from the C library's: those four values come from NumPy itself
// (`numpy_reset_angles`), and every later observation is float64 cos and sin
// rounded to float32, which is the C library's.
#pragma once

#include "envs/environment.hpp"
#include "envs/numpy_scalars.hpp"

#include <cmath>
#include <numbers>

namespace tevrin::envs {

struct Acrobot {
    static constexpr double pi = std::numbers::pi;
    static constexpr double dt = 0.2;
    static constexpr double link_length_1 = 1.0;
    static constexpr double link_mass_1 = 1.0;
    static constexpr double link_mass_2 = 1.0;
    static constexpr double link_com_pos_1 = 0.5;
    static constexpr double link_com_pos_2 = 0.5;
    static constexpr double link_moi = 1.0;
    static constexpr double max_vel_1 = 4 * pi;
    static constexpr double max_vel_2 = 9 * pi;
    static constexpr double available_torque[] = {-1.0, 0.0, +1};

    static constexpr EnvDescription description{
        .name = "Acrobot",
        .gymnasium_id = "Acrobot-v1",
        .observation_size = 6,
        .observation_low = {-1.0f, -1.0f, -1.0f, -1.0f, static_cast<float>(-max_vel_1), static_cast<float>(-max_vel_2)},
        .observation_high = {1.0f, 1.0f, 1.0f, 1.0f, static_cast<float>(max_vel_1), static_cast<float>(max_vel_2)},
        .discrete = true,
        .action_count = 3,
        .action_size = 0,
        .action_low = 0,
        .action_high = 0,
        .max_episode_steps = 500,
        .has_reward_threshold = true,
        .reward_threshold = -100.0,
        .reward_type = RewardType::python_float,
        .keywords = {},
        .reset_options = {{{"low", -0.1}, {"high", 0.1}}},
        .reset_options_ordered = true,
    };

    struct Options {};
    static Options options(const double* /*values*/) noexcept { return {}; }

    struct State {
        double s[4];
    };

    // Every field a float64, which may hold anything (Gymnasium's state is
    // an array a user may set).
    static StateRefusal refused_state(const unsigned char* /*state*/, const Options& /*options*/) noexcept
    {
        return {};
    }

    template <class Draws>
    static void reset(State& state, Draws& draws, const ResetParameters& bounds) noexcept
    {
        const double range = bounds.second - bounds.first;
        for (double& value : state.s) {
            value = float32_rounded(draws.uniform(bounds.first, range));
        }
    }

    // The two float32 angles whose NumPy cos and sin a reset's observation
    // holds; `numpy_observe_reset` puts them in place.
    static constexpr bool numpy_reset_angles = true;
    static void reset_angles(const State& state, float* angles) noexcept
    {
        angles[0] = static_cast<float>(state.s[0]);
        angles[1] = static_cast<float>(state.s[1]);
    }
    static void numpy_observe_reset(float* observation, const float* cosines, const float* sines) noexcept
    {
        observation[0] = cosines[0];
        observation[1] = sines[0];
        observation[2] = cosines[1];
        observation[3] = sines[1];
    }

    static Outcome step(State& state, std::int32_t action, const Options& /*options*/) noexcept
    {
        const double torque = available_torque[action];
        double y0[4] = {state.s[0], state.s[1], state.s[2], state.s[3]};
        double k1[4];
        double k2[4];
        double k3[4];
        double k4[4];
        double y[4];
        constexpr double dt2 = dt / 2.0;
        derivatives(y0, torque, k1);
        for (int j = 0; j < 4; ++j) {
            y[j] = y0[j] + dt2 * k1[j];
        }
        derivatives(y, torque, k2);
        for (int j = 0; j < 4; ++j) {
            y[j] = y0[j] + dt2 * k2[j];
        }
        derivatives(y, torque, k3);
        for (int j = 0; j < 4; ++j) {
            y[j] = y0[j] + dt * k3[j];
        }
        derivatives(y, torque, k4);
        constexpr double sixth = dt / 6.0;
        double ns[4];
        for (int j = 0; j < 4; ++j) {
            ns[j] = y0[j] + sixth * (k1[j] + 2 * k2[j] + 2 * k3[j] + k4[j]);
        }
        ns[0] = wrap(ns[0], -pi, pi);
        ns[1] = wrap(ns[1], -pi, pi);
        ns[2] = python_min(python_max(ns[2], -max_vel_1), max_vel_1);
        ns[3] = python_min(python_max(ns[3], -max_vel_2), max_vel_2);
        for (int j = 0; j < 4; ++j) {
            state.s[j] = ns[j];
        }
        const bool terminated = -std::cos(ns[0]) - std::cos(ns[1] + ns[0]) > 1.0;
        return {terminated ? 0.0 : -1.0, terminated};
    }

    static void observe(const State& state, float* observation) noexcept
    {
        observation[0] = static_cast<float>(std::cos(state.s[0]));
        observation[1] = static_cast<float>(std::sin(state.s[0]));
        observation[2] = static_cast<float>(std::cos(state.s[1]));
        observation[3] = static_cast<float>(std::sin(state.s[1]));
        observation[4] = static_cast<float>(state.s[2]);
        observation[5] = static_cast<float>(state.s[3]);
    }

private:
    // _dsdt: the derivatives of (theta1, theta2, dtheta1, dtheta2) under torque a.
    static void derivatives(const double* s, double a, double* out) noexcept
    {
        constexpr double m1 = link_mass_1;
        constexpr double m2 = link_mass_2;
        constexpr double l1 = link_length_1;
        constexpr double lc1 = link_com_pos_1;
        constexpr double lc2 = link_com_pos_2;
        constexpr double I1 = link_moi;
        constexpr double I2 = link_moi;
        constexpr double g = 9.8;
        const double theta1 = s[0];
        const double theta2 = s[1];
        const double dtheta1 = s[2];
        const double dtheta2 = s[3];
        // Python's float ** of these constants: exact squares, which the C
        // library's pow gives too, so they are written as such.
        constexpr double lc1_sq = lc1 * lc1;
        constexpr double lc2_sq = lc2 * lc2;
        constexpr double l1_sq = l1 * l1;
        static_assert(lc1_sq == 0.25 && lc2_sq == 0.25 && l1_sq == 1.0);
        // The reference calls cos(theta2) twice and sin(theta2) three times;
        // the same argument gives the same bits, so once each.
        const double cos_theta2 = std::cos(theta2);
        const double sin_theta2 = std::sin(theta2);
        const double d1 = m1 * lc1_sq + m2 * (l1_sq + lc2_sq + 2 * l1 * lc2 * cos_theta2) + I1 + I2;
        const double d2 = m2 * (lc2_sq + l1 * lc2 * cos_theta2) + I2;
        const double phi2 = m2 * lc2 * g * std::cos(theta1 + theta2 - pi / 2.0);
        const double phi1 = -m2 * l1 * lc2 * python_square(dtheta2) * sin_theta2 -
                            2 * m2 * l1 * lc2 * dtheta2 * dtheta1 * sin_theta2 +
                            (m1 * lc1 + m2 * l1) * g * std::cos(theta1 - pi / 2) + phi2;
        const double ddtheta2 = (a + d2 / d1 * phi1 - m2 * l1 * lc2 * python_square(dtheta1) * sin_theta2 - phi2) /
                                (m2 * lc2_sq + I2 - python_square(d2) / d1);
        const double ddtheta1 = -(d2 * ddtheta2 + phi1) / d1;
        out[0] = dtheta1;
        out[1] = dtheta2;
        out[2] = ddtheta1;
        out[3] = ddtheta2;
    }

    static double wrap(double x, double m, double M) noexcept
    {
        const double diff = M - m;
        while (x > M) {
            x = x - diff;
        }
        while (x < m) {
            x = x + diff;
        }
        return x;
    }
};

} // namespace tevrin::envs

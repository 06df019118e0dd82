// A batch's lanes as bytes and back, one walk for every environment: what
// get_state() answers and set_state() loads, and so what the front ends'
// copies and pickles carry. As laid out:
//
//     header         {fingerprint, lanes, was_reset}, three uint64
//     states         a plain environment's States, as they are in memory
//     elapsed steps  int32 a lane
//     ended marks    one byte a lane, 0 or 1
//     saved lanes    an environment that saves its own (SavedLanes: MuJoCo's
//                    mjData, Box2D's worlds): a lane's length (uint64), then
//                    its bytes, lane by lane
//
// A plain State's fingerprint is its size; a saved lane's, the environment's
// (its model's). A load checks every lane before it writes any.
#pragma once

#include "binding/call_frame.hpp"
#include "binding/errors.hpp"
#include "engine/batch_lanes.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tevrin::engine {

[[nodiscard]] PyError state_refused();
[[nodiscard]] PyError state_field_refused(std::size_t lane, std::string_view field, std::string_view holds);
[[nodiscard]] PyError state_lane_refused(std::size_t lane, const std::string& why);

template <class Env>
struct StateCodec {
    using State = typename Env::State;
    using Options = typename Env::Options;
    static constexpr bool saved_lanes = SavedLanes<Env>;

    struct Header {
        std::uint64_t fingerprint;
        std::uint64_t lanes;
        std::uint64_t was_reset;
    };

    static std::uint64_t fingerprint(const Options& options) noexcept
    {
        if constexpr (saved_lanes) {
            return Env::state_fingerprint(options);
        } else {
            (void)options;
            return sizeof(State);
        }
    }

    // Everything before the saved lanes: the header, the States of a plain
    // environment, the elapsed steps and the ended marks.
    static constexpr std::size_t fixed_bytes(std::size_t lanes) noexcept
    {
        return sizeof(Header) + lanes * ((saved_lanes ? 0 : sizeof(State)) + sizeof(std::int32_t) + 1);
    }

    static Result<Ref> save(const Lanes<Env>& lanes, bool was_reset)
    {
        const auto n = static_cast<std::size_t>(lanes.size);
        std::size_t bytes = fixed_bytes(n);
        if constexpr (saved_lanes) {
            bytes += n * sizeof(std::uint64_t);
            for (std::size_t lane = 0; lane < n; ++lane) {
                bytes += Env::lane_bytes(lanes.options, lanes.states[lane]);
            }
        }
        Ref result = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(bytes)));
        if (!result) {
            return reported_error();
        }
        char* at = PyBytes_AS_STRING(result.get());
        const Header header{fingerprint(lanes.options), n, was_reset ? 1u : 0u};
        std::memcpy(at, &header, sizeof header);
        at += sizeof header;
        if constexpr (!saved_lanes) {
            std::memcpy(at, lanes.states, n * sizeof(State));
            at += n * sizeof(State);
        }
        std::memcpy(at, lanes.elapsed, n * sizeof(std::int32_t));
        at += n * sizeof(std::int32_t);
        std::memcpy(at, lanes.ended, n);
        at += n;
        if constexpr (saved_lanes) {
            for (std::size_t lane = 0; lane < n; ++lane) {
                const std::uint64_t size = Env::lane_bytes(lanes.options, lanes.states[lane]);
                std::memcpy(at, &size, sizeof size);
                at += sizeof size;
                Env::save_lane(lanes.options, lanes.states[lane], at);
                at += size;
            }
        }
        return result;
    }

    // Loads `given` (bytes of save()) into the lanes, and its was_reset;
    // each lane's observation is made again from its state.
    static Status load(Lanes<Env>& lanes, bool& was_reset, PyObject* given)
    {
        const auto n = static_cast<std::size_t>(lanes.size);
        if (!PyBytes_Check(given)) {
            return state_refused();
        }
        const char* begin = PyBytes_AS_STRING(given);
        const auto total = static_cast<std::size_t>(PyBytes_GET_SIZE(given));
        const std::size_t fixed = fixed_bytes(n);
        if (saved_lanes ? total < fixed : total != fixed) {
            return state_refused();
        }
        Header header{};
        std::memcpy(&header, begin, sizeof header);
        if (header.fingerprint != fingerprint(lanes.options) || header.lanes != n || header.was_reset > 1) {
            return state_refused();
        }
        const char* states = begin + sizeof header;
        const char* elapsed = states + (saved_lanes ? 0 : n * sizeof(State));
        const char* ended = elapsed + n * sizeof(std::int32_t);
        for (std::size_t lane = 0; lane < n; ++lane) {
            std::int32_t steps = 0;
            std::memcpy(&steps, elapsed + lane * sizeof steps, sizeof steps);
            if (steps < 0 || static_cast<unsigned char>(ended[lane]) > 1) {
                return state_refused();
            }
        }
        if constexpr (saved_lanes) {
            // Each lane's bytes, checked by the environment.
            std::vector<std::pair<const char*, std::size_t>> blobs(n);
            const char* at = begin + fixed;
            const char* end = begin + total;
            for (std::size_t lane = 0; lane < n; ++lane) {
                std::uint64_t size = 0;
                if (static_cast<std::size_t>(end - at) < sizeof size) {
                    return state_refused();
                }
                std::memcpy(&size, at, sizeof size);
                at += sizeof size;
                if (static_cast<std::size_t>(end - at) < size) {
                    return state_refused();
                }
                if (std::string why =
                        Env::lane_refusal(lanes.options, lanes.states[lane], at, static_cast<std::size_t>(size));
                    !why.empty()) {
                    return state_lane_refused(lane, why);
                }
                blobs[lane] = {at, static_cast<std::size_t>(size)};
                at += size;
            }
            if (at != end) {
                return state_refused();
            }
            for (std::size_t lane = 0; lane < n; ++lane) {
                Env::load_lane(lanes.options, lanes.states[lane], blobs[lane].first, blobs[lane].second);
            }
        } else {
            // Each State's fields that no lane can hold, as the environment
            // says.
            if constexpr (requires(const unsigned char* raw) { Env::refused_state(raw, lanes.options); }) {
                const auto* raw = reinterpret_cast<const unsigned char*>(states);
                for (std::size_t lane = 0; lane < n; ++lane) {
                    const envs::StateRefusal refusal = Env::refused_state(raw + lane * sizeof(State), lanes.options);
                    if (!refusal.field.empty()) [[unlikely]] {
                        return state_field_refused(lane, refusal.field, refusal.holds);
                    }
                }
            }
            std::memcpy(lanes.states, states, n * sizeof(State));
        }
        std::memcpy(lanes.elapsed, elapsed, n * sizeof(std::int32_t));
        std::memcpy(lanes.ended, ended, n);
        was_reset = header.was_reset != 0;
        for (std::size_t lane = 0; lane < n; ++lane) {
            lanes.observe_lane(static_cast<std::ptrdiff_t>(lane));
        }
        return ok;
    }
};

} // namespace tevrin::engine

// The native batch class of an environment, written once for every
// environment: BatchType<CartPole> is tevrin_classic.CartPoleBatch.
//
// As Python, roughly:
//
//     @final
//     class CartPoleBatch:
//         def __new__(cls, num_envs, *, max_episode_steps=0, autoreset="next_step",
//                     num_threads=None, **make_keywords): ...
//         description: dict                    # spaces, limits, keywords
//         observation_low, observation_high: tuple[float, ...]   # this batch's bounds
//         action_count: int                    # a discrete space's size
//         observations, rewards, terminations, truncations, final_observations,
//         elapsed_steps, ended: EngineArray    # written by every step
//         def set_generators(self, generators): ...   # a numpy Generator per lane, or None to keep
//         def reset(self, mask=None, parameters=None) -> None: ...
//         def step(self, actions) -> int: ...         # how many lanes ended
//         def get_state(self) -> bytes: ...; def set_state(self, state): ...
//
// A step checks the whole batch before any lane moves, then makes one pass
// over the lanes; a large batch releases the interpreter lock and splits the
// pass over the engine's threads, in rounds between which Ctrl-C is heard.
//
// Its parts, by job: make_keywords.hpp (the constructor's keywords, read
// once for every class), batch_core.hpp (the core and its exclusive use),
// batch_calls.hpp (the entry points), step_rounds.hpp (a step's rounds and
// threads), flight.hpp and partial_batch.hpp (send, recv), state_codec.hpp
// (get_state, set_state), batch_methods.hpp (the tables the interpreter
// reads). This class is their class object.
#pragma once

#include "binding/call_frame.hpp"
#include "binding/class_cache.hpp"
#include "binding/errors.hpp"
#include "engine/batch_methods.hpp"

#include <string_view>
#include <utility>

namespace tevrin::engine {

template <class Env>
class BatchType {
public:
    static constexpr const auto& description = Env::description;
    static constexpr bool model_environment = ModelEnvironment<Env>;
    static constexpr std::string_view module_name = BatchNames<Env>::module_name;
    static constexpr const auto& short_name = BatchNames<Env>::short_name;
    static constexpr const auto& qualified_name = BatchNames<Env>::qualified_name;

    // The class object (borrowed), made on first request.
    static Result<PyTypeObject*> type()
    {
        const bool fresh = cache.cached() == nullptr;
        Result<PyTypeObject*> made = cache.get();
        if (!made || !fresh) {
            return made;
        }
        Result<Ref> described = []() -> Result<Ref> {
            if constexpr (model_environment) {
                return Env::description_dict();
            } else {
                return description_dict(description);
            }
        }();
        if (!described) {
            return std::move(described).error();
        }
        // The front ends give a lane of an environment that draws nothing a
        // generator only when one is asked for.
        if (python_call(PyDict_SetItemString, described.value().get(), "draws_at_reset",
                        draws_at_reset<Env>() ? Py_True : Py_False) < 0) {
            return reported_error();
        }
        if (python_call(PyObject_SetAttrString, reinterpret_cast<PyObject*>(made.value()), "description",
                        described.value().get()) < 0) {
            return reported_error();
        }
        return made;
    }

private:
    static inline constinit ClassCache cache{BatchMethods<Env>::spec};
};

} // namespace tevrin::engine

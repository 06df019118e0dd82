// The Python face of a batch class, as the interpreter reads it: its methods,
// its attributes (one table for each kind of environment: a classic one's,
// a model's, a declared one's), its slots and its spec, each entry naming
// an entry point of batch_calls.hpp or partial_batch.hpp.
#pragma once

#include "engine/batch_calls.hpp"
#include "engine/partial_batch.hpp"

namespace tevrin::engine {

// Builds the static tables from which CPython makes one batch class per environment type. The
// interpreter starts at the spec, which points to the slots, and these lead to the constructor,
// the deallocator, the method table and one of three attribute tables. The environment's kind is
// settled at compile time, and getset_table() turns it into the table to use. Calls into the class
// then go straight to the entry points of BatchCalls or PartialBatch, while array attributes read
// members of BatchCore. BatchType hands the spec to its class cache, so the tables need static
// storage that outlives the class.
template <class Env>
struct BatchMethods {
    using Calls = BatchCalls<Env>;
    using Partial = PartialBatch<Env>;
    using Core = BatchCore<Env>;
    // Tested first in getset_table(), so it decides before the declared kind is looked at.
    static constexpr bool model_environment = ModelEnvironment<Env>;
    // Decides whether the classic table keeps its last attribute, action_count; the other two
    // tables don't consult it.
    static constexpr bool discrete = DiscreteEnvironment<Env>;
    // Consulted only once the model kind is ruled out; when both are false the classic table
    // serves.
    static constexpr bool declared = DeclaredEnvironment<Env>;

    // One table serves every kind of environment, so each entry point named here has to compile
    // for all of them. The flags must match the C signature behind each entry: METH_FASTCALL
    // functions take an argument array and a count, plus the keyword names under METH_KEYWORDS,
    // and therefore don't have the type PyCFunction. Their casts go through void (*)() to keep
    // compilers from warning about mismatched function types; CPython casts back according to the
    // flags. The docstring text up to the "--" line is what CPython exposes as the signature, so
    // it has to agree with the arguments really accepted.
    static inline PyMethodDef methods[] = {
        {"step", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Calls::step)),
         METH_FASTCALL | METH_KEYWORDS,
         "step($self, actions)\n--\n\nOne step of every environment; answers how many ended."},
        {"reset", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Calls::reset)),
         METH_FASTCALL | METH_KEYWORDS,
         "reset($self, mask=None, parameters=None)\n--\n\nResets every environment, or those the bool mask marks."},
        {"send", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Partial::send)),
         METH_FASTCALL | METH_KEYWORDS,
         "send($self, actions, env_id)\n--\n\nHands each environment env_id names its action; they step on the "
         "pool's threads."},
        {"recv", Partial::recv, METH_O,
         "recv($self, count, /)\n--\n\nWaits for the first count environments in flight to finish; answers their "
         "ids (int32)."},
        {"ready_all", Partial::ready_all, METH_NOARGS,
         "ready_all($self, /)\n--\n\nAfter reset(): every environment in flight, its reset the result to receive."},
        {"settle", Partial::settle_all, METH_NOARGS,
         "settle($self, /)\n--\n\nWaits until every environment sent has stepped."},
        {"set_generators", Calls::set_generators, METH_O,
         "set_generators($self, generators, /)\n--\n\nOne numpy Generator per environment, or None to keep its own."},
        {"get_state", Calls::get_state, METH_NOARGS, "get_state($self, /)\n--\n\nThe lanes' state, as bytes."},
        {"set_state", Calls::set_state, METH_O,
         "set_state($self, state, /)\n--\n\nThe lanes' state, from get_state()."},
        {"copy_lane_to", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Calls::copy_lane_to)),
         METH_FASTCALL,
         "copy_lane_to($self, lane, data, /)\n--\n\nA MuJoCo environment's lane into a mujoco.MjData of its model."},
        {"lane_action", Calls::lane_action, METH_O,
         "lane_action($self, lane, /)\n--\n\nA box environment's last action of one lane (float64 bytes) and whether "
         "it came as float32."},
        {"adopt_lane_data", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Calls::adopt_lane_data)),
         METH_FASTCALL,
         "adopt_lane_data($self, lane, data, /)\n--\n\nA MuJoCo environment's lane steps a mujoco.MjData of its model "
         "from now on."},
        {"lane_state", Calls::lane_state, METH_O,
         "lane_state($self, lane, /)\n--\n\nOne environment's physical state as float64 bytes (a model's qpos, "
         "qvel)."},
        {nullptr, nullptr, 0, nullptr}, // terminator
    };

    // Attributes of a classic environment's batch. get_array takes a pointer to a BatchCore member
    // as its template argument, which gives every array a getter of its own without any closure
    // data. A null setter makes assignment raise AttributeError; num_threads and lanes_per_block
    // are the two that can be set. CPython stops at the first entry with a null name, so for a box
    // environment the conditional entry ends the table after observation_high. Anything added
    // below that entry would vanish for box environments, so new attributes belong above it.
    static inline PyGetSetDef getset[] = {
        {"observations", Calls::template get_array<&Core::observations>, nullptr,
         "float32 (num_envs, observation size)", nullptr},
        {"rewards", Calls::template get_array<&Core::rewards>, nullptr, "float64 (num_envs,)", nullptr},
        {"terminations", Calls::template get_array<&Core::terminations>, nullptr, "bool (num_envs,)", nullptr},
        {"truncations", Calls::template get_array<&Core::truncations>, nullptr, "bool (num_envs,)", nullptr},
        {"final_observations", Calls::template get_array<&Core::final_observations>, nullptr,
         "float32: the last observation of each lane that a same-step reset reset", nullptr},
        {"elapsed_steps", Calls::template get_array<&Core::elapsed>, nullptr, "int32 (num_envs,), read-only", nullptr},
        {"ended", Calls::template get_array<&Core::ended>, nullptr,
         "bool (num_envs,), read-only: ended at the last step", nullptr},
        {"num_envs", Calls::get_num_envs, nullptr, "the number of environments", nullptr},
        {"max_episode_steps", Calls::get_max_episode_steps, nullptr, "the time limit, 0 for none", nullptr},
        {"autoreset", Calls::get_autoreset, nullptr, "the autoreset mode", nullptr},
        {"num_threads", Calls::get_num_threads, Calls::set_num_threads, "threads a large step may use", nullptr},
        {"lanes_per_block", Calls::get_lanes_per_block, Calls::set_lanes_per_block,
         "lanes a thread takes at a time in a threaded step; 0: the engine's choice", nullptr},
        {"lane_cost_ns", Calls::get_lane_cost, nullptr,
         "a lane's step in nanoseconds, as this batch's threaded steps measured it", nullptr},
        {"generators", Calls::get_generators, nullptr, "each environment's numpy Generator", nullptr},
        {"outstanding", Partial::get_outstanding, nullptr, "environments sent (or made ready) and not yet received",
         nullptr},
        {"observation_low", Calls::template get_observation_bound<false>, nullptr,
         "this batch's observation lower bounds", nullptr},
        {"observation_high", Calls::template get_observation_bound<true>, nullptr,
         "this batch's observation upper bounds", nullptr},
        // Last: a box environment's table ends here instead.
        discrete
            ? PyGetSetDef{"action_count", Calls::get_action_count, nullptr, "this batch's number of actions", nullptr}
            : PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr}, // terminator
    };

    // Attributes of a model's batch. Compared with the classic table it adds infos, final_infos
    // and layout, and has neither the observation bounds nor action_count. The entries the tables
    // share are written out in each one, so a renamed attribute or a changed getter has to be
    // carried over to the others by hand. The docstrings promise float64 observations here against
    // float32 in the classic table; the getter expression is the same, and the element type comes
    // from the Core member it names.
    static inline PyGetSetDef model_getset[] = {
        {"observations", Calls::template get_array<&Core::observations>, nullptr,
         "float64 (num_envs, observation size)", nullptr},
        {"rewards", Calls::template get_array<&Core::rewards>, nullptr, "float64 (num_envs,)", nullptr},
        {"terminations", Calls::template get_array<&Core::terminations>, nullptr, "bool (num_envs,)", nullptr},
        {"truncations", Calls::template get_array<&Core::truncations>, nullptr, "bool (num_envs,)", nullptr},
        {"final_observations", Calls::template get_array<&Core::final_observations>, nullptr,
         "float64: the last observation of each lane that a same-step reset reset", nullptr},
        {"infos", Calls::template get_array<&Core::infos>, nullptr,
         "float64 (num_envs, info width): each lane's info entries, as layout['info'] lays them out", nullptr},
        {"final_infos", Calls::template get_array<&Core::final_infos>, nullptr,
         "float64: the last info of each lane that a same-step reset reset", nullptr},
        {"elapsed_steps", Calls::template get_array<&Core::elapsed>, nullptr, "int32 (num_envs,), read-only", nullptr},
        {"ended", Calls::template get_array<&Core::ended>, nullptr,
         "bool (num_envs,), read-only: ended at the last step", nullptr},
        {"num_envs", Calls::get_num_envs, nullptr, "the number of environments", nullptr},
        {"max_episode_steps", Calls::get_max_episode_steps, nullptr, "the time limit, 0 for none", nullptr},
        {"autoreset", Calls::get_autoreset, nullptr, "the autoreset mode", nullptr},
        {"num_threads", Calls::get_num_threads, Calls::set_num_threads, "threads a large step may use", nullptr},
        {"lanes_per_block", Calls::get_lanes_per_block, Calls::set_lanes_per_block,
         "lanes a thread takes at a time in a threaded step; 0: the engine's choice", nullptr},
        {"lane_cost_ns", Calls::get_lane_cost, nullptr,
         "a lane's step in nanoseconds, as this batch's threaded steps measured it", nullptr},
        {"generators", Calls::get_generators, nullptr, "each environment's numpy Generator", nullptr},
        {"outstanding", Partial::get_outstanding, nullptr, "environments sent (or made ready) and not yet received",
         nullptr},
        {"layout", Calls::get_layout, nullptr, "the model's sizes, action bounds and info entries", nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr}, // terminator
    };

    // Attributes of a declared environment's batch. The layout attribute goes to
    // get_declared_layout, not to the get_layout of the model table, and action_count is listed
    // whether or not the environment is discrete. The observation docstrings name no element type,
    // since it depends on the spaces that layout describes. Of the classic attributes,
    // lanes_per_block, lane_cost_ns, outstanding and the two observation bounds aren't offered
    // here.
    static inline PyGetSetDef declared_getset[] = {
        {"observations", Calls::template get_array<&Core::observations>, nullptr,
         "(num_envs, observation width): each lane's observation row, as layout's spaces lay it out", nullptr},
        {"rewards", Calls::template get_array<&Core::rewards>, nullptr, "float64 (num_envs,)", nullptr},
        {"terminations", Calls::template get_array<&Core::terminations>, nullptr, "bool (num_envs,)", nullptr},
        {"truncations", Calls::template get_array<&Core::truncations>, nullptr, "bool (num_envs,)", nullptr},
        {"final_observations", Calls::template get_array<&Core::final_observations>, nullptr,
         "the last observation of each lane that a same-step reset reset", nullptr},
        {"infos", Calls::template get_array<&Core::infos>, nullptr,
         "float64 (num_envs, info width): each lane's info fields, as layout['info'] declares them", nullptr},
        {"final_infos", Calls::template get_array<&Core::final_infos>, nullptr,
         "float64: the last info of each lane that a same-step reset reset", nullptr},
        {"elapsed_steps", Calls::template get_array<&Core::elapsed>, nullptr, "int32 (num_envs,), read-only", nullptr},
        {"ended", Calls::template get_array<&Core::ended>, nullptr,
         "bool (num_envs,), read-only: ended at the last step", nullptr},
        {"num_envs", Calls::get_num_envs, nullptr, "the number of environments", nullptr},
        {"max_episode_steps", Calls::get_max_episode_steps, nullptr, "the time limit, 0 for none", nullptr},
        {"autoreset", Calls::get_autoreset, nullptr, "the autoreset mode", nullptr},
        {"num_threads", Calls::get_num_threads, Calls::set_num_threads, "threads a large step may use", nullptr},
        {"generators", Calls::get_generators, nullptr, "each environment's numpy Generator", nullptr},
        {"layout", Calls::get_declared_layout, nullptr, "this batch's spaces and info fields, from its make keywords",
         nullptr},
        {"action_count", Calls::get_action_count, nullptr, "this batch's number of actions", nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr}, // terminator
    };

    // Only the table of the environment's kind is made: the other's getters
    // ask what that kind does not have.
    static constexpr PyGetSetDef* getset_table() noexcept
    {
        // The test has to be if constexpr: a discarded branch is never instantiated, so the
        // initializer of its table isn't either. An ordinary conditional expression would
        // instantiate all three tables and fail to compile wherever Core or Calls lacks a member
        // that one of them names.
        if constexpr (model_environment) {
            return model_getset;
        } else if constexpr (declared) {
            // Reached only for an environment that isn't a model, so one meeting both concepts
            // would get the model table.
            return declared_getset;
        } else {
            // The fallback for every remaining environment, discrete or box; the table itself
            // handles that difference in its last real entry.
            return getset;
        }
    }

    // No Py_tp_init is given, so constructor arguments are dealt with in tp_new alone; object's
    // own __init__ tolerates the extra arguments because tp_new is overridden. There is no
    // traverse slot either, in keeping with the flags of the spec, which don't ask for garbage
    // collection. The class goes on using the method and getset arrays after it is made, so they
    // can't be temporaries.
    static inline PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(Calls::tp_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(Calls::tp_dealloc)},
        {Py_tp_methods, methods},
        {Py_tp_getset, getset_table()},
        {0, nullptr}, // terminator
    };

    // CPython splits the name at its last dot into __module__ and __name__. Py_TPFLAGS_DEFAULT
    // leaves out Py_TPFLAGS_BASETYPE, so Python code can't subclass a batch, and leaves out
    // Py_TPFLAGS_HAVE_GC, so a reference cycle running through a batch isn't collected. The class
    // isn't marked immutable either, and BatchType::type() relies on that when it sets the
    // description attribute on the finished class. An item size of 0 means that every instance has
    // the fixed size of BatchObject.
    static inline PyType_Spec spec = {
        .name = BatchNames<Env>::qualified_name.text,
        .basicsize = static_cast<int>(sizeof(BatchObject<Env>)),
        .itemsize = 0,
        .flags = Py_TPFLAGS_DEFAULT,
        .slots = slots,
    };
};

} // namespace tevrin::engine

// A batch class's constructor keywords, read the same way for every
// environment, so compiled once (make_keywords.cpp), not once a class: the
// engine's own (max_episode_steps, autoreset, num_threads, a model's
// xml_file) and the environment's make keywords, each into its slots.
#pragma once

#include "binding/object_ref.hpp"
#include "binding/result.hpp"
#include "engine/batch_lanes.hpp"
#include "envs/environment.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tevrin::engine {

// The keyword values a batch class takes at most, a range counting two.
inline constexpr std::size_t max_keyword_slots = 32;

// What a batch class's constructor takes beyond num_envs.
struct MakeKeywordRules {
    // The class's name, as its messages spell it ("CartPoleBatch").
    std::string_view class_name;
    std::span<const envs::Keyword> keywords;
    // A model environment's xml_file (kept as given, a str).
    bool takes_xml_file;
    // A declared environment's text keywords (kept as text, by keyword).
    bool takes_text;
};

// The constructor's keywords as read: the defaults where not given.
struct MakeKeywords {
    std::int32_t max_episode_steps = 0;
    Autoreset autoreset = Autoreset::next_step;
    int threads = 1;
    // Each make keyword's slots, in the order of the keywords; slot_of[k]
    // is keyword k's first.
    double values[max_keyword_slots] = {};
    std::size_t slot_of[max_keyword_slots] = {};
    // The text keywords' values, by keyword.
    std::string texts[max_keyword_slots];
    Ref xml_file;
};

// Reads `kwargs` (null for none) against `rules` into `into`, defaults first;
// a keyword the class does not take, or a value the keyword refuses, is the
// error.
[[nodiscard]] Status read_make_keywords(const MakeKeywordRules& rules, PyObject* kwargs, MakeKeywords& into);

[[nodiscard]] Result<Autoreset> autoreset_named(PyObject* name);
[[nodiscard]] const char* autoreset_name(Autoreset mode) noexcept;
// num_threads: None (every usable core) or 1 .. max_batch_threads.
[[nodiscard]] Result<int> thread_count(PyObject* value);
// One make keyword's value, read as Gymnasium's arithmetic would use it,
// into its slots.
[[nodiscard]] Status read_keyword(const envs::Keyword& keyword, PyObject* value, double* slots);

} // namespace tevrin::engine

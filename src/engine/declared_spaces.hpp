// What the engine makes of the spaces, infos and keywords that an
// environment declares (envs/spaces.hpp, envs/environment.hpp): the make
// keywords that are not numbers (a text, a sequence of numbers) read from
// their Python values, and the layout dict from which the front ends make
// Gymnasium's spaces and info dicts.
#pragma once

#include "binding/object_ref.hpp"
#include "binding/result.hpp"
#include "envs/environment.hpp"
#include "envs/spaces.hpp"

#include <span>
#include <string>

namespace tevrin::engine {

// A `numbers` keyword: `count` numbers, then whether each was a Python int.
[[nodiscard]] Status read_numbers_keyword(const envs::Keyword& keyword, PyObject* value, double* slots);

// A `text` keyword: None (slot 0), a str, or a sequence of rows, each a str,
// bytes or a sequence of one-character str, joined by newlines (slot 1).
[[nodiscard]] Status read_text_keyword(const envs::Keyword& keyword, PyObject* value, std::string& text, double* slot);

// A text or numbers keyword's entry of the description dict: (name, kind,
// default).
[[nodiscard]] Ref declared_keyword_entry(const envs::Keyword& keyword);

// {"observation_space": ..., "action_space": ..., "info": ..., "reset_info": ...,
//  "observation_width": ...}: each space as nested tuples, ("Discrete", n,
// start), ("Box", shape, dtype, low, high), ("MultiDiscrete", nvec, dtype),
// ("MultiBinary", n), ("Tuple", (child, ...)), ("Dict", ((key, child), ...));
// each info field as (name, kind, width, dtype).
[[nodiscard]] Result<Ref> declared_layout(const envs::Spaces& spaces, std::span<const envs::InfoField> step_info,
                                          std::span<const envs::InfoField> reset_info);

} // namespace tevrin::engine

// The constructor keywords of every batch class, read by one function for
// all of them: their names and kinds come from the environment's
// description, which is data, so nothing here depends on the environment.
#include "engine/make_keywords.hpp"

#include "binding/call_frame.hpp"
#include "binding/errors.hpp"
#include "binding/text.hpp"
#include "engine/declared_spaces.hpp"
#include "engine/thread_pool.hpp"

#include <limits>
#include <optional>

namespace tevrin::engine {

// A name that is not a str, or one for which utf8_of gives nothing, leaves the optional empty. An
// empty optional equals none of the literals below, so such values reach the same ValueError as an
// unknown name.
Result<Autoreset> autoreset_named(PyObject* name)
{
    const std::optional<std::string> text = PyUnicode_Check(name) ? utf8_of(name) : std::nullopt;
    if (text == "next_step") {
        return Autoreset::next_step;
    }
    if (text == "same_step") {
        return Autoreset::same_step;
    }
    if (text == "disabled") {
        return Autoreset::disabled;
    }
    if (text == "never") {
        return Autoreset::never;
    }
    return make_error(PyExc_ValueError,
                      "autoreset must be 'next_step', 'same_step', 'disabled' or 'never', got " + text_of(name));
}

// The inverse of autoreset_named: the two lists of names must stay the same for a mode to survive
// the round trip.
const char* autoreset_name(Autoreset mode) noexcept
{
    switch (mode) {
    case Autoreset::next_step:
        return "next_step";
    case Autoreset::same_step:
        return "same_step";
    case Autoreset::disabled:
        return "disabled";
    case Autoreset::never:
        return "never";
    }
    // Reached only by a value outside the enumerators. The switch has no default label, so a
    // compiler that warns on unhandled enumerators can point out a newly added mode.
    return "next_step";
}

// None takes usable_cores(), the same default that read_make_keywords sets when the keyword is
// absent. A bool is a Python int, so True reads as 1 and False is refused by the range check.
Result<int> thread_count(PyObject* value)
{
    if (value == Py_None) {
        return usable_cores();
    }
    const long count = python_call(PyLong_AsLong, value);
    // -1 is both the error value and a number a caller can pass, so only a pending exception tells
    // them apart. A plain -1 goes on to the range check and gets its ValueError.
    if (count == -1 && PyErr_Occurred()) {
        return reported_error();
    }
    if (count < 1 || count > max_batch_threads) {
        return make_error(PyExc_ValueError, "num_threads must be None (every usable core) or 1 .. " +
                                                std::to_string(max_batch_threads) + ", got " + std::to_string(count));
    }
    return static_cast<int>(count);
}

namespace {

// Integers a double holds exactly, every one of them.
constexpr long long exact_integer_limit = 1LL << 53;

// Takes the offending value as text, because one past 64 bits has no long long to print.
[[gnu::cold, gnu::noinline]] PyError integer_beyond(const envs::Keyword& keyword, const std::string& got)
{
    return make_error(PyExc_ValueError,
                      std::string(keyword.name) + " must be an integer within -2**53 .. 2**53, got " + got);
}

Status read_integer_keyword(const envs::Keyword& keyword, PyObject* value, double* slots)
{
    // operator.index's own refusal of a float or a str, and its 1 for True.
    Ref index = Ref::steal(python_call(PyNumber_Index, value));
    if (!index) {
        return reported_error();
    }
    // Past 64 bits the call returns -1 with overflow set to -1 or 1 and no exception pending, so
    // the error test below lets it through and overflow needs a test of its own.
    int overflow = 0;
    const long long number = python_call(PyLong_AsLongLongAndOverflow, index.get(), &overflow);
    if (number == -1 && PyErr_Occurred()) {
        return reported_error();
    }
    // Not str() of an int past 64 bits: a long enough one is more digits
    // than str() converts.
    if (overflow != 0) {
        return integer_beyond(keyword, overflow < 0 ? "one below -2**63" : "one above 2**63 - 1");
    }
    // Both ends are accepted. One past them would change silently in the slot: 2**53 + 1 =
    // 9007199254740993 becomes 9007199254740992 as a double.
    if (number < -exact_integer_limit || number > exact_integer_limit) {
        return integer_beyond(keyword, std::to_string(number));
    }
    slots[0] = static_cast<double>(number);
    return ok;
}

// `2 * value` as the reference computes a size with it: its TypeError as it
// stands (None), or one of ours where the product is no integer (a str, a
// float); then the value's truth.
Status read_counted_flag(const envs::Keyword& keyword, PyObject* value, double* slots)
{
    Ref two = Ref::steal(python_call(PyLong_FromLong, 2L));
    if (!two) {
        return reported_error();
    }
    // The product serves only as a type test. True gives 2 and 3 gives 6, which pass; 'ab' gives
    // 'abab' and 1.5 gives 3.0, which have no index and are refused below; None raises here.
    Ref product = Ref::steal(python_call(PyNumber_Multiply, two.get(), value));
    if (!product) {
        return reported_error();
    }
    if (PyIndex_Check(product.get()) == 0) {
        return make_error(PyExc_TypeError, std::string(keyword.name) +
                                               " must be a bool or an int (Gymnasium counts it into the "
                                               "observation's size), got " +
                                               type_name_of(value));
    }
    const int truth = python_call(PyObject_IsTrue, value);
    if (truth < 0) {
        return reported_error();
    }
    // The slot holds the truth, 0 or 1, not the count: a value of 3 is stored as 1.
    slots[0] = truth;
    return ok;
}

} // namespace

// Writes from slots[0] on, and the caller must supply as many slots as the kind takes: a range
// fills two. After a failure the slots may be half written, as when a range's low converts and its
// high does not.
Status read_keyword(const envs::Keyword& keyword, PyObject* value, double* slots)
{
    switch (keyword.kind) {
    case envs::KeywordKind::flag: {
        const int truth = python_call(PyObject_IsTrue, value);
        if (truth < 0) {
            return reported_error();
        }
        slots[0] = truth;
        return ok;
    }
    case envs::KeywordKind::number: {
        // Accepts whatever Python converts to a float, ints included. As with the integers, -1.0
        // is an error only with an exception pending.
        const double number = python_call(PyFloat_AsDouble, value);
        if (number == -1.0 && PyErr_Occurred()) {
            return reported_error();
        }
        slots[0] = number;
        return ok;
    }
    case envs::KeywordKind::integer:
        return read_integer_keyword(keyword, value, slots);
    case envs::KeywordKind::numbers:
        return read_numbers_keyword(keyword, value, slots);
    case envs::KeywordKind::text:
        // Held as text, not in slots: read_text_keyword.
        return make_error(PyExc_TypeError, std::string(keyword.name) + " is a text keyword");
    case envs::KeywordKind::counted_flag:
        return read_counted_flag(keyword, value, slots);
    case envs::KeywordKind::index_or_name:
        // NaN marks that a name was given, which no integer read below can produce. The name
        // itself is not kept in the slot.
        if (PyUnicode_Check(value) || PyBytes_Check(value)) {
            slots[0] = std::numeric_limits<double>::quiet_NaN();
            return ok;
        }
        return read_integer_keyword(keyword, value, slots);
    // Leaves the switch for the pair code below; every other case returns.
    case envs::KeywordKind::range:
        break;
    }
    // A (low, high) pair, as the reference unpacks it.
    Ref pair = Ref::steal(python_call(PySequence_Tuple, value));
    if (!pair) {
        return reported_error();
    }
    // Any iterable of two items gets this far. The str 'ab' becomes ('a', 'b') and is refused only
    // when 'a' fails to convert to a float.
    if (PyTuple_GET_SIZE(pair.get()) != 2) {
        return make_error(PyExc_ValueError,
                          std::string(keyword.name) + " must be a pair (low, high), got " + text_of(value));
    }
    for (Py_ssize_t k = 0; k < 2; ++k) {
        const double number = python_call(PyFloat_AsDouble, PyTuple_GET_ITEM(pair.get(), k));
        if (number == -1.0 && PyErr_Occurred()) {
            return reported_error();
        }
        slots[k] = number;
    }
    return ok;
}

namespace {

// Takes the key object rather than its UTF-8 text, since a key without such text is reported here
// too.
[[gnu::cold]] PyError keyword_problem(std::string_view class_name, std::string_view what, PyObject* name)
{
    return make_error(PyExc_TypeError,
                      std::string(class_name) + "() " + std::string(what) + " '" + text_of(name) + "'");
}

// Lays the keywords out one after another in values and records where each starts. With keywords
// that take 1, 2 and 1 slots, slot_of becomes 0, 1, 3. read_one finds a keyword's slots through
// this table, so this must run before it.
void set_defaults(const MakeKeywordRules& rules, MakeKeywords& into)
{
    std::size_t slot = 0;
    for (std::size_t k = 0; k < rules.keywords.size(); ++k) {
        const envs::Keyword& keyword = rules.keywords[k];
        into.slot_of[k] = slot;
        into.values[slot] = keyword.default_value;
        if (keyword.kind == envs::KeywordKind::range) {
            into.values[slot + 1] = keyword.default_high;
        } else if (keyword.kind == envs::KeywordKind::numbers) {
            // Overwrites the default_value just stored, starting from the same slot; with no
            // default numbers that value stays.
            for (std::size_t d = 0; d < keyword.default_numbers.size(); ++d) {
                into.values[slot + d] = keyword.default_numbers[d];
            }
        }
        // Texts are indexed by the keyword's position k, not by its slot.
        if (rules.takes_text && keyword.kind == envs::KeywordKind::text) {
            into.texts[k] = keyword.default_text;
        }
        // The step must cover all that the readers write for this kind, or one keyword's value
        // would run into the next one's slots.
        slot += envs::keyword_slots(keyword);
    }
}

Status read_max_episode_steps(PyObject* value, MakeKeywords& into)
{
    // None leaves the field as the caller's MakeKeywords had it.
    if (value == Py_None) {
        return ok;
    }
    const long steps = python_call(PyLong_AsLong, value);
    if (steps == -1 && PyErr_Occurred()) {
        return reported_error();
    }
    // Checked while still a long, before the cast to 32 bits could change the value. 0 is
    // accepted.
    if (steps < 0 || steps > std::numeric_limits<std::int32_t>::max()) {
        return make_error(PyExc_ValueError,
                          "max_episode_steps must be None or within 0 .. 2**31 - 1, got " + std::to_string(steps));
    }
    into.max_episode_steps = static_cast<std::int32_t>(steps);
    return ok;
}

// The keyword `name` (`key` as given), one of the engine's or of the
// environment's.
Status read_one(const MakeKeywordRules& rules, std::string_view name, PyObject* key, PyObject* value,
                MakeKeywords& into)
{
    // The engine's own names are tested first, so an environment's keyword of the same name would
    // never be reached.
    if (name == "max_episode_steps") {
        return read_max_episode_steps(value, into);
    }
    if (name == "autoreset") {
        Result<Autoreset> mode = autoreset_named(value);
        if (!mode) {
            return std::move(mode).error();
        }
        into.autoreset = mode.value();
        return ok;
    }
    // For a class that takes no xml_file, the name goes on to the search of the environment's
    // keywords and is refused as unexpected unless declared there.
    if (rules.takes_xml_file && name == "xml_file") {
        if (!PyUnicode_Check(value)) {
            return make_error(PyExc_TypeError, "xml_file must be a str, got " + type_name_of(value));
        }
        into.xml_file = Ref::borrow(value);
        return ok;
    }
    if (name == "num_threads") {
        Result<int> count = thread_count(value);
        if (!count) {
            return std::move(count).error();
        }
        into.threads = count.value();
        return ok;
    }
    std::size_t k = 0;
    while (k < rules.keywords.size() && rules.keywords[k].name != name) {
        ++k;
    }
    if (k == rules.keywords.size()) {
        return keyword_problem(rules.class_name, "got an unexpected keyword argument", key);
    }
    const envs::Keyword& keyword = rules.keywords[k];
    double* slots = into.values + into.slot_of[k];
    // Without takes_text a text keyword goes to read_keyword, which refuses it with a TypeError.
    if (rules.takes_text && keyword.kind == envs::KeywordKind::text) {
        return read_text_keyword(keyword, value, into.texts[k], slots);
    }
    return read_keyword(keyword, value, slots);
}

} // namespace

// Defaults go in first and each given keyword overwrites its own, so an absent one keeps its
// default. The first failure ends the reading with earlier keywords already stored, so into is
// complete only when the status is ok.
Status read_make_keywords(const MakeKeywordRules& rules, PyObject* kwargs, MakeKeywords& into)
{
    into.threads = usable_cores();
    set_defaults(rules, into);
    if (kwargs == nullptr) {
        return ok;
    }
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    // PyDict_Next lends key and value without a new reference, and position is its cursor, which
    // must start at 0 and be left alone between calls.
    while (PyDict_Next(kwargs, &position, &key, &value)) {
        if (!PyUnicode_Check(key)) {
            return make_error(PyExc_TypeError, "keywords must be strings");
        }
        const std::optional<std::string> name = utf8_of(key);
        // A key without UTF-8 text can match no declared name, so it is reported like any unknown
        // keyword.
        if (!name) {
            return keyword_problem(rules.class_name, "got an unexpected keyword argument", key);
        }
        if (Status read = read_one(rules, *name, key, value, into); !read) {
            return read;
        }
    }
    return ok;
}

} // namespace tevrin::engine

// Reading a caller's batch of actions.
#include "engine/actions.hpp"

#include "binding/buffer_format.hpp"
#include "binding/errors.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace tevrin::engine {
namespace {

// Gives the item size that load_integer will read for a code, or 0 for a code that is no integer.
// Both layouts compare it with the buffer's itemsize, so 'f' and '?' (0 here) fail as integers,
// and so does an 'l' whose items are 4 bytes wide.
[[nodiscard]] Py_ssize_t integer_size(char code) noexcept
{
    switch (code) {
    case 'b':
    case 'B':
        return 1;
    case 'h':
    case 'H':
        return 2;
    case 'i':
    case 'I':
        return 4;
    case 'l':
    case 'L':
    case 'q':
    case 'Q':
    case 'n':
    case 'N':
        return 8;
    default:
        return 0;
    }
}

template <class T>
[[nodiscard]] T load(const char* at, bool swapped) noexcept
{
    T value;
    // A caller's strides may leave an item unaligned, so it is copied out rather than read through
    // a cast pointer.
    std::memcpy(&value, at, sizeof value);
    if constexpr (sizeof(T) > 1) {
        // Reverses the bytes of a value stored in the other byte order: an int16 1 that loads as
        // 256 becomes 1 again. One-byte types have no order to undo.
        if (swapped) {
            unsigned char bytes[sizeof(T)];
            std::memcpy(bytes, &value, sizeof value);
            for (std::size_t i = 0; i < sizeof(T) / 2; ++i) {
                std::swap(bytes[i], bytes[sizeof(T) - 1 - i]);
            }
            std::memcpy(&value, bytes, sizeof value);
        }
    }
    return value;
}

// An integer widened without loss: sign and magnitude.
struct Wide {
    bool negative;
    // Reaches 2**64 - 1 for unsigned items and 2**63 for negative ones, a span no single 64-bit
    // integer type covers.
    std::uint64_t magnitude;
};

[[nodiscard]] Wide load_integer(const char* at, char code, bool swapped) noexcept
{
    auto signed_value = [](std::int64_t v) {
        // Negating in unsigned arithmetic avoids signed overflow: -5 gives 5, and the lowest int64
        // gives 2**63. Zero is never marked negative.
        return Wide{v < 0, v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v)};
    };
    switch (code) {
    case 'b':
        return signed_value(load<std::int8_t>(at, swapped));
    case 'B':
        return {false, load<std::uint8_t>(at, swapped)};
    case 'h':
        return signed_value(load<std::int16_t>(at, swapped));
    case 'H':
        return {false, load<std::uint16_t>(at, swapped)};
    case 'i':
        return signed_value(load<std::int32_t>(at, swapped));
    case 'I':
        return {false, load<std::uint32_t>(at, swapped)};
    case 'l':
    case 'q':
    case 'n':
        return signed_value(load<std::int64_t>(at, swapped));
    // Only 'L', 'Q' and 'N' arrive here, since the layouts have refused codes unknown to
    // integer_size and gather_box handles the floating ones and '?' itself.
    default:
        return {false, load<std::uint64_t>(at, swapped)};
    }
}

// A half-precision value as a double (exact: every half is a float).
[[nodiscard]] double half_to_double(std::uint16_t bits) noexcept
{
    const int sign = (bits >> 15) & 1;
    const int exponent = (bits >> 10) & 0x1f;
    const int fraction = bits & 0x3ff;
    double value = 0.0;
    // Zero and the subnormals have no implied leading bit, so the fraction counts units of 2**-24.
    if (exponent == 0) {
        value = std::ldexp(static_cast<double>(fraction), -24);
    } else if (exponent == 0x1f) {
        value = fraction != 0 ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity();
    } else {
        // Adds the implied leading bit: 0x3c00 has exponent 15 and fraction 0, so 1024 * 2**-10 =
        // 1.0.
        value = std::ldexp(static_cast<double>(fraction + 0x400), exponent - 25);
    }
    // The sign goes on last, so 0x8000 becomes -0.0 and infinities keep theirs.
    return sign != 0 ? -value : value;
}

[[gnu::cold, gnu::noinline]] PyError wrong_shape(const Py_buffer& view, Py_ssize_t num_envs, const std::string& wanted)
{
    return make_error(PyExc_ValueError, "actions must have shape " + wanted + " (one action per environment of " +
                                            std::to_string(num_envs) + "), got shape " + shape_text(view));
}

[[gnu::cold, gnu::noinline]] PyError wrong_type(const Py_buffer& view, const char* wanted)
{
    return make_error(PyExc_TypeError, std::string("actions must be ") + wanted + ", not buffer format '" +
                                           format_text(view.format) + "'");
}

} // namespace

Result<ActionLayout> discrete_layout(const Py_buffer& view, Py_ssize_t num_envs)
{
    const ItemCode item = item_code(view.format);
    // gather_discrete reads as many bytes as the code implies, so a size that disagrees with the
    // code must be refused here.
    if (item.code == 0 || integer_size(item.code) != view.itemsize) {
        return wrong_type(view, "integers");
    }
    // A column is read through strides[0] alone, as its second axis has one entry. Testing ndim
    // first keeps shape[1] from being read on a one-dimensional buffer.
    const bool column = view.ndim == 2 && view.shape[1] == 1;
    if ((view.ndim != 1 && !column) || view.shape[0] != num_envs) {
        return wrong_shape(view, num_envs, "(" + std::to_string(num_envs) + ",)");
    }
    // The layout points into the caller's memory and owns nothing, so the buffer must stay held
    // until the gather is done.
    return ActionLayout{
        .base = static_cast<const char*>(view.buf),
        .lane_stride = view.strides[0],
        .value_stride = 0,
        .code = item.code,
        .swapped = item.swapped,
        .values_per_lane = 1,
    };
}

Result<ActionLayout> box_layout(const Py_buffer& view, Py_ssize_t num_envs, int size)
{
    const ItemCode item = item_code(view.format);
    // Every type a Box's contains() takes (np.can_cast to float32: bools and
    // integers too) and Gymnasium's environments step.
    const bool floating = (item.code == 'f' && view.itemsize == 4) || (item.code == 'd' && view.itemsize == 8) ||
                          (item.code == 'e' && view.itemsize == 2) || (item.code == '?' && view.itemsize == 1);
    if (item.code == 0 || (!floating && integer_size(item.code) != view.itemsize)) {
        return wrong_type(view, "numbers (float32 or float64)");
    }
    // Unlike a discrete batch, a box of size 1 still needs both axes: for 4 environments, (4, 1)
    // passes and (4,) is refused.
    if (view.ndim != 2 || view.shape[0] != num_envs || view.shape[1] != size) {
        return wrong_shape(view, num_envs, "(" + std::to_string(num_envs) + ", " + std::to_string(size) + ")");
    }
    return ActionLayout{
        .base = static_cast<const char*>(view.buf),
        .lane_stride = view.strides[0],
        .value_stride = view.strides[1],
        .code = item.code,
        .swapped = item.swapped,
        .values_per_lane = size,
    };
}

OutsideAction gather_discrete(const ActionLayout& layout, Py_ssize_t num_envs, std::int64_t count,
                              const std::uint8_t* skip, std::int32_t* out) noexcept
{
    const auto limit = static_cast<std::uint64_t>(count);
    // The common buffer, native int64 in a row, read as such.
    if ((layout.code == 'l' || layout.code == 'q') && !layout.swapped && layout.lane_stride == 8) {
        const char* at = layout.base;
        for (Py_ssize_t lane = 0; lane < num_envs; ++lane, at += 8) {
            std::int64_t value;
            std::memcpy(&value, at, sizeof value);
            // One unsigned comparison catches both ends: -1 becomes 2**64 - 1, far above any
            // limit. A skipped lane passes whatever it holds, so its entry in `out` is no checked
            // action.
            if (static_cast<std::uint64_t>(value) >= limit && (skip == nullptr || skip[lane] == 0)) [[unlikely]] {
                const bool negative = value < 0;
                // Stops at the first bad lane, leaving `out` unwritten from that lane on.
                return {lane, negative,
                        negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value)};
            }
            // Above 2**31 - 1 the stored value turns negative: 3000000000 is held as -1294967296,
            // and a reader gets it back by converting to uint32.
            out[lane] = static_cast<std::int32_t>(value);
        }
        return {-1, false, 0};
    }
    const char* at = layout.base;
    for (Py_ssize_t lane = 0; lane < num_envs; ++lane, at += layout.lane_stride) {
        // Keeping the sign apart lets a uint64 above the int64 range be refused and reported at
        // its true value, not as a negative number.
        const Wide value = load_integer(at, layout.code, layout.swapped);
        if ((value.negative || value.magnitude >= limit) && (skip == nullptr || skip[lane] == 0)) [[unlikely]] {
            return {lane, value.negative, value.magnitude};
        }
        out[lane] = value.negative ? 0 : static_cast<std::int32_t>(value.magnitude);
    }
    return {-1, false, 0};
}

envs::ActionPrecision gather_box(const ActionLayout& layout, Py_ssize_t num_envs, double* out) noexcept
{
    const int size = layout.values_per_lane;
    for (Py_ssize_t lane = 0; lane < num_envs; ++lane) {
        const char* row = layout.base + lane * layout.lane_stride;
        for (int j = 0; j < size; ++j) {
            // Separate strides let any memory order work: a column-major float32 batch of shape
            // (3, 2) has strides 4 and 12, so lane 1's value 1 lies at byte 16.
            const char* at = row + j * layout.value_stride;
            double value = 0.0;
            switch (layout.code) {
            case 'f':
                value = load<float>(at, layout.swapped);
                break;
            case 'd':
                value = load<double>(at, layout.swapped);
                break;
            case 'e':
                value = half_to_double(load<std::uint16_t>(at, layout.swapped));
                break;
            case '?':
                // As NumPy casts a bool: any byte but 0 is True.
                value = load<std::uint8_t>(at, false) != 0 ? 1.0 : 0.0;
                break;
            default: {
                const Wide wide = load_integer(at, layout.code, layout.swapped);
                // Integers beyond 2**53 may round here to a neighbouring double.
                value = static_cast<double>(wide.magnitude);
                value = wide.negative ? -value : value;
            }
            }
            // `out` is packed by lane whatever the source's strides, and needs num_envs * size
            // entries: with size 4, lane 2's value 1 goes to index 9. No range is checked, and NaN
            // passes through.
            out[lane * size + j] = value;
        }
    }
    switch (layout.code) {
    case 'f':
        return envs::ActionPrecision::float32;
    case 'e':
        return envs::ActionPrecision::float16;
    // Integers and bools count as float64, along with 'd'.
    default:
        return envs::ActionPrecision::float64;
    }
}

PyError action_outside(const OutsideAction& outside, std::int64_t count)
{
    // Takes an outcome whose lane is not -1. The sign is written as text because the magnitude is
    // unsigned; with count 3, a 5 in lane 1 reads "actions[1] = 5 is not in Discrete(3): actions
    // run from 0 to 2".
    const std::string value = (outside.negative ? "-" : "") + std::to_string(outside.magnitude);
    return make_error(PyExc_ValueError, "actions[" + std::to_string(outside.lane) + "] = " + value +
                                            " is not in Discrete(" + std::to_string(count) +
                                            "): actions run from 0 to " + std::to_string(count - 1));
}

} // namespace tevrin::engine

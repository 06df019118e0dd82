// The choice of batch kernels: AVX2 where the processor has it, the
// baseline ones elsewhere, made once when the library is loaded.
#include "vector/batch_kernels.hpp"

#include <cstdlib>
#include <cstring>

namespace tevrin::vector {
namespace {

struct KernelSet {
    const char* name;
    bool (*take_actions)(ActionBatch, ActionBounds, std::int32_t, std::int32_t*) noexcept;
    std::ptrdiff_t (*step_lanes)(const std::int32_t*, const StepSettings&, Lanes, const Outputs&) noexcept;
};

#if TEVRIN_AVX2_KERNELS
constexpr const char* accepted_choices = "'baseline' and 'avx2'";
#else
constexpr const char* accepted_choices = "'baseline'";
#endif

// A value of TEVRIN_VECTOR_KERNELS that is none of the accepted ones, kept
// from the load for the module's warning; empty when there is none. Long
// values are cut: the warning shows what they start with.
char ignored_choice[256] = "";

KernelSet chosen_kernels() noexcept
{
    const KernelSet fallback{"baseline", baseline::take_actions, baseline::step_lanes};
    const char* asked = std::getenv("TEVRIN_VECTOR_KERNELS");
    const bool wants_baseline = asked != nullptr && std::strcmp(asked, "baseline") == 0;
    bool accepted = asked == nullptr || asked[0] == '\0' || wants_baseline;
#if TEVRIN_AVX2_KERNELS
    accepted = accepted || std::strcmp(asked, "avx2") == 0;
#endif
    if (!accepted) {
        std::memcpy(ignored_choice, asked, strnlen(asked, sizeof ignored_choice - 1));
    }
#if TEVRIN_AVX2_KERNELS
    // Before static constructors run, the processor's features must be read
    // explicitly.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && !wants_baseline) {
        return {"avx2", avx2::take_actions, avx2::step_lanes};
    }
#endif
    return fallback;
}

// Filled when the library is loaded, never changed.
const KernelSet kernels = chosen_kernels();

} // namespace

bool take_actions(ActionBatch actions, ActionBounds bounds, std::int32_t offset, std::int32_t* taken) noexcept
{
    return kernels.take_actions(actions, bounds, offset, taken);
}

// Reporting and resetting are not worth a choice: the baseline ones. The
// search for the lane at fault runs only once the whole batch has been found
// to hold an action outside the bounds.
OutsideAction first_outside_taking(ActionBatch actions, ActionBounds bounds, std::int32_t offset, std::int32_t* taken,
                                   const std::int32_t* elapsed, std::int32_t limit) noexcept
{
    return baseline::first_outside_taking(actions, bounds, offset, taken, elapsed, limit);
}

std::ptrdiff_t step_lanes(const std::int32_t* taken, const StepSettings& settings, Lanes lanes,
                          const Outputs& outputs) noexcept
{
    return kernels.step_lanes(taken, settings, lanes, outputs);
}

void reset_lanes(Lanes lanes, const Outputs& outputs) noexcept { baseline::reset_lanes(lanes, outputs); }

const char* kernels_in_use() noexcept { return kernels.name; }

const char* accepted_kernel_choices() noexcept { return accepted_choices; }

const char* ignored_kernel_choice() noexcept { return ignored_choice[0] != '\0' ? ignored_choice : nullptr; }

} // namespace tevrin::vector

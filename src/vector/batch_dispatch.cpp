// The choice of batch kernels: AVX2 where the processor has it, the
// baseline ones elsewhere, made once when the library is loaded.
#include "vector/batch_kernels.hpp"

#include <cstdlib>
#include <cstring>

namespace tevrin::vector {
namespace {

struct KernelSet {
    const char* name;
    std::ptrdiff_t (*first_action_outside)(ActionBatch, ActionBounds) noexcept;
    std::ptrdiff_t (*step_lanes)(ActionBatch, const StepSettings&, Lanes, const Outputs&) noexcept;
};

KernelSet chosen_kernels() noexcept
{
    const KernelSet fallback{"baseline", baseline::first_action_outside, baseline::step_lanes};
#if TEVRIN_AVX2_KERNELS
    // Before static constructors run, the processor's features must be read
    // explicitly.
    __builtin_cpu_init();
    const char* asked = std::getenv("TEVRIN_VECTOR_KERNELS");
    if (__builtin_cpu_supports("avx2") && (asked == nullptr || std::strcmp(asked, "baseline") != 0)) {
        return {"avx2", avx2::first_action_outside, avx2::step_lanes};
    }
#endif
    return fallback;
}

// Filled when the library is loaded, never changed.
const KernelSet kernels = chosen_kernels();

} // namespace

std::ptrdiff_t first_action_outside(ActionBatch actions, ActionBounds bounds) noexcept
{
    return kernels.first_action_outside(actions, bounds);
}

// Reporting and resetting are not worth a choice: the baseline ones. The
// search among the lanes that step runs only once the whole batch has been
// found to hold an action outside the bounds.
std::ptrdiff_t first_stepping_action_outside(ActionBatch actions, ActionBounds bounds, const std::int32_t* elapsed,
                                             std::int32_t limit) noexcept
{
    return baseline::first_stepping_action_outside(actions, bounds, elapsed, limit);
}

ActionValue action_at(ActionBatch actions, std::ptrdiff_t index) noexcept
{
    return baseline::action_at(actions, index);
}

std::ptrdiff_t step_lanes(ActionBatch actions, const StepSettings& settings, Lanes lanes,
                          const Outputs& outputs) noexcept
{
    return kernels.step_lanes(actions, settings, lanes, outputs);
}

void reset_lanes(Lanes lanes, const Outputs& outputs) noexcept { baseline::reset_lanes(lanes, outputs); }

const char* kernels_in_use() noexcept { return kernels.name; }

} // namespace tevrin::vector

// The thread-local cell of Box2D's failed assertions (box2d_assert.hpp).
#include "box2d/box2d_assert.hpp"

namespace tevrin::box2d {
namespace {

thread_local const char* failed_expression = "";

} // namespace

void note_failed_assertion(const char* expression) noexcept { failed_expression = expression; }

const char* last_failed_assertion() noexcept { return failed_expression; }

} // namespace tevrin::box2d

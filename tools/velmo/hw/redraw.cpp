/*
 * Grants draws by time; a refused call leaves last_ unmoved, so frequent calls cannot postpone the
 * next draw.
 */
#include "hw/redraw.hpp"

namespace velmo::hw {

bool RedrawLimiter::should_draw(Clock::time_point now, bool final) {
    if (!final && drawn_ && now - last_ < interval_) return false;
    drawn_ = true;
    last_ = now;
    return true;
}

} // namespace velmo::hw

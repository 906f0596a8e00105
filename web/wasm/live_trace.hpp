// SPDX-License-Identifier: MIT
// The live trace of the browser build: every byte on the line, with the
// protocol events the tool's decoder tells, handed to the page as it passes.
#ifndef VELMO_WEB_LIVE_TRACE_HPP
#define VELMO_WEB_LIVE_TRACE_HPP

#include <cstdint>

#include "trace/byte_observer.hpp"

namespace velmo::web {

void trace_byte(velmo::trace::Side from, uint8_t byte);

} // namespace velmo::web

#endif

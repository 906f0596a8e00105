// SPDX-License-Identifier: MIT
// Made from a constant the line cannot hold, a velmo::LineTimeout does not
// compile. Each case is compiled alone and must fail with the fault named;
// case 0 is the control that must compile.
#include <chrono>
#include <cstdint>

#include "velmo.hpp"

#if VELMO_CASE == 0
constexpr velmo::LineTimeout kFits{255};
constexpr velmo::LineTimeout kFitsToo{std::chrono::milliseconds{2500}};
#elif VELMO_CASE == 1
constexpr velmo::LineTimeout kTooLong{256};
#elif VELMO_CASE == 2
constexpr velmo::LineTimeout kTooLong{std::chrono::seconds{26}};
#elif VELMO_CASE == 3
constexpr velmo::LineTimeout kNegative{std::chrono::seconds{-1}};
#elif VELMO_CASE == 4
constexpr velmo::LineTimeout kFraction{std::chrono::milliseconds{150}};
#elif VELMO_CASE == 5
velmo::LineTimeout from_a_variable(uint32_t tenths) { return velmo::LineTimeout{tenths}; }
#endif

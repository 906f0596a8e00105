// SPDX-License-Identifier: MIT
// What the units of the core share: filling a problem and handing text out
// through a caller's buffer.
#ifndef VELMO_CORE_INTERNAL_HPP
#define VELMO_CORE_INTERNAL_HPP

#include <cstddef>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include "velmo-core.h"
#include "velmo.hpp"

namespace velmo::core {

// Copies `text` into `out` as snprintf() would: at most size - 1 bytes and
// a NUL; returns the length of the whole text.
inline std::size_t hand_out(std::string_view text, char* out, std::size_t size) {
    if (out != nullptr && size > 0) {
        const std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
        if (n > 0) std::memcpy(out, text.data(), n);
        out[n] = '\0';
    }
    return text.size();
}

// Fills `problem` (may be NULL) and gives the failure result, 1.
int32_t fail(velmocore_problem* problem, int32_t failure_class, std::string_view message,
             int32_t status = 0, int32_t error_number = 0);

// Fills `problem` (may be NULL) for success: class OK, no words. Every call
// that fills a problem starts with it.
void succeed(velmocore_problem* problem);

// Adds a warning to a problem that is being filled.
void warn(velmocore_problem* problem, std::string_view warning);

// A refusal of what cannot go on the line.
inline int32_t refuse(velmocore_problem* problem, std::string_view message) {
    return fail(problem, VELMOCORE_REFUSED, message);
}

// Runs `body`, turning an exception it throws into a failure: nothing the
// core throws leaves it.
template <class Body> int32_t guarded(velmocore_problem* problem, Body body) noexcept {
#if defined(__cpp_exceptions)
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return fail(problem, VELMOCORE_FAILED, "out of memory");
    } catch (const std::exception& e) {
        return fail(problem, VELMOCORE_FAILED, e.what());
    } catch (...) {
        return fail(problem, VELMOCORE_FAILED, "an unexpected failure");
    }
#else
    // Built without exceptions (the page's module), nothing can be thrown.
    static_cast<void>(problem);
    return body();
#endif
}

// hand_out() of the text that `make` makes; an empty text when making it
// failed (no memory), so that no exception leaves a text-out call.
template <class Make> std::size_t handed_text(char* out, std::size_t size, Make make) noexcept {
#if defined(__cpp_exceptions)
    try {
        return hand_out(make(), out, size);
    } catch (...) {
        return hand_out({}, out, size);
    }
#else
    return hand_out(make(), out, size);
#endif
}

// Moves what `made` holds into the caller's `record`, whose blocks go.
void hand_over(Record made, velmodata* record);

// Whether every byte of a record being sent went out (its payload's last
// byte, or its header block when it has none), as the record tells.
bool all_went_out(const velmodata& record);

// The words for a send that Ctrl-C stopped; `all_out`: after every byte of
// `record` (as shown) went out.
std::string interrupted_sending(std::string_view record, bool all_out);

// The shown name of a record's name.
std::string shown(const char* name);

} // namespace velmo::core

#endif

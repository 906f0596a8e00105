// SPDX-License-Identifier: MIT
// The port lock through the C interface: one process at a time on a port.
#include <unistd.h>
#include <variant>

#include "hardware/port_lock.hpp"
#include "internal.hpp"

namespace velmo::core {

namespace {

// Gives C callers a port lock as a plain number. velmocore_lock() acquires a PortLock and takes
// the number out of it, or turns the hardware layer's failure into a class of this interface;
// velmocore_unlock() closes the number later.
int32_t class_of(hardware::FailureClass failure_class) {
    switch (failure_class) {
    case hardware::FailureClass::NoAnswer:
        return VELMOCORE_NO_ANSWER;
    case hardware::FailureClass::DeviceGone:
        return VELMOCORE_GONE;
    case hardware::FailureClass::PermissionDenied:
        return VELMOCORE_PERMISSION;
    case hardware::FailureClass::Busy:
        return VELMOCORE_BUSY;
    case hardware::FailureClass::NotSerial:
        return VELMOCORE_NOT_SERIAL;
    }
    // Reached only by a value outside the cases above; without a default label, compilers can warn
    // when a new enumerator is not handled.
    return VELMOCORE_FAILED;
}

} // namespace

} // namespace velmo::core

using namespace velmo::core;

extern "C" {

int32_t velmocore_lock(const char* path, velmocore_problem* problem) {
    succeed(problem);
    // Stays -1 on a refusal or an exception, which is why guarded()'s result can be ignored.
    int32_t lock = -1;
    guarded(problem, [&] {
        auto acquired = velmo::hardware::PortLock::acquire(path == nullptr ? "" : path);
        if (auto* refused = std::get_if<velmo::hardware::Problem>(&acquired)) {
            return fail(problem, class_of(refused->failure_class), to_text(*refused), 0,
                        refused->error_number);
        }
        lock = std::get<velmo::hardware::PortLock>(acquired).release();
        return 0;
    });
    return lock;
}

void velmocore_unlock(int32_t lock) {
    // Ignores the -1 of a failed lock. Pass a lock once only, as its number may be reused after
    // closing.
    if (lock >= 0) close(lock);
}

} // extern "C"

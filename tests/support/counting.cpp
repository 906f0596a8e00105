// SPDX-License-Identifier: MIT
#include "support/counting.hpp"

#include <dlfcn.h>
#include <sys/types.h>

namespace velmo::test {
namespace {

thread_local bool t_counting = false;
thread_local std::size_t t_fail_at = 0;
thread_local Counts t_counts;

template <class Function> Function next_definition(const char* name) {
    // RTLD_NEXT skips the definitions in this binary. An ordinary lookup could find the hook
    // itself, which would then call itself without end.
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

using Read = ssize_t (*)(int, void*, size_t);
using Write = ssize_t (*)(int, const void*, size_t);
using Drain = int (*)(int);

Read real_read() {
    // A static inside the function is filled on first use, so a read() made by an earlier
    // initialiser than look_up_at_start still finds its target.
    static const Read real = next_definition<Read>("read");
    return real;
}
Write real_write() {
    static const Write real = next_definition<Write>("write");
    return real;
}
Drain real_tcdrain() {
    static const Drain real = next_definition<Drain>("tcdrain");
    return real;
}

// Looks the C library's functions up before main(), so that no lookup (which
// may allocate) falls inside a scope.
const struct LookUpAtStart {
    LookUpAtStart() {
        real_read();
        real_write();
        real_tcdrain();
    }
} look_up_at_start;

// Whether this allocation is the one to fail.
bool fails_now() {
    if (!t_counting) return false;
    // Counting comes before comparing, which makes the number 1-based and lets 0 match nothing.
    // With t_fail_at at 2, the first call passes, the second fails and the third passes again.
    ++t_counts.allocations;
    if (t_counts.allocations != t_fail_at) return false;
    t_counts.failed = true;
    return true;
}

void* handed_out(void* block, std::size_t bytes) {
    if (!t_counting || block == nullptr) return block;
    t_counts.allocated_bytes += bytes;
    // Once kKept blocks are listed, later ones still add to the byte total but are no longer kept.
    if (t_counts.kept_blocks < kKept) t_counts.blocks[t_counts.kept_blocks++] = {block, bytes};
    return block;
}

void freeing(void* block) {
    if (!t_counting || block == nullptr) return;
    ++t_counts.frees;
    if (t_counts.kept_freed < kKept) t_counts.freed[t_counts.kept_freed++] = block;
}

void draining() {
    if (!t_counting) return;
    ++t_counts.drains;
    if (t_counts.kept_drains < kKept) {
        // Stores the writes made so far: two writes followed by a drain store 2.
        t_counts.writes_before_drain[t_counts.kept_drains++] = t_counts.writes;
    }
}

} // namespace

CountScope::CountScope(std::size_t fail_allocation) {
    t_counts = Counts{};
    t_fail_at = fail_allocation;
    t_counting = true;
}

CountScope::~CountScope() { t_counting = false; }

const Counts& CountScope::counts() const { return t_counts; }

Counted count_calls(const std::function<int32_t()>& call, std::size_t fail_allocation) {
    Counted out{};
    {
        const CountScope scope(fail_allocation);
        // The caller built the std::function before the scope opened, so any allocation that took
        // is not counted.
        out.result = call();
        out.counts = scope.counts();
    }
    return out;
}

} // namespace velmo::test

using velmo::test::draining;
using velmo::test::fails_now;
using velmo::test::freeing;
using velmo::test::handed_out;
using velmo::test::real_read;
using velmo::test::real_tcdrain;
using velmo::test::real_write;
using velmo::test::t_counting;
using velmo::test::t_counts;

extern "C" ssize_t read(int fd, void* buffer, size_t count) {
    // Counted before forwarding, so a read that fails or is interrupted counts too.
    if (t_counting) ++t_counts.reads;
    return real_read()(fd, buffer, count);
}

extern "C" ssize_t write(int fd, const void* buffer, size_t count) {
    if (t_counting) ++t_counts.writes;
    return real_write()(fd, buffer, count);
}

extern "C" int tcdrain(int fd) {
    draining();
    return real_tcdrain()(fd);
}

#ifdef VELMO_WRAP_ALLOCATOR
extern "C" {
void* __real_malloc(size_t size);
void* __real_calloc(size_t count, size_t size);
void* __real_realloc(void* block, size_t size);
void __real_free(void* block);

void* __wrap_malloc(size_t size) {
    return fails_now() ? nullptr : handed_out(__real_malloc(size), size);
}
void* __wrap_calloc(size_t count, size_t size) {
    // The product is recorded only for a block that was handed out; calloc returns NULL when it
    // would overflow.
    return fails_now() ? nullptr : handed_out(__real_calloc(count, size), count * size);
}
void* __wrap_realloc(void* block, size_t size) {
    // Counts as one allocation of the full new size, and the old block is not listed as freed.
    // When this call is chosen to fail, the old block stays valid, as with a real failure.
    return fails_now() ? nullptr : handed_out(__real_realloc(block, size), size);
}
void __wrap_free(void* block) {
    freeing(block);
    __real_free(block);
}
}
#else
extern "C" {
// The C library's own allocator entry points, which need no lookup.
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void __libc_free(void* block);

void* malloc(size_t size) noexcept {
    return fails_now() ? nullptr : handed_out(__libc_malloc(size), size);
}
void* calloc(size_t count, size_t size) noexcept {
    return fails_now() ? nullptr : handed_out(__libc_calloc(count, size), count * size);
}
void* realloc(void* block, size_t size) noexcept {
    return fails_now() ? nullptr : handed_out(__libc_realloc(block, size), size);
}
void free(void* block) noexcept {
    freeing(block);
    __libc_free(block);
}
}
#endif

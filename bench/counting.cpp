/*
 * Replaces six C library functions with versions that count and then forward. A CountScope clears
 * the calling thread's counts and raises its flag; until the scope ends, the replacements add to
 * those counts. The flag and the counts are both thread-local, so no locking is needed.
 */
#include "counting.hpp"

#include <dlfcn.h>
#include <sys/types.h>

extern "C" {
// The C library's own allocator entry points, which need no lookup.
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
}

namespace velmo::bench {
namespace {

thread_local bool t_counting = false;
thread_local Counts t_counts;

// RTLD_NEXT searches past this binary's own definition, which would otherwise call itself forever.
template <class Function> Function next_definition(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

void* note_allocation(void* block, std::size_t bytes) {
    if (!t_counting) return block;
    // Later blocks still add to the totals, but their addresses are not kept.
    if (t_counts.allocations < kAllocationsKept)
        t_counts.first[t_counts.allocations] = {block, bytes};
    ++t_counts.allocations;
    t_counts.allocated_bytes += bytes;
    return block;
}

} // namespace

CountScope::CountScope() {
    t_counts = Counts{};
    t_counting = true;
}

CountScope::~CountScope() { t_counting = false; }

// Refers to the thread's one set of counts, which the next scope on that thread clears.
const Counts& CountScope::counts() const { return t_counts; }

} // namespace velmo::bench

using velmo::bench::next_definition;
using velmo::bench::note_allocation;
using velmo::bench::t_counting;
using velmo::bench::t_counts;

extern "C" ssize_t read(int fd, void* buffer, size_t count) {
    using Read = ssize_t (*)(int, void*, size_t);
    static const Read real = next_definition<Read>("read");
    if (t_counting) ++t_counts.reads;
    return real(fd, buffer, count);
}

extern "C" ssize_t write(int fd, const void* buffer, size_t count) {
    using Write = ssize_t (*)(int, const void*, size_t);
    static const Write real = next_definition<Write>("write");
    if (t_counting) ++t_counts.writes;
    return real(fd, buffer, count);
}

extern "C" int tcdrain(int fd) {
    using Drain = int (*)(int);
    static const Drain real = next_definition<Drain>("tcdrain");
    if (t_counting) ++t_counts.drains;
    return real(fd);
}

// Avoids dlsym, which may itself allocate and re-enter here.
extern "C" void* malloc(size_t size) { return note_allocation(__libc_malloc(size), size); }

extern "C" void* calloc(size_t count, size_t size) {
    return note_allocation(__libc_calloc(count, size), count * size);
}

extern "C" void* realloc(void* block, size_t size) {
    // Counts the whole new size, not the growth: 100 bytes resized to 150 adds 150.
    return note_allocation(__libc_realloc(block, size), size);
}

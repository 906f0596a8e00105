// SPDX-License-Identifier: MIT
// Test kit: what one call makes on the calling thread, counted through
// interposed system calls and allocator entry points: reads, writes and
// drains of the line, allocations and frees. A binary that links this unit
// gets read(), write(), tcdrain(), malloc(), calloc(), realloc() and free()
// of its own; each forwards to the C library at once and counts only inside
// a CountScope on the same thread, so the peer's thread and everything
// outside a scope cost one untaken branch.
//
// Under the sanitizers, which own the allocator, the binary links the
// library's objects and wraps their allocator calls at link time instead
// (velmo_count_calls() in testkit.cmake does either).
#ifndef VELMO_TEST_COUNTING_HPP
#define VELMO_TEST_COUNTING_HPP

#include <cstddef>
#include <cstdint>
#include <functional>

namespace velmo::test {

// How many blocks, frees and drains a scope keeps, in order.
inline constexpr std::size_t kKept = 16;

// One allocation: the block it returned and the bytes asked for.
struct Allocation {
    const void* block;
    std::size_t bytes;
    bool operator==(const Allocation&) const = default;
};

// Plain data: the allocator may be entered before any constructor has run.
struct Counts {
    std::uint64_t reads;
    std::uint64_t writes;
    std::uint64_t drains;
    std::uint64_t allocations; // calls, a failed one included
    std::uint64_t allocated_bytes;
    std::uint64_t frees; // calls with a block
    bool failed;         // the allocation asked to fail was made
    std::size_t kept_blocks;
    Allocation blocks[kKept]; // blocks handed out, in order
    std::size_t kept_freed;
    const void* freed[kKept]; // blocks freed, in order
    std::size_t kept_drains;
    std::uint64_t writes_before_drain[kKept]; // the write count at each drain
};

// Counts what the calling thread does from construction to destruction.
class CountScope {
  public:
    // `fail_allocation`: the 1-based number of the allocation that returns
    // NULL instead of a block; 0 fails none.
    explicit CountScope(std::size_t fail_allocation = 0);
    ~CountScope();
    CountScope(const CountScope&) = delete;
    CountScope& operator=(const CountScope&) = delete;
    const Counts& counts() const;
};

struct Counted {
    int32_t result;
    Counts counts;
};

// Runs `call` inside a CountScope on the calling thread.
Counted count_calls(const std::function<int32_t()>& call, std::size_t fail_allocation = 0);

} // namespace velmo::test

#endif

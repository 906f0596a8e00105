// What one call makes on the calling thread: system calls on the line and
// heap allocations. This binary interposes read(), write(), tcdrain(),
// malloc(), calloc() and realloc(); each forwards to the C library at once and
// counts only inside a CountScope on the same thread, so the peer's thread
// and everything outside a scope cost one untaken branch.
#ifndef VELMO_BENCH_COUNTING_HPP
#define VELMO_BENCH_COUNTING_HPP

#include <cstddef>
#include <cstdint>

namespace velmo::bench {

// One allocation: the block it returned and the bytes asked for.
struct Allocation {
    const void* block = nullptr;
    std::size_t bytes = 0;
};
inline constexpr std::size_t kAllocationsKept = 8;

struct Counts {
    std::uint64_t reads = 0;
    std::uint64_t writes = 0;
    std::uint64_t drains = 0;
    std::uint64_t allocations = 0;
    std::uint64_t allocated_bytes = 0;
    Allocation first[kAllocationsKept]; // the first allocations, in order
};

// Counts what the calling thread does from construction to destruction.
class CountScope {
  public:
    CountScope();
    ~CountScope();
    CountScope(const CountScope&) = delete;
    CountScope& operator=(const CountScope&) = delete;
    const Counts& counts() const;
};

} // namespace velmo::bench

#endif

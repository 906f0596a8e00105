// SPDX-License-Identifier: MIT
// Record chains. The test kit's counting sees every block the chain's
// release hands back to free().
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "support/counting.hpp"
#include "velmo.h"

namespace {

using velmo::test::count_calls;
using velmo::test::Counts;

// Zero-filled, so the link and the owned pointers start null; it comes from calloc() because the
// chain's release hands records to free().
velmodata* new_record() { return static_cast<velmodata*>(std::calloc(1, sizeof(velmodata))); }

char* new_string(const char* s) {
    char* p = static_cast<char*>(std::malloc(std::strlen(s) + 1));
    std::strcpy(p, s);
    return p;
}

// Sorted by address, so comparing with an equally sorted list does not depend on the order of
// release.
std::vector<const void*> freed_by(const Counts& c) {
    std::vector<const void*> out(c.freed, c.freed + c.kept_freed);
    std::sort(out.begin(), out.end());
    return out;
}

TEST(Chain, AppendLinksAfterTheLastRecord) {
    velmodata* a = new_record();
    velmodata* b = new_record();
    velmodata* c = new_record();
    velmo_list_append(a, b);
    EXPECT_EQ(a->next, b);
    velmo_list_append(a, c);
    EXPECT_EQ(a->next, b) << "the second append goes after the last record, not the first";
    EXPECT_EQ(b->next, c);
    EXPECT_EQ(c->next, nullptr);
    // Releases b and c too, now that they are linked behind a; freeing either separately would
    // free it twice.
    velmo_list_free_all(a);
}

TEST(Chain, AppendingAChainAddsAllOfIt) {
    velmodata* a = new_record();
    velmodata* b = new_record();
    velmodata* c = new_record();
    // b and c are joined first, so the next append gets a chain of two and must leave b's own link
    // intact.
    velmo_list_append(b, c);
    velmo_list_append(a, b);
    EXPECT_EQ(a->next, b);
    EXPECT_EQ(b->next, c);
    velmo_list_free_all(a);
}

TEST(Chain, AppendToNullDoesNothing) {
    velmodata* a = new_record();
    velmo_list_append(nullptr, a);
    EXPECT_EQ(a->next, nullptr);
    velmo_list_free_all(a);
}

TEST(Chain, FreeReleasesEveryRecordAndTheBlocksItOwns) {
    velmodata* head = nullptr;
    std::vector<const void*> blocks;
    for (int i = 0; i < 4; ++i) {
        velmodata* r = new_record();
        blocks.push_back(r);
        // Records 0 and 2 own three blocks each, 1 and 3 none: 4 + 2 * 3 = 10 blocks expected.
        if (i % 2 == 0) {
            r->name = new_string("NAME");
            r->password = new_string("secret");
            r->data = static_cast<uint8_t*>(std::malloc(100));
            blocks.insert(blocks.end(), {r->name, r->password, r->data});
        }
        // Appending to null does nothing, so the first record has to become the head here.
        if (head == nullptr) {
            head = r;
        } else {
            velmo_list_append(head, r);
        }
    }
    // Only the release runs inside the counted call, which keeps the vector's own reallocations
    // out of the counts.
    const Counts freed = count_calls([&] {
                             velmo_list_free_all(head);
                             return 0;
                         }).counts;
    std::sort(blocks.begin(), blocks.end());
    EXPECT_EQ(freed.frees, blocks.size());
    EXPECT_EQ(freed_by(freed), blocks);
}

TEST(Chain, FreeOfNullReleasesNothing) {
    const Counts freed = count_calls([] {
                             velmo_list_free_all(nullptr);
                             return 0;
                         }).counts;
    EXPECT_EQ(freed.frees, 0u);
}

} // namespace

// Record chains and the ready-made callback. Leaks and double frees are caught
// by the sanitizer and valgrind runs of this suite.
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "velmo.h"

namespace {

velmodata* new_record() { return static_cast<velmodata*>(std::calloc(1, sizeof(velmodata))); }

char* new_string(const char* s) {
    char* p = static_cast<char*>(std::malloc(std::strlen(s) + 1));
    std::strcpy(p, s);
    return p;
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
    velmo_list_free_all(a);
}

TEST(Chain, AppendingAChainAddsAllOfIt) {
    velmodata* a = new_record();
    velmodata* b = new_record();
    velmodata* c = new_record();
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

TEST(Chain, FreeReleasesEveryOwnedBlock) {
    velmodata* head = nullptr;
    for (int i = 0; i < 4; ++i) {
        velmodata* r = new_record();
        if (i % 2 == 0) {
            r->name = new_string("NAME");
            r->password = new_string("secret");
            r->data = static_cast<uint8_t*>(std::malloc(100));
        }
        if (head == nullptr) {
            head = r;
        } else {
            velmo_list_append(head, r);
        }
    }
    velmo_list_free_all(head);
    velmo_list_free_all(nullptr);
}

TEST(Callback, EmptyCallbackAlwaysReturnsZero) {
    velmodata d{};
    for (int32_t status = 0; status <= 16; ++status) {
        d.status = status;
        EXPECT_EQ(velmo_empty_status_callback(&d), 0);
    }
    EXPECT_EQ(velmo_empty_status_callback(nullptr), 0);
}

} // namespace

// SPDX-License-Identifier: MIT
// The line's clock applies to pseudo-terminals only: on a descriptor that is
// no line at all, or no pseudo-terminal, a send reads the answer at once and
// fails as it always did.
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "support/blocks.hpp"
#include "velmo.h"

namespace {

using velmo::test::Bytes;

// A send of a short text on `fd`: its answer cannot be read there.
int32_t status_of_a_send_on(int fd) {
    Bytes payload = {'h', 'i'};
    velmodata record = velmo::test::text_record(payload, "T");
    EXPECT_EQ(velmo_send(fd, &record, velmo_empty_status_callback), 1);
    return record.status;
}

// A receive on `fd`: nothing comes from there.
int32_t status_of_a_receive_on(int fd) {
    velmodata record{};
    EXPECT_EQ(velmo_receive(fd, &record, velmo_empty_status_callback), 1);
    velmo_list_free_all(static_cast<velmodata*>(record.next));
    std::free(record.name);
    std::free(record.data);
    return record.status;
}

TEST(LineClock, ADescriptorThatIsNoPseudoTerminalFailsAtOnceAsBefore) {
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    const int null_device = open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(null_device, 0);
    int closed = open("/dev/null", O_RDWR | O_CLOEXEC);
    close(closed);
    const struct {
        const char* label;
        int fd;
    } cases[] = {
        {"the write end of a pipe (no character device)", pipe_ends[1]},
        {"/dev/null (a character device, no terminal)", null_device},
        {"a descriptor that is closed", closed},
        {"no descriptor", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(status_of_a_receive_on(c.fd), VELMO_ST_IO_ERROR);
        EXPECT_EQ(status_of_a_send_on(c.fd), VELMO_ST_IO_ERROR);
    }
    // Closing what has no clock leaves the clocks alone.
    velmo_close(-1);
    velmo_close(1 << 20);
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    close(null_device);
}

} // namespace

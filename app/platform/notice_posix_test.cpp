// The link on POSIX systems, where a process can run out of descriptors.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "app/platform/terminal.h"
#include "link/link.h"
#include "link/notice.h"
#include "testkit/loopback.h"

namespace {

// With every descriptor in use no socket can be made; the child process also
// shows the program's own notice line.
TEST(LinkPosixTest, SocketThatCannotBeMadeIsReported) {
    const std::string address = testkit::test_address();
    const auto connect_without_descriptors = [&address] {
        set_notice_sink(app_platform::show_notice);
        const int lowest_free = dup(0);
        const rlimit none_left = {static_cast<rlim_t>(lowest_free),
                                  static_cast<rlim_t>(lowest_free)};
        setrlimit(RLIMIT_NOFILE, &none_left);
        const int status = link_connect(address.c_str());
        std::fflush(stderr);
        _exit(status == -1 && link_state.connected == 0 ? 0 : 1);
    };
    EXPECT_EXIT(connect_without_descriptors(), ::testing::ExitedWithCode(0),
                "^zelquip: ERROR: Unable to create client's socket\\.\n$");
}

}  // namespace

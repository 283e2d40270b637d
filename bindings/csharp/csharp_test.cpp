// The C# binding (bindings/csharp) under mono against instruments on
// loopback: its checks program, and the example that identifies the
// instruments it is given.
#include <gtest/gtest.h>

#include <string>

#include "sim/instrument.h"
#include "testkit/loopback.h"
#include "testkit/process.h"
#include "testkit/simulator_process.h"

namespace {

const std::string csharp_dir = ZELQUIP_CSHARP_DIR;
const std::string mono = ZELQUIP_MONO;

// The library of this build, found by the name its runtime package gives
// it (Zelquip.dll.config maps "zelquip" to libzelquip.so.1).
std::vector<std::string> environment() {
    return {std::string("LD_LIBRARY_PATH=") + ZELQUIP_LIBRARY_DIR, "MONO_ENV_OPTIONS="};
}

class CSharpTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(mono.empty())
            << "mono-mcs and mono-runtime are missing: tools/setup-deps installs them";
    }
};

TEST_F(CSharpTest, TheBindingsChecks) {
    const std::string subnet = testkit::test_subnet();
    const std::string target = subnet + "2";
    testkit::simulator_process simulator(target, {"--points", "1048576"});
    const std::string silent = testkit::test_address();
    testkit::simulator_process quiet(silent, {"--fault", "silent"});
    const std::string unanswering = testkit::test_address(1);
    testkit::silent_listener listener(unanswering);
    const testkit::process_result result = testkit::run_process(
        {mono, csharp_dir + "/checks.exe", target, std::string(sim::DEFAULT_IDENTITY), silent,
         unanswering, subnet + "0/29"},
        "", 120, environment());
    EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
    EXPECT_EQ(result.out, "every check holds\n") << result.err;
}

TEST_F(CSharpTest, TheExampleIdentifiesWhatItIsGiven) {
    const std::string target = testkit::test_address();
    testkit::simulator_process simulator(target);
    const std::string refused = testkit::test_address(1) + ":18643";
    const testkit::process_result result = testkit::run_process(
        {mono, csharp_dir + "/identify.exe", target, refused}, "", 60, environment());
    EXPECT_EQ(result.exit_status, 1) << result.err;
    EXPECT_EQ(result.out, target + "\t" + std::string(sim::DEFAULT_IDENTITY) + "\n" + refused +
                              "\terror: Unable to make connection to IP:" + refused +
                              " (refused)\n");
}

}  // namespace

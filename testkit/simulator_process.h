// zelquip-sim run as a process for a test, on the test's own address.
#pragma once

#include <string>
#include <vector>

#include "process.h"

namespace testkit {

class simulator_process {
public:
    /// Starts zelquip-sim with `options` on `address`, with `environment`
    /// entries ("NAME=value") added to this process's own, and waits until it
    /// listens; throws when it does not.
    simulator_process(const std::string& address, const std::vector<std::string>& options = {},
                      const std::vector<std::string>& environment = {});

    child_process& process() { return process_; }

    /// Stops it with SIGTERM and gives how it ended.
    process_result stop(double limit_seconds = 10);

private:
    static std::vector<std::string> command(const std::string& address,
                                            const std::vector<std::string>& options);
    child_process process_;
};

}  // namespace testkit

#include "simulator_process.h"

#include <signal.h>

#include <stdexcept>

namespace testkit {

std::vector<std::string> simulator_process::command(const std::string& address,
                                                    const std::vector<std::string>& options) {
    std::vector<std::string> arguments = {ZELQUIP_SIM_BINARY};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.push_back(address);
    return arguments;
}

simulator_process::simulator_process(const std::string& address,
                                     const std::vector<std::string>& options,
                                     const std::vector<std::string>& environment)
    : process_(command(address, options), {}, environment) {
    if (!process_.wait_for_err("listening on " + address + ":1861")) {
        throw std::runtime_error("zelquip-sim did not start on " + address);
    }
}

process_result simulator_process::stop(double limit_seconds) {
    process_.send_signal(SIGTERM);
    return process_.finish(limit_seconds);
}

}  // namespace testkit

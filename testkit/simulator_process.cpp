#include "simulator_process.h"

#include <signal.h>

#include <stdexcept>

#include "net/host_port.h"

namespace testkit {

namespace {

// How the simulator names where it listens: "127.0.0.1:1861", "[::1]:18610".
std::string listening_on(const std::string& address) {
    net::host_port read;
    if (!net::split_host_port(address, 1861, &read)) {
        return address;
    }
    const std::string host(read.host);
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
           std::to_string(read.port);
}

}  // namespace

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
    if (!process_.wait_for_err("listening on " + listening_on(address))) {
        throw std::runtime_error("zelquip-sim did not start on " + address);
    }
}

process_result simulator_process::stop(double limit_seconds) {
    process_.send_signal(SIGTERM);
    return process_.finish(limit_seconds);
}

}  // namespace testkit

// Names for the cases of a parameterized test, made from each case's `name`
// field: letters and digits kept, everything else an underscore.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace testkit {

struct case_name {
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& param_info) const {
        std::string name;
        for (const char c : std::string(param_info.param.name)) {
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    }
};

}  // namespace testkit

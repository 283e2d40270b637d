// The help that the option table makes: every option that parse takes is
// introduced in --help as it is written, once, the help introduces no other,
// and every line fits a terminal of 80 columns (the docs check then holds the
// help against the manual page and the completions).
#include "options.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace {

TEST(OptionTableTest, HelpIntroducesExactlyTheTablesOptions) {
    const std::string help = app::help_text();
    std::set<std::string> in_table;
    for (const command_line::option_name& each : app::option_names()) {
        const std::string name = std::string("--") + each.long_name;
        const std::string written =
            each.short_name != 0 ? std::string("-") + each.short_name + ", " + name : name;
        // An option's line: indented, the option as it is written, then a
        // blank or the end of the line.
        const std::regex line("(^|\n) +" + written + "( |\n)");
        EXPECT_TRUE(std::regex_search(help, line)) << written << " is not introduced in --help";
        in_table.insert(name);
    }
    const std::regex introduced("\n +(-[A-Za-z], )?(--[a-z][a-z-]*)");
    for (auto it = std::sregex_iterator(help.begin(), help.end(), introduced);
         it != std::sregex_iterator(); ++it) {
        EXPECT_EQ(in_table.count((*it)[2].str()), 1u) << (*it)[2].str() << " is not in the table";
    }
    std::size_t start = 0;
    for (std::size_t end = help.find('\n'); end != std::string::npos;
         start = end + 1, end = help.find('\n', start)) {
        EXPECT_LE(end - start, 80u) << help.substr(start, end - start);
    }
}

}  // namespace

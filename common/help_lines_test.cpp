// The lines --help gives an option, made from its row of the table.
#include "command_line.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(HelpLinesTest, TheHelpStandsBesideAShortHeadingAndUnderALongOne) {
    struct row {
        command_line::option_name name;
        const char* help;
        const char* lines;
    };
    const row rows[] = {
        {{"command", 'c', "TEXT"}, "send TEXT", "  -c, --command TEXT   send TEXT\n"},
        {{"block", 0, nullptr}, "just the bytes", "      --block          just the bytes\n"},
        // Twenty-two columns of heading still leave a blank before the help.
        {{"x-increment", 0, "DT"}, "times", "      --x-increment DT times\n"},
        {{"timeout", 't', "SECONDS"}, "wait at most\nSECONDS",
         "  -t, --timeout SECONDS\n"
         "                       wait at most\n"
         "                       SECONDS\n"},
        {{"fault", 'f', "MODE"}, "one of:\n  silent  never answer",
         "  -f, --fault MODE     one of:\n"
         "                         silent  never answer\n"},
    };
    for (const row& each : rows) {
        EXPECT_EQ(command_line::help_lines(each.name, each.help), each.lines);
    }
}

}  // namespace

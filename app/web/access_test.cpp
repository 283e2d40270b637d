// The web view's rules of access, each on its own: keys, cookies, the Host
// a request names and the Origin of one that changes something.
#include "access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace web {
namespace {

TEST(WebAccessTest, KeysAreLongRandomAndComparedWhole) {
    const auto first = new_key();
    const auto second = new_key();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->size(), 2 * KEY_BYTES);
    EXPECT_NE(*first, *second);
    EXPECT_TRUE(same_key(*first, *first));
    EXPECT_FALSE(same_key(first->substr(0, 10), *first));
    EXPECT_FALSE(same_key(*first + "0", *first));
    EXPECT_FALSE(same_key("", *first));
    EXPECT_FALSE(same_key("", "")) << "no key lets nobody in";
}

TEST(WebAccessTest, CookiesQueriesAndForms) {
    EXPECT_EQ(cookie_value("a=1; zelquip_key_8080=K; b=2", "zelquip_key_8080"), "K");
    // A cookie whose name only begins with the name asked for gives "", so the cookie kept for
    // port 80800 is never read as the one for port 8080.
    EXPECT_EQ(cookie_value("zelquip_key_80800=X", "zelquip_key_8080"), "");
    EXPECT_EQ(cookie_value("", "x"), "");
    EXPECT_EQ(query_value("/?key=abc&x=1", "key"), "abc");
    // The value is taken from among other parameters, stops at the '#' of the fragment and has
    // "%20" decoded to a space.
    EXPECT_EQ(query_value("/api?x=1&key=a%20b#frag", "key"), "a b");
    EXPECT_EQ(query_value("/", "key"), std::nullopt);
    // "%3F" decodes to '?', so "*IDN%3F" becomes "*IDN?". A name followed by '=' and nothing more
    // is present and gives "", unlike an absent name, which gives nullopt.
    EXPECT_EQ(form_value("command=*IDN%3F&x=", "command"), "*IDN?");
    EXPECT_EQ(form_value("command=a+b", "command"), "a b");
    EXPECT_EQ(form_value("x=", "x"), "");
    // A '%' followed by one digit, or by two characters that are not hexadecimal, makes the whole
    // value nullopt rather than a partly decoded text.
    EXPECT_EQ(form_value("command=%4", "command"), std::nullopt);
    EXPECT_EQ(form_value("command=%zz", "command"), std::nullopt);
    // Form names are matched whole, as cookie names are: "commandx" is not "command".
    EXPECT_EQ(form_value("commandx=1", "command"), std::nullopt);
    EXPECT_EQ(cookie_name(8080), "zelquip_key_8080");
}

// Each row pairs a Host header with the server it is sent to and whether host_allowed must let it
// in. The four servers differ in address family, in binding to loopback or not, and in port.
TEST(WebAccessTest, HostsThatNameTheServer) {
    const served loopback{"127.0.0.1", 8080, true};
    const served v6{"::1", 8080, true};
    const served lab{"10.0.0.5", 8080, false};
    const served on_80{"127.0.0.1", 80, true};
    struct row {
        const char* host;
        const served& server;
        bool allowed;
    };
    const row rows[] = {
        {"127.0.0.1:8080", loopback, true},
        {"localhost:8080", loopback, true},
        {"LOCALHOST:8080", loopback, true},
        {"127.1.2.3:8080", loopback, true},
        {"[::1]:8080", loopback, true},
        {"127.0.0.1:8081", loopback, false},  // another port: another server
        {"127.0.0.1", loopback, false},       // no port: port 80
        {"127.0.0.1", on_80, true},           // browsers leave the default out
        {"localhost", on_80, true},
        {"[::1]", on_80, true},
        {"127.0.0.1:80", on_80, true},
        {"127.0.0.1:", on_80, false},
        {"[::1]x", on_80, false},
        {"evil.example:8080", loopback, false},  // a rebound name
        {"localhost.evil.example:8080", loopback, false},
        {"10.0.0.5:8080", loopback, false},
        {"", loopback, false},
        {"[::1]:8080", v6, true},
        {"::1:8080", v6, false},
        {"10.0.0.5:8080", lab, true},
        {"192.0.2.7:8080", lab, true},  // another of the machine's addresses
        {"scope-pc.lab:8080", lab, false},
        {"localhost:8080", lab, false},
    };
    // The host is streamed after a failure so that a failing row names itself.
    for (const row& each : rows) {
        EXPECT_EQ(host_allowed(each.host, each.server), each.allowed) << each.host;
    }
    // host_port puts an IPv6 address in brackets, so "::1" on 8080 is written "[::1]:8080", the
    // same form the Host rows use.
    EXPECT_EQ(host_port(loopback), "127.0.0.1:8080");
    EXPECT_EQ(host_port(v6), "[::1]:8080");
}

TEST(WebAccessTest, OriginsOfRequestsThatChangeSomething) {
    const served loopback{"127.0.0.1", 8080, true};
    EXPECT_TRUE(origin_allowed("", loopback)) << "a program, not a page";
    EXPECT_TRUE(origin_allowed("http://127.0.0.1:8080", loopback));
    EXPECT_TRUE(origin_allowed("http://localhost:8080", loopback));
    EXPECT_FALSE(origin_allowed("http://evil.example", loopback));
    EXPECT_FALSE(origin_allowed("http://127.0.0.1:9000", loopback));
    EXPECT_FALSE(origin_allowed("https://127.0.0.1:8080", loopback));
    EXPECT_FALSE(origin_allowed("null", loopback));
}

TEST(WebAccessTest, KeyFilesAreTheOwnersAlone) {
    // The folder is named by the process id, so that runs of the test in separate processes do not
    // share files.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("zelquip-key-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    // The file is written with the default mode and then changed by chmod, so that read_key_file
    // sees each row's mode; the path is returned to be passed on.
    const auto write = [&folder](const char* name, const std::string& text, mode_t mode) {
        const std::string path = (folder / name).string();
        std::ofstream(path) << text;
        chmod(path.c_str(), mode);
        return path;
    };
    const std::string good(40, 'k');
    std::string error;
    // Forty letters followed by a newline come back without the newline: only the first line is
    // the key.
    EXPECT_EQ(read_key_file(write("good", good + "\n", 0600), &error), good) << error;
    struct row {
        const char* name;
        std::string text;
        mode_t mode;
        const char* because;
    };
    // Each row must be refused with a reason that contains `because`, so the test checks why as
    // well as whether. The rows are mode 0644, three characters, a '<' after forty letters, an
    // empty file and a file of 1 << 20 bytes.
    const row rows[] = {
        {"open", good, 0644, "read by others"},
        {"short", "abc", 0600, "32 to 1024"},
        {"odd", std::string(40, 'k') + "<", 0600, "only letters"},
        {"empty", "", 0600, "empty"},
        {"huge", std::string(1 << 20, 'k'), 0600, "larger than a key file"},
    };
    for (const row& each : rows) {
        // The error is cleared for each row, so that the reason left by the row before cannot
        // satisfy this row's find.
        error.clear();
        EXPECT_EQ(read_key_file(write(each.name, each.text, each.mode), &error), std::nullopt)
            << each.name;
        EXPECT_NE(error.find(each.because), std::string::npos) << error;
    }
    // For a missing file only the nullopt is checked, not the reason.
    EXPECT_EQ(read_key_file((folder / "missing").string(), &error), std::nullopt);
    // A pipe with no writer is refused at once, not waited on; so is a
    // folder.
    const std::string pipe = (folder / "pipe").string();
    // ASSERT ends the test when the pipe cannot be made, since the checks below rely on it.
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    EXPECT_EQ(read_key_file(pipe, &error), std::nullopt);
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    // The folder itself is passed as a key file; only nullopt is required here.
    EXPECT_EQ(read_key_file(folder.string(), &error), std::nullopt);
    // Another user's file, however private: made as root for nobody.
    if (geteuid() == 0) {
        const std::string theirs = write("theirs", good + "\n", 0600);
        ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
        EXPECT_EQ(read_key_file(theirs, &error), std::nullopt);
        EXPECT_NE(error.find("another user"), std::string::npos) << error;
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace web

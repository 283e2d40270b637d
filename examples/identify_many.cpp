// identify_many ADDRESS...: asks every instrument at once who it is and
// prints "ADDRESS: IDENTITY" for each, in the order given, or why there is
// no identity. Exit status 0 when every one answered, 1 otherwise.
#include <zelquip/link.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

struct answer {
    std::string address;
    std::string text;  // the identity, or why there is none
    bool identified = false;
};

// A failure as the notice it stands for ("Read timeout: *IDN?"), on one line.
std::string why(const link_record& connection) {
    std::string text = link_failure_caption(connection.failure);
    text += text.empty() ? "" : ": ";
    text += link_failure_text(&connection);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

// One connection of its own: opened, asked, closed. A failure is kept in
// the connection's record, never shown by the library.
void identify(answer* result) {
    link_record connection;
    connection.timeout_seconds = 3;
    if (link_open(&connection, result->address.c_str()) != 0) {
        result->text = why(connection);
        return;
    }
    const char query[] = "*IDN?\n";
    char reply[4096];
    int count = 0;
    if (link_write(&connection, query, sizeof query - 1, 1) != 0 ||
        link_read_reply(&connection, reply, sizeof reply, &count) != 0) {
        result->text = why(connection);
        link_close(&connection);
        return;
    }
    link_close(&connection);
    std::string identity(reply, static_cast<std::size_t>(count));
    identity = identity.substr(0, identity.find_first_of("\r\n"));
    result->text = identity;
    result->identified = true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: identify_many ADDRESS...\n");
        return 2;
    }
    std::vector<answer> answers(static_cast<std::size_t>(argc - 1));
    std::vector<std::thread> askers;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        answers[i].address = argv[i + 1];
        askers.emplace_back(identify, &answers[i]);
    }
    bool all = true;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        askers[i].join();
        std::printf("%s: %s\n", answers[i].address.c_str(), answers[i].text.c_str());
        all = all && answers[i].identified;
    }
    return all ? 0 : 1;
}

// The floor for streaming a large reply: one query, then the reply read with
// 1 MiB reads, its block headers stepped over, its data written to standard
// output. No checks beyond what the framing needs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 2) {
        return 2;
    }
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(1861);
    if (inet_pton(AF_INET, argv[1], &target.sin_addr) != 1) {
        return 2;
    }
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
        return 1;
    }
    const char request[] = "\x81\x01\x00\x00\x00\x00\x00\x0aWAV:DATA?\n";
    if (send(fd, request, sizeof request - 1, 0) != static_cast<ssize_t>(sizeof request - 1)) {
        return 1;
    }
    std::vector<unsigned char> buffer(1 << 20);
    unsigned char header[8];
    std::size_t header_have = 0;
    std::uint64_t block_left = 0;
    bool last_block = false;
    for (;;) {
        const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
        if (got <= 0) {
            return 1;
        }
        std::size_t at = 0;
        while (at < static_cast<std::size_t>(got)) {
            if (block_left == 0 && header_have < 8) {
                const std::size_t take = std::min<std::size_t>(8 - header_have, got - at);
                std::memcpy(header + header_have, buffer.data() + at, take);
                header_have += take;
                at += take;
                if (header_have == 8) {
                    block_left = (std::uint64_t{header[4]} << 24) | (header[5] << 16) |
                                 (header[6] << 8) | header[7];
                    last_block = (header[0] & 1) != 0;
                    header_have = block_left == 0 ? 0 : 8;
                    if (block_left == 0 && last_block) {
                        return 0;
                    }
                }
                continue;
            }
            const std::size_t take = std::min<std::uint64_t>(block_left, got - at);
            if (write(1, buffer.data() + at, take) != static_cast<ssize_t>(take)) {
                return 1;
            }
            at += take;
            block_left -= take;
            if (block_left == 0) {
                header_have = 0;
                if (last_block) {
                    close(fd);
                    return 0;
                }
            }
        }
    }
}

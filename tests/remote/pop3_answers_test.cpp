// POP3 answers read off a stream however it is cut into chunks: the message
// is whole only with its terminating line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "remote/detail/pop3_answers.h"

namespace tarnwick {
namespace {

using namespace std::string_literals;

// The server's bytes in chunks of a fixed size; after the last the server
// closes the connection.
struct Chunks {
    std::string stream;
    std::size_t chunk;
    std::size_t at = 0;
    bool closed = false;

    void receive(std::string& into) {
        if (at == stream.size()) {
            closed = true;
            throw std::runtime_error("closed");
        }
        const std::size_t n = std::min(chunk, stream.size() - at);
        into.append(stream, at, n);
        at += n;
    }
    bool closed_by_peer() const { return closed; }
};

// The body of each answer in the stream, or "error: " and the failure.
std::vector<std::string> read_answers(const std::string& stream, std::size_t chunk, std::uint64_t max_bytes,
                                      int answers) {
    Chunks source{stream, chunk};
    remote_detail::Pop3AnswerReader reader;
    std::vector<std::string> bodies;
    try {
        for (int i = 0; i < answers; ++i) {
            if (!reader.status(source)) throw std::runtime_error("refused");
            std::string body;
            try {
                reader.data(source, max_bytes, body);
            } catch (const remote_detail::Pop3AnswerTooLarge& failure) {
                // Read through to its end: the next answer follows.
                bodies.push_back("error: "s + failure.what() + (body.empty() ? "" : " (kept some)"));
                continue;
            }
            bodies.push_back(body);
        }
    } catch (const std::runtime_error& failure) {
        bodies.push_back("error: "s + failure.what());
    }
    return bodies;
}

TEST(Pop3AnswerReader, TheTerminatorEndsAnAnswerWhereverTheChunksFall) {
    const std::string cut = "error: "s + remote_detail::kPop3CutOff;
    const std::string too_large = "error: "s + remote_detail::kResponseTooLarge;
    struct Case {
        std::string stream;
        std::uint64_t max_bytes;
        int answers;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        // Two answers back to back; stuffed dots lose one dot, and a "."
        // line ends only the answer it is in.
        {"+OK\r\na\r\n..b\r\n..\r\n.\r\n+OK 2\r\n.x\r\n.\r\n", 100, 2, {"a\r\n.b\r\n.\r\n", "x\r\n"}},
        // An empty message, a line of ".\r" followed by more, a bare LF.
        {"+OK\r\n.\r\n", 100, 1, {""}},
        {"+OK\r\n.\rz\r\n.\n", 100, 1, {"\rz\r\n"}},
        // Closed before the "." line: mid-line, after a line, after a lone ".".
        {"+OK\r\nSubject: x\r\n\r\nhel", 100, 1, {cut}},
        {"+OK\r\nhello\r\n", 100, 1, {cut}},
        {"+OK\r\nhello\r\n.", 100, 1, {cut}},
        {"+OK\r\nhello\r\n.\r", 100, 1, {cut}},
        // Closed before the status line ends: the transfer's own failure.
        {"+OK", 100, 1, {"error: closed"}},
        {"-ERR no such message\r\n", 100, 1, {"error: refused"}},
        // The bound counts the bytes kept, stuffing and terminator left out.
        {"+OK\r\n..abc\r\n.\r\n", 6, 1, {".abc\r\n"}},
        {"+OK\r\n..abcd\r\n.\r\n", 6, 1, {too_large}},
        // An answer over the bound is read on to its end, and the next one
        // is read as it is; one that is cut while read on is cut.
        {"+OK\r\n..abcd\r\n.\r\n+OK\r\nx\r\n.\r\n", 6, 2, {too_large, "x\r\n"}},
        {"+OK\r\n" + std::string(300, 'q') + "\r\n.\r\n-ERR gone\r\n", 100, 2, {too_large, "error: refused"}},
        {"+OK\r\nabcdefgh\r\nij", 6, 1, {cut}},
    };
    for (const Case& c : cases) {
        for (const std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{3}, c.stream.size()}) {
            EXPECT_EQ(read_answers(c.stream, chunk, c.max_bytes, c.answers), c.expected)
                << c.stream << " in chunks of " << chunk;
        }
    }
}

TEST(Pop3AnswerReader, AStatusLineOverTheLongestFails) {
    const std::string stream = "+OK " + std::string(remote_detail::kLongestLine, 'x') + "\r\n.\r\n";
    EXPECT_EQ(read_answers(stream, 65536, 100, 1),
              std::vector<std::string>{"error: "s + remote_detail::kLineTooLong});
}

}  // namespace
}  // namespace tarnwick

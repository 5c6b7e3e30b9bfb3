// The no-echo prompt for a password or a secret to store.
#include <stdexcept>

#include "credentials/credentials.h"
#include "platform/platform.h"

namespace tarnwick {

namespace {

void write_to_stderr(std::string_view text) { platform::write_all(2, text.data(), text.size()); }

enum class LineResult { line, failed, too_long };

// Reads up to LF, one byte at a time so that nothing after the line is taken
// from standard input. Stops once the line is longer than any secret may be
// (64 KiB and a CR); the LF is not kept.
LineResult read_line(Secret& line) {
    char byte = 0;
    bool any = false;
    LineResult result = LineResult::line;
    for (;;) {
        std::size_t got = 0;
        const int error = platform::read_some(0, &byte, 1, got);
        if (error != 0 || (got == 0 && !any)) {
            result = LineResult::failed;
            break;
        }
        if (got == 0 || byte == '\n') break;
        any = true;
        if (line.size() > kMaxSecretBytes) {
            result = LineResult::too_long;
            break;
        }
        line.push_back(byte);
    }
    wipe_bytes(&byte, 1);
    return result;
}

[[noreturn]] void refuse(Secret& secret, const char* message) {
    secret.clear();
    throw std::runtime_error(message);
}

}  // namespace

Secret prompt_secret(std::string_view prompt) {
    Secret line;
    line.reserve(kMaxSecretBytes + 1);  // the line never moves while it is typed

    write_to_stderr(prompt);
    platform::EchoOff echo;
    if (echo.begin() != 0) throw std::runtime_error("Unable to disable console echo for secret input");
    const LineResult result = read_line(line);
    echo.restore();
    // The Enter key was not echoed: the cursor still has to move on.
    write_to_stderr("\n");

    if (result == LineResult::failed) refuse(line, "Failed to read secret input");
    if (!line.empty() && line.view().back() == '\r') line.truncate(line.size() - 1);
    // Refused like a secret from any other source.
    refuse_unsendable_secret(line);
    if (result == LineResult::too_long || line.size() > kMaxSecretBytes) refuse(line, "Secret source exceeds 64 KiB");
    return line;
}

}  // namespace tarnwick

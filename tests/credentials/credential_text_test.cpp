/*
 * Checks the tests that names, sizes and secrets must pass before a credential is written, down to
 * the exact error messages. Failures are compared by their text, with an empty string standing for
 * a call that returned. The write cases combine a bad name with an oversized secret to pin which
 * check answers first.
 */
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "credentials/credentials.h"

namespace tarnwick {
namespace {

std::string error_of(void (*call)(std::string_view), std::string_view text) {
    try {
        call(text);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "";
}

TEST(CredentialText, NamesAreStrictUtf8WithoutNul) {
    struct Case {
        std::string text;
        bool valid;
    };
    // The surrogate is U+D800, and the sequence above the range encodes U+110000, the first value
    // past the end. The NUL case needs its explicit length of 3, or the string would stop after
    // "a".
    const Case cases[] = {
        {"", true},
        {"mail1", true},
        {"ma\xc3\xafl \xf0\x9f\x94\x91", true},
        {"\xc0\xaf", false},          // overlong
        {"\xed\xa0\x80", false},      // a surrogate
        {"ab\xe2\x82", false},        // cut short
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {std::string("a\0b", 3), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(error_of(check_credential_text, c.text), c.valid ? "" : "Credential text is not valid UTF-8") << c.text;
}

TEST(CredentialText, SizesAndPlatformErrorsKeepTheirTexts) {
    // The largest 32-bit signed value still passes and comes back as an int; one more is refused.
    EXPECT_EQ(check_conversion_size(2147483647u, "Credential text"), 2147483647);
    try {
        check_conversion_size(2147483648u, "Credential username");
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Credential username is too large for a Windows conversion API");
    }
    try {
        throw_windows_error("CredWriteW", 5);
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "CredWriteW failed with Windows error 5");
    }
    EXPECT_TRUE(credential_manager_available());
}

// Refused before the store is asked, so these need no Secret Service.
TEST(WriteCredential, EmptyTargetAndOversizedSecretAreRefusedFirst) {
    // Both returns build a std::string because the lambda's return type is deduced and has to
    // agree.
    const auto write_error = [](std::string_view target, std::string_view user, const Secret& secret) {
        try {
            write_credential(target, user, secret);
        } catch (const std::runtime_error& error) {
            return std::string(error.what());
        }
        return std::string();
    };
    EXPECT_EQ(write_error("", "u", Secret("s")), "Credential target cannot be empty");
    EXPECT_EQ(write_error("t", "u", Secret(std::string(513, 's'))),
              "Credential secret exceeds the Windows Credential Manager limit");
    // The limit comes before the names are looked at.
    EXPECT_EQ(write_error("\xff", "u", Secret(std::string(513, 's'))),
              "Credential secret exceeds the Windows Credential Manager limit");
    // With a short secret the same target does reach the name check, so above it was the size
    // check that answered first.
    EXPECT_EQ(write_error("\xff", "u", Secret("s")), "Credential text is not valid UTF-8");
}

}  // namespace
}  // namespace tarnwick

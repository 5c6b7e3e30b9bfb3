/*
 * Exercises SharedLibrary against libm and an soname expected to be absent. A failed open and a
 * failed symbol lookup both throw std::runtime_error with one text, built from the requirement's
 * last three strings and not its soname.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace tarnwick::platform {
namespace {

TEST(SharedLibrary, MissingLibraryAndSymbolGiveTheRequirementText) {
    const LibraryRequirement absent{"libtarnwick-absent.so.9", "Remote mail", "libcurl", "libcurl4"};
    EXPECT_EQ(library_missing_text(absent), "Remote mail requires libcurl (Debian package libcurl4)");
    try {
        SharedLibrary library(absent);
        FAIL() << "an absent soname was opened";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Remote mail requires libcurl (Debian package libcurl4)");
    }

    const LibraryRequirement math{"libm.so.6", "Arithmetic", "libm", "libc6"};
    // Opened outside the try block, because a failed open throws the very text expected below for
    // the symbol and would pass for it.
    SharedLibrary library(math);
    try {
        library.symbol("tarnwick_no_such_function");
        FAIL() << "a missing symbol was found";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Arithmetic requires libm (Debian package libc6)");
    }
}

TEST(SharedLibrary, FunctionsAreTypedByTheirDeclaration) {
    SharedLibrary library({"libm.so.6", "Arithmetic", "libm", "libc6"});
    auto hypotenuse = library.function<double (*)(double, double)>("hypot");
    EXPECT_DOUBLE_EQ(hypotenuse(3.0, 4.0), 5.0);
}

}  // namespace
}  // namespace tarnwick::platform

// Checks that a report holds, or lacks, a piece of text. A failure shows
// the piece and the whole report, where a comparison of find() with npos
// would show two numbers.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

namespace tarnwick::formats_test {

inline ::testing::AssertionResult text_holds(const char* text_expr, const char* piece_expr, std::string_view text,
                                             std::string_view piece) {
    if (text.find(piece) != std::string_view::npos) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << text_expr << " does not hold " << piece_expr << ":\n--- looked for\n"
                                         << piece << "\n--- in\n"
                                         << text << "\n---";
}

inline ::testing::AssertionResult text_lacks(const char* text_expr, const char* piece_expr, std::string_view text,
                                             std::string_view piece) {
    const std::size_t at = text.find(piece);
    if (at == std::string_view::npos) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << text_expr << " holds " << piece_expr << " at byte " << at
                                         << ":\n--- not wanted\n"
                                         << piece << "\n--- in\n"
                                         << text << "\n---";
}

#define EXPECT_HOLDS(text, piece) EXPECT_PRED_FORMAT2(::tarnwick::formats_test::text_holds, text, piece)
#define EXPECT_LACKS(text, piece) EXPECT_PRED_FORMAT2(::tarnwick::formats_test::text_lacks, text, piece)

}  // namespace tarnwick::formats_test

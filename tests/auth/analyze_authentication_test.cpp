#include <gtest/gtest.h>

#include "auth/auth.h"

namespace tarnwick {
namespace {

TEST(AnalyzeAuthentication, NoSwitchGivesTheInitialReport) {
    ParsedMessage message;
    AuthAnalysisOptions options;
    AuthenticationReport report = analyze_authentication(message, options);
    EXPECT_TRUE(report.authentication_results.empty());
    EXPECT_TRUE(report.received_spf.empty());
    EXPECT_TRUE(report.dkim.empty());
    EXPECT_TRUE(report.secure_mail.empty());
    EXPECT_TRUE(report.warnings.empty());
    EXPECT_EQ(report.dns_queries, 0u);
    EXPECT_EQ(report.dmarc.result, "not-checked");
    EXPECT_EQ(report.dmarc.evidence_source, "local-evaluation");
}

}  // namespace
}  // namespace tarnwick

/*
 * Checks the text and the returned status of the functions that report on a stored credential: 0
 * when the credential was found, stored or deleted, 1 when there was none. Status output names the
 * user and must not contain the secret.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "app/app.h"

namespace tarnwick {
namespace {

TEST(CredentialPrintout, StatusShowsTheUserNeverTheSecret) {
    struct Case {
        std::optional<StoredCredential> found;
        std::string out;
        int status;
    };
    // Whether a credential was found depends on the optional, not on its contents, so an empty
    // username still gives "found" and 0. Control bytes in a username are escaped, which keeps it
    // on one line.
    const Case cases[] = {
        {std::nullopt, "not found\n", 1},
        {StoredCredential{"alice", Secret("hunter2")}, "found\nusername=alice\n", 0},
        {StoredCredential{"", Secret("s")}, "found\nusername=\n", 0},
        {StoredCredential{"a\nb\x1b", Secret("s")}, "found\nusername=a\\x0Ab\\x1B\n", 0},
    };
    for (const Case& c : cases) {
        std::ostringstream out;
        EXPECT_EQ(print_credential_status(out, c.found), c.status);
        EXPECT_EQ(out.str(), c.out);
        EXPECT_EQ(out.str().find("hunter2"), std::string::npos);
    }
}

TEST(CredentialPrintout, StoreAndDelete) {
    std::ostringstream stored, deleted, missing;
    EXPECT_EQ(print_credential_stored(stored), 0);
    EXPECT_EQ(stored.str(), "stored\n");
    EXPECT_EQ(print_credential_deleted(deleted, true), 0);
    EXPECT_EQ(deleted.str(), "deleted\n");
    EXPECT_EQ(print_credential_deleted(missing, false), 1);
    EXPECT_EQ(missing.str(), "not found\n");
}

}  // namespace
}  // namespace tarnwick

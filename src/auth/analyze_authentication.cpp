// The authentication analysis of one message.
#include "auth/auth.h"

namespace tarnwick {

AuthenticationReport analyze_authentication(const ParsedMessage&, const AuthAnalysisOptions&) {
    return AuthenticationReport{};
}

}  // namespace tarnwick

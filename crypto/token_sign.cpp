// The issuer's half of the signed token: only the issuers link it, and the
// gateway module, which checks signed tokens, holds no code that makes one.
#include "token.h"

#include "ed25519.h"
#include "mime64_new.h"

std::string IssueSignedToken(const std::uint8_t seed[ED25519_SEED_SIZE],
                             const std::uint8_t public_key[ED25519_PUBLIC_KEY_SIZE], const char* user,
                             const char* time_text)
{
    std::vector<std::uint8_t> token = BuildTokenPlaintext(token_facts(TOKEN_FORMAT_3_0).version, user, time_text);
    const std::size_t m = token.size();
    token.resize(m + TOKEN_SIGNATURE_SIZE);
    ed25519_sign(seed, public_key, token.data(), m, token.data() + m);
    return b64_encode(token.data(), token.size());
}

// The issuer's half of the signed tokens: only the issuers link it, and the
// gateway module, which checks signed tokens, holds no code that makes one.
#include "token.h"

#include "ed25519.h"
#include "mime64_new.h"

namespace {

// The text of `token`, which holds M, followed by M's signature.
std::string signed_text(const std::uint8_t seed[ED25519_SEED_SIZE],
                        const std::uint8_t public_key[ED25519_PUBLIC_KEY_SIZE], std::vector<std::uint8_t> token)
{
    const std::size_t m = token.size();
    token.resize(m + TOKEN_SIGNATURE_SIZE);
    ed25519_sign(seed, public_key, token.data(), m, token.data() + m);
    return b64_encode(token.data(), token.size());
}

}  // namespace

std::string IssueSignedToken(const std::uint8_t seed[ED25519_SEED_SIZE],
                             const std::uint8_t public_key[ED25519_PUBLIC_KEY_SIZE], const char* user,
                             const char* time_text)
{
    return signed_text(seed, public_key,
                       BuildTokenPlaintext(token_facts(TOKEN_FORMAT_3_0).version, user, time_text));
}

std::string IssueBoundToken(const std::uint8_t seed[ED25519_SEED_SIZE],
                            const std::uint8_t public_key[ED25519_PUBLIC_KEY_SIZE], const char* user,
                            const char* time_text, const token_binding& binding)
{
    return signed_text(seed, public_key, BuildBoundMessage(user, time_text, binding));
}

#pragma once
// Ed25519 signatures (RFC 8032) with a public key in PEM form.
#include <string_view>

#include "platform/core/result.h"

namespace orv::crypto {

// Ok when signature (64 raw bytes) is the key's signature over message; fails with
// "ed25519: ..." for an unreadable or non-Ed25519 key and for a signature that does not verify.
Result<> VerifyEd25519(std::string_view public_key_pem, std::string_view message, std::string_view signature);

}  // namespace orv::crypto

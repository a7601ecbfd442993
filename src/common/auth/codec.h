#pragma once
// The Base64 forms and the digest of the token code, under the names its callers use.
#include "platform/crypto/crypto.h"

namespace orv::auth {

using crypto::Base64Std;              // standard alphabet, padded
using crypto::Base64URLRaw;           // URL alphabet, no padding
using crypto::DecodeBase64URLPadded;  // strict: see crypto.h
using crypto::DecodeBase64URLRaw;
using crypto::Sha256Hex;              // lower-case

}  // namespace orv::auth

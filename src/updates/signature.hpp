// minisign signatures (Ed25519 over the BLAKE2b-512 of the message).
#pragma once
#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs.hpp"

namespace updates {

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};
// `text` is the base64 of a public-key file ("untrusted comment: ...", key line).
std::expected<PublicKey, std::string> parse_public_key(std::string_view text);
// `signature` is the base64 of a signature file (untrusted comment, signature,
// trusted comment, global signature). The key id must match, the signature
// must be the prehashed form, and the trusted comment must be signed too.
// Gives the trusted comment, which only the key's holder could have written.
std::expected<std::string, std::string> verify_signature(std::string_view message, std::string_view signature,
                                                         const PublicKey& key);
// The version a trusted comment names: its one "version:<text>" field (fields
// are separated by white space, as in "timestamp:1700000000\tversion:1.2.0").
// None when it names no version, or more than one.
std::optional<std::string> signed_version(std::string_view trusted_comment);

}  // namespace updates

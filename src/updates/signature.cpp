#include "updates/signature.hpp"

#include <cstring>
#include <mutex>
#include <optional>
#include <sodium.h>

#include "updates/detail.hpp"

namespace updates {

using detail::split;

namespace {
std::once_flag sodium_once;
bool sodium_ready() {
  static bool ok = false;
  std::call_once(sodium_once, [] { ok = sodium_init() >= 0; });
  return ok;
}

std::optional<std::string> base64_decode(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  while (!text.empty() && (text.front() == ' ')) text.remove_prefix(1);
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  for (auto l : split(text, '\n')) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    out.emplace_back(l);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}
}  // namespace

std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
  auto file = base64_decode(text);
  if (!file) return std::unexpected(std::string("public key is not base64"));
  auto l = lines(*file);
  if (l.size() != 2 || l[0].rfind("untrusted comment:", 0) != 0)
    return std::unexpected(std::string("public key is not a minisign key file"));
  auto raw = base64_decode(l[1]);
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
    return std::unexpected(std::string("public key is not an Ed25519 minisign key"));
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

std::expected<std::string, std::string> verify_signature(std::string_view message, std::string_view signature,
                                                         const PublicKey& key) {
  const auto fail = [](const char* why) { return std::unexpected(std::string(why)); };
  if (!sodium_ready()) return fail("signature library unavailable");
  auto file = base64_decode(signature);
  if (!file) return fail("signature is not base64");
  auto l = lines(*file);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (l.size() != 4 || l[0].rfind("untrusted comment:", 0) != 0 || l[2].rfind(kTrusted, 0) != 0)
    return fail("signature is not a minisign signature file");
  auto sig = base64_decode(l[1]);
  auto global = base64_decode(l[3]);
  if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES) return fail("malformed signature");
  if (sig->compare(0, 2, "ED") != 0) return fail("signature is not of the prehashed kind");
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0) return fail("signature made with another key");

  unsigned char hash[crypto_generichash_BYTES_MAX];
  crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(message.data()), message.size(), nullptr, 0);
  const auto* detached = reinterpret_cast<const unsigned char*>(sig->data() + 10);
  if (crypto_sign_verify_detached(detached, hash, sizeof hash, key.key.data()) != 0) return fail("signature does not match");

  std::string trusted = l[2].substr(kTrusted.size());
  std::string signed_comment(sig->data() + 10, crypto_sign_BYTES);
  signed_comment += trusted;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  key.key.data()) != 0)
    return fail("trusted comment signature does not match");
  return trusted;
}

std::optional<std::string> signed_version(std::string_view trusted_comment) {
  constexpr std::string_view kField = "version:";
  std::optional<std::string> found;
  std::size_t at = 0;
  while (at < trusted_comment.size()) {
    const auto start = trusted_comment.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    auto end = trusted_comment.find_first_of(" \t", start);
    if (end == std::string_view::npos) end = trusted_comment.size();
    const auto field = trusted_comment.substr(start, end - start);
    if (field.starts_with(kField)) {
      if (found) return std::nullopt;  // two versions: neither is the signed one
      found = std::string(field.substr(kField.size()));
    }
    at = end;
  }
  if (found && found->empty()) return std::nullopt;
  return found;
}

}  // namespace updates

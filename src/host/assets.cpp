#include "host/assets.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "base/text.hpp"

namespace assets {

namespace {

const Asset* find(const AssetTable& table, std::string_view key) {
  for (const auto& a : table.entries)
    if (a.key == key) return &a;
  return nullptr;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

std::optional<std::string> lookup(const AssetTable& table, std::string_view key) {
  const Asset* a = find(table, key);
  if (!a) return std::nullopt;
  std::string out;
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  const uint8_t* next_in = a->data;
  size_t avail_in = a->size;
  BrotliDecoderResult r;
  do {
    uint8_t buf[65536];
    uint8_t* next_out = buf;
    size_t avail_out = sizeof buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

std::string content_type(std::string_view key) {
  auto dot = key.rfind('.');
  auto slash = key.rfind('/');
  std::string ext = (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
                        ? std::string()
                        : base::ascii_lower(key.substr(dot + 1));
  static const std::pair<const char*, const char*> kinds[] = {
      {"html", "text/html"},        {"htm", "text/html"},        {"js", "text/javascript"},
      {"mjs", "text/javascript"},   {"css", "text/css"},         {"json", "application/json"},
      {"png", "image/png"},         {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},         {"webp", "image/webp"},      {"avif", "image/avif"},
      {"svg", "image/svg+xml"},     {"ico", "image/x-icon"},     {"woff2", "font/woff2"},
      {"woff", "font/woff"},        {"txt", "text/plain"},       {"wasm", "application/wasm"},
  };
  for (auto& [e, t] : kinds)
    if (ext == e) return t;
  return "application/octet-stream";
}

std::string policy_for(const AssetTable& table, std::string_view key, std::string_view policy) {
  std::string extra;
  for (auto h : table.script_hashes) (extra += ' ') += h;
  for (const auto& p : table.page_hashes)
    if (p.key == key)
      for (auto h : p.hashes) (extra += ' ') += h;
  std::string out(policy);
  if (extra.empty()) return out;
  const std::string_view name = "default-src";
  auto pos = out.find(name);
  if (pos == std::string::npos) return "default-src" + extra + (out.empty() ? "" : "; " + out);
  auto end = out.find(';', pos);
  if (end == std::string::npos) end = out.size();
  out.insert(end, extra);
  return out;
}

std::optional<Served> serve(const AssetTable& table, std::string_view request_path, std::string_view policy) {
  std::string_view raw = request_path;
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  std::string path = base::percent_decode(raw);  // exactly once
  size_t lead = path.find_first_not_of('/');
  path = lead == std::string::npos ? std::string() : path.substr(lead);
  if (path.empty()) path = "index.html";
  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
  for (const auto& key : candidates) {
    if (!find(table, key)) continue;
    auto body = lookup(table, key);
    if (!body) return std::nullopt;
    Served s{key, std::move(*body), content_type(key), std::nullopt};
    if (ends_with(key, ".html")) s.csp = policy_for(table, key, policy);
    return s;
  }
  return std::nullopt;
}

std::string compress(std::string_view bytes) {
  size_t cap = BrotliEncoderMaxCompressedSize(bytes.size());
  if (cap == 0) cap = bytes.size() + 1024;
  std::string out(cap, '\0');
  size_t size = cap;
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(size);
  return out;
}

std::string csp_hash(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, sizeof digest);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(b64), static_cast<size_t>(n)) + "'";
}

std::vector<std::string> inline_hashes(std::string_view html) {
  std::vector<std::string> out;
  const std::string low = base::ascii_lower(html);
  for (std::string_view tag : {"script", "style"}) {
    const std::string open = std::string("<").append(tag);
    const std::string close = std::string("</").append(tag);
    size_t pos = 0;
    while ((pos = low.find(open, pos)) != std::string::npos) {
      size_t after = pos + open.size();
      if (after < low.size() && !std::isspace(static_cast<unsigned char>(low[after])) && low[after] != '>') {
        pos = after;  // <scripts>, <styled-...>: another element
        continue;
      }
      size_t gt = low.find('>', after);
      if (gt == std::string::npos) break;
      std::string_view attrs(low.data() + after, gt - after);
      size_t end = low.find(close, gt + 1);
      if (end == std::string::npos) break;
      bool external = tag == "script" && (attrs.find(" src=") != std::string_view::npos ||
                                          attrs.find("\tsrc=") != std::string_view::npos ||
                                          attrs.find("\nsrc=") != std::string_view::npos);
      if (!external) out.push_back(csp_hash(html.substr(gt + 1, end - gt - 1)));
      pos = end + close.size();
    }
  }
  return out;
}

}  // namespace assets

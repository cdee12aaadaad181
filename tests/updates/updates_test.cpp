// Updates: URLs, versions, feed, signatures, download limits, archive checks,
// extraction, and the check and install commands against a loopback server.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <gnu/libc-version.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "base/fs.hpp"
#include "base/hash.hpp"
#include "base/unique_fd.hpp"
#include "driver/headless.hpp"
#include "library/store.hpp"
#include "support/harness.hpp"
#include "transfer/flags.hpp"
#include "updates/updates.hpp"
#include "sync/xmp.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using base::Json;
using testing_support::Harness;
using testing_support::TempDir;

// The download cap the limit tests give: several of the client's reads and
// of the server's pieces, on no boundary of either.
constexpr std::size_t kCap = 300'007;

// =====================================================================
// Fixtures made by code
// =====================================================================

// ---- a loopback HTTP server, plain or TLS ----

struct Response {
  enum class Framing { Length, Chunked, Close };
  Response(int status_ = 200, std::string body_ = "", std::size_t filler_ = 0, Framing framing_ = Framing::Length,
           std::optional<std::uint64_t> declared_ = std::nullopt, std::vector<std::string> headers_ = {})
      : status(status_), body(std::move(body_)), filler(filler_), framing(framing_), declared(declared_),
        headers(std::move(headers_)) {}
  int status;
  std::string body;
  std::size_t filler;  // that many 'x' bytes after `body`
  Framing framing;
  std::optional<std::uint64_t> declared;  // a Content-Length other than the real one
  std::vector<std::string> headers;
};

struct TestCert {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string pem;
  TestCert() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    const std::pair<int, const char*> exts[] = {{NID_basic_constraints, "critical,CA:TRUE"},
                                                {NID_subject_alt_name, "IP:127.0.0.1"},
                                                {NID_subject_key_identifier, "hash"}};
    for (auto [nid, value] : exts) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    pem.assign(data, static_cast<size_t>(len));
    BIO_free(bio);
  }
  ~TestCert() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

class Server {
 public:
  explicit Server(const TestCert* tls = nullptr) {
    if (tls) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate(ctx_, tls->cert);
      SSL_CTX_use_PrivateKey(ctx_, tls->key);
    }
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listen_, 16);
    socklen_t len = sizeof addr;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (pipe2(stop_, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2";
    thread_ = std::thread([this] { serve(); });
  }
  ~Server() {
    char c = 0;
    if (write(stop_[1], &c, 1) != 1) ADD_FAILURE() << "stop";
    thread_.join();
    close(listen_);
    close(stop_[0]);
    close(stop_[1]);
    if (ctx_) SSL_CTX_free(ctx_);
  }
  std::uint16_t port() const { return port_; }
  std::string origin() const { return std::string(ctx_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_); }
  void set(const std::string& path, Response r) {
    std::lock_guard lk(m_);
    routes_[path] = std::move(r);
  }
  std::size_t hits() const {
    std::lock_guard lk(m_);
    return hits_;
  }

 private:
  struct Io {
    int fd;
    SSL* ssl;
    bool send(const char* p, size_t n) {
      while (n > 0) {
        ssize_t w = ssl ? SSL_write(ssl, p, static_cast<int>(std::min<size_t>(n, 1 << 20)))
                        : ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
      }
      return true;
    }
    bool send(const std::string& s) { return send(s.data(), s.size()); }
    ssize_t recv(char* p, size_t n) { return ssl ? SSL_read(ssl, p, static_cast<int>(n)) : ::recv(fd, p, n, 0); }
  };

  void serve() {
    for (;;) {
      pollfd fds[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      SSL* ssl = nullptr;
      if (ctx_) {
        ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) <= 0) {
          SSL_free(ssl);
          close(fd);
          continue;
        }
      }
      Io io{fd, ssl};
      handle(io);
      if (ssl) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
      }
      close(fd);
    }
  }

  void handle(Io& io) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = io.recv(buf, sizeof buf);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    auto sp1 = head.find(' ');
    auto sp2 = head.find(' ', sp1 + 1);
    std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    Response r;
    {
      std::lock_guard lk(m_);
      ++hits_;
      auto it = routes_.find(path);
      if (it == routes_.end()) r.status = 404;
      else r = it->second;
    }
    std::uint64_t size = r.body.size() + r.filler;
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nConnection: close\r\n";
    for (auto& h : r.headers) out += h + "\r\n";
    if (r.framing == Response::Framing::Length) out += "Content-Length: " + std::to_string(r.declared.value_or(size)) + "\r\n";
    if (r.framing == Response::Framing::Chunked) out += "Transfer-Encoding: chunked\r\n";
    out += "\r\n";
    if (!io.send(out)) return;
    std::string filler(1 << 20, 'x');
    auto piece = [&](const char* p, size_t n) {
      if (n == 0) return true;
      if (r.framing != Response::Framing::Chunked) return io.send(p, n);
      char hex[32];
      std::snprintf(hex, sizeof hex, "%zx\r\n", n);
      return io.send(hex, std::strlen(hex)) && io.send(p, n) && io.send("\r\n", 2);
    };
    if (!piece(r.body.data(), r.body.size())) return;
    for (std::size_t left = r.filler; left > 0;) {
      size_t n = std::min(left, filler.size());
      if (!piece(filler.data(), n)) return;
      left -= n;
    }
    if (r.framing == Response::Framing::Chunked) io.send("0\r\n\r\n", 5);
  }

  SSL_CTX* ctx_ = nullptr;
  int listen_ = -1;
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex m_;
  std::map<std::string, Response> routes_;
  std::size_t hits_ = 0;
};

// ---- minisign keys and signatures ----

std::string b64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

struct Signer {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  std::string id;
  explicit Signer(std::string key_id = "") {
    if (sodium_init() < 0) throw std::runtime_error("sodium");
    crypto_sign_keypair(pk, sk);
    id = key_id.empty() ? std::string(8, '\0') : key_id;
    if (key_id.empty()) randombytes_buf(id.data(), 8);
  }
  std::string public_key() const {
    std::string raw = "Ed" + id + std::string(reinterpret_cast<const char*>(pk), sizeof pk);
    return b64("untrusted comment: minisign public key\n" + b64(raw) + "\n");
  }
  std::string detached(std::string_view m) const {
    unsigned char s[crypto_sign_BYTES];
    crypto_sign_detached(s, nullptr, reinterpret_cast<const unsigned char*>(m.data()), m.size(), sk);
    return std::string(reinterpret_cast<const char*>(s), sizeof s);
  }
  // `prehashed`: BLAKE2b-512 of the message is signed ("ED"), else the message ("Ed").
  // The trusted comment names the version, as scripts/release signs it.
  std::string sign(std::string_view message, bool prehashed = true,
                   std::string trusted = "timestamp:1700000000\tfile:kavro.tar.gz\tversion:1.2.0",
                   std::string signed_trusted = "") const {
    std::string sig;
    if (prehashed) {
      unsigned char h[crypto_generichash_BYTES_MAX];
      crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(message.data()), message.size(), nullptr, 0);
      sig = detached(std::string_view(reinterpret_cast<const char*>(h), sizeof h));
    } else {
      sig = detached(message);
    }
    if (signed_trusted.empty()) signed_trusted = trusted;
    std::string global = detached(sig + signed_trusted);
    std::string file = "untrusted comment: signature from minisign secret key\n" + b64((prehashed ? "ED" : "Ed") + id + sig) +
                       "\ntrusted comment: " + trusted + "\n" + b64(global) + "\n";
    return b64(file);
  }
};

// ---- archives ----

struct Member {
  Member(std::string path_, std::string data_ = "", char type_ = 'f', std::string link_ = "", int mode_ = 0644)
      : path(std::move(path_)), data(std::move(data_)), type(type_), link(std::move(link_)), mode(mode_) {}
  std::string path;
  std::string data;
  char type;  // f file, d folder, l symbolic link, h hard link, p fifo
  std::string link;
  int mode;
};

std::string make_tar(const std::vector<Member>& members, bool gzip = true) {
  std::string out;
  archive* a = archive_write_new();
  if (gzip) archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.path.c_str());
    archive_entry_set_perm(e, static_cast<mode_t>(m.mode));
    archive_entry_set_mtime(e, 1700000000, 0);
    switch (m.type) {
      case 'd': archive_entry_set_filetype(e, AE_IFDIR); break;
      case 'l':
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, m.link.c_str());
        break;
      case 'h':
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, m.link.c_str());
        break;
      case 'p': archive_entry_set_filetype(e, AE_IFIFO); break;
      default:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_size(e, static_cast<la_int64_t>(m.data.size()));
    }
    archive_write_header(a, e);
    if (m.type == 'f' && !m.data.empty()) archive_write_data(a, m.data.data(), m.data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

std::string elf_executable(std::string tail = "new program") {
  std::string h(64, '\0');
  const unsigned char ident[] = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0};
  std::memcpy(h.data(), ident, sizeof ident);
  h[16] = 2;     // ET_EXEC
  h[18] = 0x3E;  // x86-64
  return h + tail;
}
// A thin x86-64 Mach-O header: a program of another system.
std::string macho() {
  std::string h = {'\xCF', '\xFA', '\xED', '\xFE', '\x07', '\0', '\0', '\x01'};
  return h + std::string(56, '\0');
}

// A macOS bundle's metadata: no bundle.json.
const std::string kInfoPlist =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n  <key>CFBundleIdentifier</key>\n"
    "  <string>com.kavro.sorvin</string>\n</dict>\n</plist>\n";

// The bundle.json of an update archive, as the installed bundle carries it.
std::string good_bundle(const std::string& version = "1.2.0", const std::string& minimum = "2.17") {
  return Json{{"identifier", "com.kavro.sorvin"},
              {"version", version},
              {"distribution", "COMMERCIAL"},
              {"executable", "kavro-sorvin"},
              {"minimumSystemVersion", minimum},
              {"minimumCatalogReader", 1}}
      .dump();
}

const std::string kInfo = "kavro-sorvin/bundle.json";
const std::string kExe = "kavro-sorvin/kavro-sorvin";
// The programs kavro-sorvin becomes.
const std::string kWindow = "kavro-sorvin/kavro-sorvin-window";
const std::string kHeadless = "kavro-sorvin/kavro-sorvin-headless";

// An update archive in the installed bundle's layout (<prefix>/lib/kavro-sorvin).
std::string bundle_archive(const std::string& version = "1.2.0", const std::string& exe = elf_executable()) {
  return make_tar({{"kavro-sorvin", "", 'd', "", 0755},
                   {kInfo, good_bundle(version)},
                   {kExe, exe, 'f', "", 0755},
                   {kWindow, elf_executable("window"), 'f', "", 0755},
                   {kHeadless, elf_executable("headless"), 'f', "", 0755},
                   {"kavro-sorvin/native", "", 'd', "", 0755},
                   {"kavro-sorvin/native/tessary", elf_executable("tessary"), 'f', "", 0755},
                   {"kavro-sorvin/native/main", "", 'l', "../kavro-sorvin"}});
}

using testing_support::names;

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t at; (at = text.find('\n', start)) != std::string::npos; start = at + 1)
    if (at > start) out.push_back(text.substr(start, at - start));
  return out;
}

// TMPDIR pointed at a folder of its own while a call runs.
struct ScopedTmp {
  fs::path dir;
  std::optional<std::string> old;
  explicit ScopedTmp(fs::path d) : dir(std::move(d)) {
    fs::create_directories(dir);
    if (const char* v = getenv("TMPDIR")) old = v;
    setenv("TMPDIR", dir.c_str(), 1);
  }
  ~ScopedTmp() {
    if (old) setenv("TMPDIR", old->c_str(), 1);
    else unsetenv("TMPDIR");
  }
};

// =====================================================================
// URLs
// =====================================================================

TEST(Url, Parse) {
  struct Case {
    std::string input;
    std::optional<std::string> href;  // none: the parse fails
  };
  const std::vector<Case> cases = {
      {"https://example.com/a/b", "https://example.com/a/b"},
      {"HTTPS://EXAMPLE.com", "https://example.com/"},
      {"https://example.com:443/x", "https://example.com/x"},
      {"https://example.com:8443/x", "https://example.com:8443/x"},
      {"https://example.com:/x", "https://example.com/x"},
      {"https://example.com:065535/", "https://example.com:65535/"},
      {"https://example.com:65536/", std::nullopt},
      {"https://example.com:12a/", std::nullopt},
      {"https://user:pass@example.com/", "https://user:pass@example.com/"},
      {"https://@example.com/", "https://example.com/"},
      {"https://:@example.com/", "https://example.com/"},
      {"https://a@b@example.com/", "https://a%40b@example.com/"},
      {"https://user@/", std::nullopt},
      {"https://example.com/?", "https://example.com/?"},
      {"https://example.com/#", "https://example.com/#"},
      {"https://example.com/a?b c'#d e", "https://example.com/a?b%20c%27#d%20e"},
      {"https:example.com/x", "https://example.com/x"},
      {"https:\\\\example.com\\a\\b", "https://example.com/a/b"},
      {"https:///x", "https://x/"},
      {"  https://example.com/ \n", "https://example.com/"},
      {"https://exa\tmple.com/a\nb", "https://example.com/ab"},
      {"https://example.com/a/./b/../c", "https://example.com/a/c"},
      {"https://example.com/a/%2e%2E/c/.", "https://example.com/c/"},
      {"https://example.com/a b", "https://example.com/a%20b"},
      {"https://exa%41mple.com/", "https://exaample.com/"},
      {"https://0x7f.1/", "https://127.0.0.1/"},
      {"https://2130706433/", "https://127.0.0.1/"},
      {"https://127.0.0.1./", "https://127.0.0.1/"},
      {"https://127.0.0.256/", std::nullopt},
      {"https://1.2.3.4.5/", std::nullopt},
      {"https://[::1]:8443/", "https://[::1]:8443/"},
      {"https://[0:0:0:0:0:0:0:1]/", "https://[::1]/"},
      {"https://[1:0:0:2:0:0:3:0]/", "https://[1::2:0:0:3:0]/"},
      {"https://[::ffff:127.0.0.1]/", "https://[::ffff:7f00:1]/"},
      {"https://[1::2::3]/", std::nullopt},
      {"https://ex ample.com/", std::nullopt},
      {"https://b\xC3\xBC" "cher.de/", std::nullopt},  // international names are not mapped
      {"https://", std::nullopt},
      {"http://example.com", "http://example.com/"},
      {"mailto:a@example.com", "mailto:a@example.com"},
      {"foo://host/p?q", "foo://host/p?q"},
      {"example.com", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = updates::parse_url(c.input);
    ASSERT_EQ(url.has_value(), c.href.has_value()) << (url ? url->href() : url.error());
    if (url) {
      EXPECT_EQ(url->href(), *c.href);
    }
  }
}

TEST(Url, Parts) {
  auto u = updates::parse_url("https://me:secret@Host.Example:8443/a/b?q=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->username, "me");
  EXPECT_EQ(u->password, "secret");
  EXPECT_EQ(u->host, "host.example");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->pathname(), "/a/b");
  EXPECT_EQ(u->query, "q=1");
  EXPECT_EQ(u->fragment, "frag");
  auto bare = updates::parse_url("https://host.example/");
  EXPECT_FALSE(bare->query.has_value());
  EXPECT_FALSE(bare->fragment.has_value());
  EXPECT_FALSE(bare->port.has_value());
}

TEST(Url, Resolve) {
  auto base = updates::parse_url("https://h.example/kavrosorvin/updates/latest.json?x#y");
  ASSERT_TRUE(base);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"beta/latest.json", "https://h.example/kavrosorvin/updates/beta/latest.json"},
      {"../x", "https://h.example/kavrosorvin/x"},
      {"../../../../x", "https://h.example/x"},
      {"/x", "https://h.example/x"},
      {"\\x", "https://h.example/x"},
      {"//other.example/y", "https://other.example/y"},
      {"?q", "https://h.example/kavrosorvin/updates/latest.json?q"},
      {"#f", "https://h.example/kavrosorvin/updates/latest.json?x#f"},
      {"", "https://h.example/kavrosorvin/updates/latest.json?x"},
      {".", "https://h.example/kavrosorvin/updates/"},
      {"https:z", "https://h.example/kavrosorvin/updates/z"},
      {"http:z", "http://z/"},
      {"https://else.example", "https://else.example/"},
  };
  for (const auto& [input, href] : cases) {
    SCOPED_TRACE(input);
    auto u = updates::parse_url(input, &*base);
    ASSERT_TRUE(u) << u.error();
    EXPECT_EQ(u->href(), href);
  }
}

TEST(Url, SameOrigin) {
  auto feed = *updates::parse_url("https://u.example/kavrosorvin/updates/latest.json");
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://u.example/a.tar.gz", true},   {"https://u.example:443/a", true},
      {"https://U.EXAMPLE/a", true},          {"https://v.example/a", false},
      {"https://u.example:8443/a", false},    {"http://u.example/a", false},
      {"http://u.example:443/a", false},      {"mailto:x@u.example", false},
      {"foo://u.example/a", false},
  };
  for (const auto& [input, same] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(updates::same_origin(*updates::parse_url(input), feed), same);
  }
}

// =====================================================================
// Configuration and versions
// =====================================================================

TEST(UpdateConfig, Configured) {
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"k", "https://x/", true},  {"k", "https://", true},    {"", "https://x/", false},
      {"k", "HTTPS://x/", false}, {"k", "http://x/", false},  {"k", "https:/", false},
  };
  for (const auto& [key, endpoint, expected] : cases) {
    SCOPED_TRACE(endpoint);
    EXPECT_EQ(updates::configured({key, endpoint, {}}), expected);
  }
}

TEST(UpdateConfig, FeedEndpoint) {
  const std::string stable = "https://u.example/kavrosorvin/updates/latest.json";
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {stable, "stable", stable},
      {stable, "beta", "https://u.example/kavrosorvin/updates/beta/latest.json"},
      {stable, "Beta", "UPDATE_CHANNEL_INVALID"},
      {stable, "", "UPDATE_CHANNEL_INVALID"},
      {"HTTPS://u.example/kavrosorvin/updates/latest.json", "stable", stable},
      {"https://u.example:443/kavrosorvin/updates/latest.json", "beta",
       "https://u.example/kavrosorvin/updates/beta/latest.json"},
      {"http://u.example/kavrosorvin/updates/latest.json", "stable", "UPDATE_CONFIGURATION"},
      {"https://u.example/latest.json?", "stable", "UPDATE_CONFIGURATION"},
      {"https://u.example/latest.json?a=1", "stable", "UPDATE_CONFIGURATION"},
      {"https://u.example/latest.json#", "stable", "UPDATE_CONFIGURATION"},
      {"https://me@u.example/latest.json", "stable", "UPDATE_CONFIGURATION"},
      {"https://:pw@u.example/latest.json", "stable", "UPDATE_CONFIGURATION"},
      {"https://@u.example/latest.json", "stable", "https://u.example/latest.json"},
      {"not a url", "stable", "UPDATE_CONFIGURATION"},
      {"", "beta", "UPDATE_CONFIGURATION"},
  };
  for (const auto& [endpoint, channel, expected] : cases) {
    SCOPED_TRACE(endpoint + " " + channel);
    auto url = updates::feed_endpoint(endpoint, channel);
    EXPECT_EQ(url ? url->href() : url.error(), expected);
  }
}

TEST(Versions, Parse) {
  using V = std::vector<std::uint32_t>;
  const std::vector<std::pair<std::string, std::optional<V>>> cases = {
      {"12", V{12}},          {"12.6.1", V{12, 6, 1}},  {"+12.0", V{12, 0}},   {"4294967295", V{4294967295u}},
      {"007", V{7}},          {"12.", std::nullopt},    {"", std::nullopt},    {".1", std::nullopt},
      {"1..2", std::nullopt}, {"12.a", std::nullopt},   {"-1", std::nullopt},  {"4294967296", std::nullopt},
      {"+", std::nullopt},    {" 1", std::nullopt},     {"++1", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    auto v = updates::version(text);
    if (expected) {
      ASSERT_TRUE(v);
      EXPECT_EQ(*v, *expected);
    } else {
      EXPECT_EQ(v.error(), "UPDATE_OS_INVALID");
    }
  }
}

TEST(Versions, NotNewer) {
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"12", "12.0.0", true},   {"12.6.1.9", "12.6.1", true}, {"13.0", "12.7", false},
      {"12.0", "12.7.4", true}, {"13.0", "12.7.4", false},    {"12.6.2", "12.6.1.9", false},
  };
  for (const auto& [a, b, expected] : cases) {
    SCOPED_TRACE(a + " vs " + b);
    EXPECT_EQ(updates::not_newer(*updates::version(a), *updates::version(b)), expected);
  }
}

TEST(Versions, SemanticOrder) {
  const std::vector<std::tuple<std::string, std::string, int>> cases = {
      {"1.2.0", "1.1.0-beta.3", 1},        {"1.1.0", "1.1.0-beta.3", 1},   {"1.1.0-beta.3", "1.1.0-beta.3", 0},
      {"1.1.0-beta.10", "1.1.0-beta.3", 1}, {"1.1.0-alpha", "1.1.0-beta", -1}, {"1.1.0-1", "1.1.0-a", -1},
      {"1.1.0-a", "1.1.0-a.1", -1},        {"1.0.0+build.7", "1.0.0", 0},   {"2.0.0", "10.0.0", -1},
  };
  for (const auto& [a, b, expected] : cases) {
    SCOPED_TRACE(a + " vs " + b);
    auto c = updates::compare(*updates::parse_semver(a), *updates::parse_semver(b));
    EXPECT_EQ(c < 0 ? -1 : c > 0 ? 1 : 0, expected);
  }
  for (const char* bad : {"1.2", "01.2.3", "1.2.3-", "v1.2.3", "1.2.3-01", "1.2.3+", ""}) {
    EXPECT_FALSE(updates::parse_semver(bad)) << bad;
  }
}

// =====================================================================
// Feed and signatures
// =====================================================================

TEST(Feed, Parse) {
  const std::string entry = R"("platforms":{"linux-x86_64":{"url":"https://u.example/a.tar.gz","signature":"c2ln"}})";
  struct Case {
    std::string body;
    std::string expected;  // "none", "offer <version> <notes|->", or "error"
  };
  const std::vector<Case> cases = {
      {R"({"version":"1.2.0","notes":"Faster.",)" + entry + "}", "offer 1.2.0 Faster."},
      {R"({"version":"1.2.0",)" + entry + "}", "offer 1.2.0 -"},
      {R"({"version":"1.2.0","notes":null,)" + entry + "}", "offer 1.2.0 -"},
      {R"({"version":"1.1.0",)" + entry + "}", "none"},
      {R"({"version":"1.0.9",)" + entry + "}", "none"},
      {R"({"version":"1.2.0","platforms":{"darwin-x86_64":{"url":"https://u.example/a","signature":"x"}}})", "error"},
      {R"({"version":"1.2","platforms":{}})", "error"},
      {R"({"version":"1.2.0","notes":5,)" + entry + "}", "error"},
      {R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":"no url","signature":"x"}}})", "error"},
      {R"({"notes":"x"})", "error"},
      {"not json", "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = updates::parse_feed(c.body, "1.1.0", "linux-x86_64");
    std::string got = !r ? "error" : !*r ? "none" : "offer " + (*r)->version + " " + (*r)->notes.value_or("-");
    EXPECT_EQ(got, c.expected);
    if (r && *r) {
      EXPECT_EQ((*r)->download_url.href(), "https://u.example/a.tar.gz");
    }
  }
}

TEST(Signature, Verify) {
  Signer signer;
  Signer other;
  Signer same_id(signer.id);  // another key under the same id
  const std::string message = "archive bytes";
  auto key = updates::parse_public_key(signer.public_key());
  ASSERT_TRUE(key) << key.error();
  struct Case {
    const char* name;
    std::string message, signature;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"good", message, signer.sign(message), true},
      {"other bytes", "archive bytez", signer.sign(message), false},
      {"other key", message, other.sign(message), false},
      {"other key, same id", message, same_id.sign(message), false},
      {"legacy form without prehash", message, signer.sign(message, false), false},
      {"trusted comment changed", message, signer.sign(message, true, "timestamp:2", "timestamp:1"), false},
      {"not base64", message, "%%%", false},
      {"empty", message, "", false},
      {"truncated file", message, b64("untrusted comment: x\nRUQ=\n"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(updates::verify_signature(c.message, c.signature, *key).has_value(), c.ok);
  }
  EXPECT_EQ(updates::verify_signature(message, signer.sign(message, true, "version:1.2.0 other:x"), *key),
            "version:1.2.0 other:x");
  EXPECT_FALSE(updates::parse_public_key("nope"));
  EXPECT_FALSE(updates::parse_public_key(b64("untrusted comment: x\n" + b64("Ed123") + "\n")));
}

TEST(Signature, SignedVersion) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"timestamp:1700000000\tfile:kavro.tar.gz\tversion:1.2.0", "1.2.0"},
      {"version:1.3.0-beta.1", "1.3.0-beta.1"},
      {"  version:2.0.0  timestamp:1 ", "2.0.0"},
      {"timestamp:1700000000\tfile:kavro.tar.gz", std::nullopt},  // names none
      {"version:1.2.0 version:1.2.1", std::nullopt},              // names two
      {"version:1.2.0 version:1.2.0", std::nullopt},
      {"version:", std::nullopt},
      {"myversion:1.2.0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [comment, version] : cases) {
    SCOPED_TRACE(comment);
    EXPECT_EQ(updates::signed_version(comment), version);
  }
}

// =====================================================================
// Download limits
// =====================================================================

TEST(Download, Limits) {
  Server server;
  TestCert cert;
  Server tls(&cert);
  TempDir dir;
  testing_support::write(dir / "ca.pem", cert.pem);
  auto s = updates::default_settings();
  s.ca_file = (dir / "ca.pem").native();
  updates::configure(s);

  using F = Response::Framing;
  struct Case {
    const char* name;
    Response response;
    std::string expected;  // "ok <size>" or a code
  };
  const std::vector<Case> cases = {
      {"small body", {200, "archive"}, "ok 7"},
      {"no content length", {200, "archive", 0, F::Close}, "ok 7"},
      {"redirect is not followed", {302, "", 0, F::Length, std::nullopt, {"Location: /small"}}, "UPDATE_DOWNLOAD_FAILED"},
      {"not found", {404, "missing"}, "UPDATE_DOWNLOAD_FAILED"},
      {"declared length one over the cap", {200, "partial", 0, F::Length, kCap + 1}, "UPDATE_DOWNLOAD_FAILED"},
      {"chunked body one byte over", {200, "", kCap + 1, F::Chunked}, "UPDATE_TOO_LARGE"},
      {"undeclared body one byte over", {200, "", kCap + 1, F::Close}, "UPDATE_TOO_LARGE"},
      {"exactly the cap", {200, "", kCap, F::Length}, "ok " + std::to_string(kCap)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.set("/a", c.response);
    auto got = updates::bounded_download(server.origin() + "/a", kCap);
    EXPECT_EQ(got ? "ok " + std::to_string(got->size()) : got.error(), c.expected);
  }
  // The application's own cap, refused from the declared length alone.
  server.set("/a", {200, "partial", 0, F::Length, updates::kMaxArchive + 1});
  EXPECT_EQ(updates::bounded_download(server.origin() + "/a").error(), "UPDATE_DOWNLOAD_FAILED");
  server.set("/a", {200, "", kCap + 1, F::Close});
  EXPECT_EQ(updates::bounded_download(server.origin() + "/a").value_or("failed").size(), kCap + 1);
  EXPECT_EQ(updates::bounded_download("http://127.0.0.1:1/a").error(), "UPDATE_DOWNLOAD_FAILED");
  EXPECT_EQ(updates::bounded_download("ftp://127.0.0.1/a").error(), "UPDATE_DOWNLOAD_FAILED");

  tls.set("/a", {200, "secure"});
  EXPECT_EQ(updates::bounded_download(tls.origin() + "/a").value_or("failed"), "secure");
  updates::configure(updates::default_settings());  // the system's trust anchors only
  EXPECT_EQ(updates::bounded_download(tls.origin() + "/a").error(), "UPDATE_DOWNLOAD_FAILED");
}

// =====================================================================
// Archive checks
// =====================================================================

TEST(Archive, ExecutableTests) {
  const std::vector<std::tuple<const char*, std::string, bool>> cases = {
      // name, bytes, ELF x86-64
      {"thin x86-64 Mach-O", macho(), false},
      {"universal binary", std::string("\xCA\xFE\xBA\xBE\x00\x00\x00\x02", 8) + std::string(56, '\0'), false},
      {"ELF x86-64", elf_executable(), true},
      {"ELF aarch64", [] { auto e = elf_executable(); e[18] = static_cast<char>(0xB7); return e; }(), false},
      {"ELF 32-bit", [] { auto e = elf_executable(); e[4] = 1; return e; }(), false},
      {"ELF big-endian", [] { auto e = elf_executable(); e[5] = 2; return e; }(), false},
      {"short ELF", elf_executable().substr(0, 19), false},
      {"script", "#!/bin/sh\n", false},
  };
  for (const auto& [name, bytes, elf] : cases) EXPECT_EQ(updates::native_elf_architecture(bytes), elf) << name;
}

TEST(Archive, ProfileInfo) {
  const Json good = *updates::bundle_json_info(good_bundle("1.2.0", "12.0"));
  auto with = [&](const std::string& key, Json value) {
    Json j = good;
    if (value.is_discarded()) j.erase(key);
    else j[key] = value;
    return j;
  };
  const Json missing = Json(Json::value_t::discarded);
  struct Case {
    const char* name;
    Json profile;
    std::string running;
    bool executable_ok;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"good", good, "12.0", true, "ok"},
      {"minimum equal, shorter running text", good, "12", true, "ok"},
      {"other distribution", with("KavroDistribution", "TRIAL"), "12.0", true, "UPDATE_DISTRIBUTION_MISMATCH"},
      {"no distribution", with("KavroDistribution", missing), "12.0", true, "UPDATE_DISTRIBUTION_MISMATCH"},
      {"profile not an object", Json::array(), "12.0", true, "UPDATE_DISTRIBUTION_MISMATCH"},
      {"other identifier", with("CFBundleIdentifier", "com.kavro.other"), "12.0", true, "UPDATE_INCOMPATIBLE_BUNDLE"},
      {"other version", with("CFBundleShortVersionString", "1.2.1"), "12.0", true, "UPDATE_INCOMPATIBLE_BUNDLE"},
      {"version as number", with("CFBundleShortVersionString", 1.2), "12.0", true, "UPDATE_INCOMPATIBLE_BUNDLE"},
      {"foreign executable", good, "12.0", false, "UPDATE_INCOMPATIBLE_BUNDLE"},
      {"no minimum system", with("LSMinimumSystemVersion", missing), "12.0", true, "UPDATE_OS_INVALID"},
      {"minimum not a version", with("LSMinimumSystemVersion", "12.x"), "12.0", true, "UPDATE_OS_INVALID"},
      {"running not a version", good, "unknown", true, "UPDATE_OS_INVALID"},
      {"needs a newer system", with("LSMinimumSystemVersion", "13.0"), "12.7.4", true,
       "UPDATE_INCOMPATIBLE_SYSTEM_OR_CATALOG"},
      {"reader 2", with("KavroMinimumCatalogReader", 2), "12.0", true, "UPDATE_INCOMPATIBLE_SYSTEM_OR_CATALOG"},
      {"reader 1.0", with("KavroMinimumCatalogReader", 1.0), "12.0", true, "UPDATE_INCOMPATIBLE_SYSTEM_OR_CATALOG"},
      {"reader \"1\"", with("KavroMinimumCatalogReader", "1"), "12.0", true, "UPDATE_INCOMPATIBLE_SYSTEM_OR_CATALOG"},
      {"no reader", with("KavroMinimumCatalogReader", missing), "12.0", true, "UPDATE_INCOMPATIBLE_SYSTEM_OR_CATALOG"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = updates::validate_profile_info(c.profile, "1.2.0", c.running, c.executable_ok);
    EXPECT_EQ(r ? "ok" : r.error(), c.expected);
  }
}

TEST(Archive, Members) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string archive;
    std::string path;
    std::string expected;  // "ok <size>" or a code
  };
  const std::string big_info(updates::kMaxBundleInfo, 'p');
  const std::vector<Case> cases = {
      {"bundle.json at its cap", make_tar({{kInfo, big_info}}), kInfo, "ok 262144"},
      {"bundle.json one byte over", make_tar({{kInfo, big_info + "p"}}), kInfo, "UPDATE_ARCHIVE_TOO_LARGE"},
      {"other member one byte over", make_tar({{kExe, std::string(updates::kMaxMember + 1, 'e')}}), kExe,
       "UPDATE_ARCHIVE_TOO_LARGE"},
      {"uncompressed tar", make_tar({{kExe, "abc"}}, false), kExe, "ok 3"},
      {"missing member", make_tar({{kInfo, "x"}}), kExe, "UPDATE_ARCHIVE_INVALID"},
      {"not an archive", "garbage", kInfo, "UPDATE_ARCHIVE_INVALID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::write(dir / "a.tar", c.archive);
    auto got = updates::member(dir / "a.tar", c.path);
    EXPECT_EQ(got ? "ok " + std::to_string(got->size()) : got.error(), c.expected);
  }
}

TEST(Archive, ValidateWithProfiles) {
  TempDir dir;
  const std::string libc = gnu_get_libc_version();
  const std::string newer = std::to_string(updates::version(libc)->at(0) + 1) + ".0";
  auto archive_with = [](const std::string& info, const std::string& exe, const std::string& window = elf_executable(),
                         const std::string& headless = elf_executable()) {
    std::vector<Member> m;
    if (!info.empty()) m.push_back({kInfo, info});
    if (!exe.empty()) m.push_back({kExe, exe});
    if (!window.empty()) m.push_back({kWindow, window});
    if (!headless.empty()) m.push_back({kHeadless, headless});
    return make_tar(m);
  };
  struct Case {
    const char* name;
    std::string bytes;
    const updates::BundleProfile* profile;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"linux bundle", bundle_archive(), &updates::LINUX_PROFILE, "ok"},
      {"linux bundle needing the running C library", archive_with(good_bundle("1.2.0", libc), elf_executable()),
       &updates::LINUX_PROFILE, "ok"},
      {"needs a newer C library", archive_with(good_bundle("1.2.0", newer), elf_executable()), &updates::LINUX_PROFILE,
       "UPDATE_INCOMPATIBLE_SYSTEM_OR_CATALOG"},
      {"Mach-O executable in a linux bundle", archive_with(good_bundle(), macho()), &updates::LINUX_PROFILE,
       "UPDATE_INCOMPATIBLE_BUNDLE"},
      {"other version", bundle_archive("1.3.0"), &updates::LINUX_PROFILE, "UPDATE_INCOMPATIBLE_BUNDLE"},
      {"bundle.json not JSON", archive_with(kInfoPlist, elf_executable()), &updates::LINUX_PROFILE,
       "UPDATE_ARCHIVE_INVALID"},
      {"bundle.json not an object", archive_with("[]", elf_executable()), &updates::LINUX_PROFILE,
       "UPDATE_ARCHIVE_INVALID"},
      {"catalogue reader as text", archive_with(R"({"identifier":"com.kavro.sorvin","version":"1.2.0",)"
                                                R"("distribution":"COMMERCIAL","minimumSystemVersion":"2.17",)"
                                                R"("minimumCatalogReader":"1"})", elf_executable()),
       &updates::LINUX_PROFILE, "UPDATE_INCOMPATIBLE_SYSTEM_OR_CATALOG"},
      {"other distribution", archive_with(R"({"distribution":"TRIAL"})", elf_executable()), &updates::LINUX_PROFILE,
       "UPDATE_DISTRIBUTION_MISMATCH"},
      {"no executable", archive_with(good_bundle(), ""), &updates::LINUX_PROFILE, "UPDATE_ARCHIVE_INVALID"},
      // The launcher alone would not start after the update.
      {"no window program", archive_with(good_bundle(), elf_executable(), ""), &updates::LINUX_PROFILE,
       "UPDATE_ARCHIVE_INVALID"},
      {"no headless program", archive_with(good_bundle(), elf_executable(), elf_executable(), ""),
       &updates::LINUX_PROFILE, "UPDATE_ARCHIVE_INVALID"},
      {"Mach-O window program", archive_with(good_bundle(), elf_executable(), macho()), &updates::LINUX_PROFILE,
       "UPDATE_INCOMPATIBLE_BUNDLE"},
      {"Mach-O headless program", archive_with(good_bundle(), elf_executable(), elf_executable(), macho()),
       &updates::LINUX_PROFILE, "UPDATE_INCOMPATIBLE_BUNDLE"},
      {"no bundle.json", archive_with("", elf_executable()), &updates::LINUX_PROFILE, "UPDATE_ARCHIVE_INVALID"},
      {"bundle.json over its cap", archive_with(std::string(updates::kMaxBundleInfo + 1, ' '), elf_executable()),
       &updates::LINUX_PROFILE, "UPDATE_ARCHIVE_TOO_LARGE"},
      {"the macOS layout", make_tar({{"KAVRO Sorvin.app/Contents/Info.plist", kInfoPlist},
                                     {"KAVRO Sorvin.app/Contents/MacOS/kavro-sorvin", elf_executable()}}),
       &updates::LINUX_PROFILE, "UPDATE_ARCHIVE_INVALID"},
      {"not an archive", "garbage", &updates::LINUX_PROFILE, "UPDATE_ARCHIVE_INVALID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTmp tmp(dir / c.name);
    auto r = updates::validate_archive(c.bytes, "1.2.0", *c.profile);
    EXPECT_EQ(r ? "ok" : r.error(), c.expected);
    EXPECT_TRUE(names(tmp.dir).empty());  // the temporary copy is gone
  }
  ScopedTmp missing(dir / "gone");
  fs::remove(missing.dir);
  EXPECT_EQ(updates::validate_archive(bundle_archive(), "1.2.0").error(), "UPDATE_TEMP_UNAVAILABLE");
}

TEST(Archive, ProfilesAsData) {
  EXPECT_EQ(std::string(updates::LINUX_PROFILE.info_member), kInfo);
  EXPECT_EQ(std::string(updates::LINUX_PROFILE.executable_member), kExe);
  std::vector<std::string> programs;
  for (auto at = updates::LINUX_PROFILE.program_members; at && *at; ++at) programs.emplace_back(*at);
  EXPECT_EQ(programs, (std::vector<std::string>{kWindow, kHeadless}));
  // The bundle.json the build installs reads as the profile the checks expect.
  EXPECT_EQ(base::dump(*updates::bundle_json_info(good_bundle())),
            R"({"CFBundleIdentifier":"com.kavro.sorvin","CFBundleShortVersionString":"1.2.0",)"
            R"("KavroDistribution":"COMMERCIAL","KavroMinimumCatalogReader":1,"LSMinimumSystemVersion":"2.17"})");
  EXPECT_TRUE(updates::LINUX_PROFILE.executable_test(elf_executable()));
  EXPECT_EQ(updates::LINUX_PROFILE.system_version().value_or(""), gnu_get_libc_version());
}

// =====================================================================
// Extraction and install
// =====================================================================

TEST(Install, ExtractRefusesEscapes) {
  const Member root{"kavro-sorvin", "", 'd', "", 0755};
  const Member file{"kavro-sorvin/Contents/a", "A"};
  struct Case {
    const char* name;
    std::vector<Member> members;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"plain bundle with inner links",
       {root, file, {"kavro-sorvin/Contents/l", "", 'l', "a"}, {"kavro-sorvin/Contents/MacOS/up", "", 'l', "../a"}},
       true},
      {"other top-level members are left out", {root, file, {"README", "x"}, {"other/b", "y"}}, true},
      {"../x", {root, file, {"../x", "evil"}}, false},
      {"dot-dot inside the bundle", {root, {"kavro-sorvin/../x", "evil"}}, false},
      {"absolute path", {root, file, {"/tmp/kavro-evil", "evil"}}, false},
      {"absolute link", {root, {"kavro-sorvin/l", "", 'l', "/etc"}}, false},
      {"link climbing out", {root, {"kavro-sorvin/Contents/l", "", 'l', "../../x"}}, false},
      {"link out through another link",
       {root, {"kavro-sorvin/d", "", 'l', "."}, {"kavro-sorvin/e", "", 'l', "d/.."}},
       false},
      {"member written through a link",
       {root, {"kavro-sorvin/Contents/x", "", 'd'}, {"kavro-sorvin/l", "", 'l', "Contents"},
        {"kavro-sorvin/l/f", "through"}},
       false},
      {"hard link", {root, file, {"kavro-sorvin/Contents/h", "", 'h', "kavro-sorvin/Contents/a"}}, false},
      {"fifo", {root, {"kavro-sorvin/p", "", 'p'}}, false},
      {"no bundle", {{"other/b", "y"}}, false},
      {"dangling link", {root, file, {"kavro-sorvin/q", "", 'l', "missing"}}, false},
      {"link through a dangling link",
       {root, file, {"kavro-sorvin/a/b/up", "", 'd'}, {"kavro-sorvin/q", "", 'l', "Contents/missing"},
        {"kavro-sorvin/z", "", 'l', "q/../a/b/up/.."}},
       false},
      {"link loop", {root, file, {"kavro-sorvin/x", "", 'l', "y"}, {"kavro-sorvin/y", "", 'l', "x"}}, false},
      // 600 bytes in all against a limit of 1,000 below; one member of 1,200.
      {"within the expanded size", {root, file, {"kavro-sorvin/b", std::string(599, 'b')}}, true},
      {"beyond the expanded size", {root, file, {"kavro-sorvin/b", std::string(1200, 'b')}}, false},
      {"beyond it in total",
       {root, file, {"kavro-sorvin/b", std::string(600, 'b')}, {"kavro-sorvin/c", std::string(600, 'c')}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directories(dir / "stage");
    auto r = updates::extract_bundle(make_tar(c.members), dir / "stage" / "kavro-sorvin", updates::LINUX_PROFILE, 1000);
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error());
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"stage"});  // nothing beside the staging folder
    EXPECT_FALSE(fs::exists("/tmp/kavro-evil"));
    if (c.ok) {
      EXPECT_EQ(names(dir / "stage"), std::vector<std::string>{"kavro-sorvin"});
      EXPECT_EQ(*base::read_file(dir / "stage/kavro-sorvin/Contents/a"), "A");
    }
  }
}

TEST(Install, SwapsTheInstalledFolder) {
  TempDir dir;
  const fs::path installed = dir / "apps" / "kavro-sorvin";
  testing_support::write(installed / "kavro-sorvin", "old program");
  testing_support::write(installed / "old-only", "x");

  ASSERT_TRUE(updates::install_bundle(bundle_archive(), installed));
  EXPECT_EQ(*base::read_file(installed / "kavro-sorvin"), elf_executable());
  EXPECT_EQ(fs::read_symlink(installed / "native/main"), "../kavro-sorvin");
  EXPECT_FALSE(fs::exists(installed / "old-only"));
  EXPECT_EQ(fs::status(installed / "kavro-sorvin").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(names(dir / "apps"), std::vector<std::string>{"kavro-sorvin"});  // no staging folder left

  // A refused archive leaves the installation as it was.
  auto refused = updates::install_bundle(make_tar({{"kavro-sorvin/../x", "evil"}}), installed);
  EXPECT_FALSE(refused);
  EXPECT_EQ(*base::read_file(installed / "kavro-sorvin"), elf_executable());
  EXPECT_EQ(names(dir / "apps"), std::vector<std::string>{"kavro-sorvin"});

  EXPECT_FALSE(updates::install_bundle(bundle_archive(), dir / "nowhere" / "kavro-sorvin"));
  if (geteuid() != 0) {  // permissions do not bind the super-user
    fs::permissions(dir / "apps", fs::perms(0555));
    EXPECT_FALSE(updates::install_bundle(bundle_archive(), installed));
    fs::permissions(dir / "apps", fs::perms(0755));
  }
}

// What killed installs left is removed at the next start; what a live
// install holds (its lock), and what is not an install's, stays.
TEST(Install, SweepsWhatKilledInstallsLeft) {
  TempDir dir;
  const fs::path lib = dir / "prefix/lib", tmp = dir / "tmp";
  testing_support::write(lib / "kavro-sorvin/bundle.json", good_bundle());
  testing_support::write(lib / ".kavro-update-dead01/kavro-sorvin/native/tessary", "x");
  fs::permissions(lib / ".kavro-update-dead01/kavro-sorvin/native", fs::perms(0555));
  testing_support::write(lib / ".kavro-update-live01/kavro-sorvin/bundle.json", "x");
  testing_support::write(tmp / "kavro-update-dead02", "archive");
  testing_support::write(tmp / "kavro-update-live02", "archive");
  testing_support::write(tmp / "kavro-update-folder/x", "not an archive");
  testing_support::write(tmp / "kavro-update-x", "another name");
  base::UniqueFd live_folder(::open((lib / ".kavro-update-live01").c_str(), O_RDONLY | O_DIRECTORY));
  base::UniqueFd live_file(::open((tmp / "kavro-update-live02").c_str(), O_RDONLY));
  ASSERT_TRUE(updates::lock_leftover(live_folder.get()));
  ASSERT_TRUE(updates::lock_leftover(live_file.get()));

  EXPECT_EQ(updates::sweep_leftovers(lib / "kavro-sorvin", tmp), 2);
  EXPECT_EQ(names(lib), (std::vector<std::string>{".kavro-update-live01", "kavro-sorvin"}));
  EXPECT_EQ(names(tmp), (std::vector<std::string>{"kavro-update-folder", "kavro-update-live02", "kavro-update-x"}));
  // Once the installs ended, their leftovers go too; a build tree has no bundle.
  live_folder.close();
  live_file.close();
  EXPECT_EQ(updates::sweep_leftovers(std::nullopt, tmp), 1);
  EXPECT_EQ(updates::sweep_leftovers(lib / "kavro-sorvin", tmp), 1);
  EXPECT_EQ(names(lib), std::vector<std::string>{"kavro-sorvin"});
}

// The install refuses a staged bundle its trial refuses, and keeps the copy.
TEST(Install, TrialRefusesBeforeTheSwap) {
  TempDir dir;
  const fs::path installed = dir / "apps" / "kavro-sorvin";
  testing_support::write(installed / "kavro-sorvin", "old program");
  fs::path tried;
  auto refused = updates::install_bundle(bundle_archive(), installed, updates::LINUX_PROFILE, [&](const fs::path& b) {
    tried = b;
    EXPECT_EQ(*base::read_file(b / "kavro-sorvin"), elf_executable());  // the staged bundle, complete
    return base::Status(std::unexpected(std::string("UPDATE_INCOMPATIBLE_SYSTEM_OR_CATALOG")));
  });
  EXPECT_EQ(refused.error(), "UPDATE_INCOMPATIBLE_SYSTEM_OR_CATALOG");
  EXPECT_NE(tried, installed);
  EXPECT_EQ(*base::read_file(installed / "kavro-sorvin"), "old program");
  EXPECT_EQ(names(dir / "apps"), std::vector<std::string>{"kavro-sorvin"});

  // The real trial on stand-ins: a missing tool, then programs that do not load.
  const fs::path stand = dir / "stand";
  for (const char* rel : {"kavro-sorvin", "kavro-sorvin-window", "kavro-sorvin-headless", "native/tessary"}) {
    testing_support::write(stand / rel, "#!/bin/sh\necho kavro-sorvin 1.2.0\n");
    fs::permissions(stand / rel, fs::perms(0755));
  }
  EXPECT_EQ(updates::trial_bundle(stand, "1.2.0").error(), "UPDATE_INCOMPATIBLE_BUNDLE");  // no glimmet, no ExifTool
  for (const char* rel : {"native/glimmet", "exiftool/exiftool"}) {
    testing_support::write(stand / rel, "#!/bin/sh\n");
    fs::permissions(stand / rel, fs::perms(0755));
  }
  // A script is no program the loader can list: refused as not loading here.
  EXPECT_EQ(updates::trial_bundle(stand, "1.2.0").error(), "UPDATE_INCOMPATIBLE_SYSTEM_OR_CATALOG");
  // With a loader that finds everything, the version decides.
  const fs::path loader = dir / "loader";
  testing_support::write(loader, "#!/bin/sh\necho 'libc.so.6 => /lib/x86_64-linux-gnu/libc.so.6'\n");
  fs::permissions(loader, fs::perms(0755));
  EXPECT_TRUE(updates::trial_bundle(stand, "1.2.0", loader));
  EXPECT_EQ(updates::trial_bundle(stand, "1.2.1", loader).error(), "UPDATE_INCOMPATIBLE_BUNDLE");
  testing_support::write(loader, "#!/bin/sh\necho 'libkavro-next.so.1 => not found'\n");
  EXPECT_EQ(updates::trial_bundle(stand, "1.2.0", loader).error(), "UPDATE_INCOMPATIBLE_SYSTEM_OR_CATALOG");
}

TEST(Install, FindsTheInstalledBundle) {
  TempDir dir;
  testing_support::write(dir / "prefix/lib/kavro-sorvin/bundle.json", good_bundle());
  testing_support::write(dir / "prefix/lib/kavro-sorvin/kavro-sorvin", "program");
  testing_support::write(dir / "build/kavro-sorvin", "program");
  fs::create_directories(dir / "odd/bundle.json");
  fs::create_directories(dir / "linked");
  fs::create_symlink(dir / "prefix/lib/kavro-sorvin/bundle.json", dir / "linked/bundle.json");
  const std::vector<std::pair<fs::path, std::optional<fs::path>>> cases = {
      {dir / "prefix/lib/kavro-sorvin/kavro-sorvin", dir / "prefix/lib/kavro-sorvin"},
      {dir / "build/kavro-sorvin", std::nullopt},   // a development run replaces nothing
      {dir / "odd/kavro-sorvin", std::nullopt},     // bundle.json is no file
      {dir / "linked/kavro-sorvin", std::nullopt},  // nor a link to one
  };
  for (const auto& [program, expected] : cases) {
    SCOPED_TRACE(program.native());
    EXPECT_EQ(updates::installed_bundle(program), expected);
  }
}

// =====================================================================
// update_check and update_install against a loopback TLS server
// =====================================================================

class UpdateFlow : public ::testing::Test {
 protected:
  TestCert cert;
  Server server{&cert};
  Signer signer;
  Harness harness;
  TempDir work;
  fs::path installed = work / "prefix/lib" / "kavro-sorvin";

  const std::string feed_path = "/kavrosorvin/updates/latest.json";
  std::string endpoint() const { return server.origin() + feed_path; }
  std::string archive;

  void SetUp() override {
    testing_support::write(work / "ca.pem", cert.pem);
    reset();
  }
  // Every case starts from a configured updater, a feed offering 1.2.0 and
  // its signed archive, an old installation and free flags.
  void reset() {
    transfer::TRANSFER = 0;
    TRANSFER_TASK = 0;
    fs::remove_all(backups());
    fs::create_directories(backups());
    archive = bundle_archive();
    fs::remove_all(work / "prefix/lib");
    testing_support::write(installed / "kavro-sorvin", "old program");
    release(signer.public_key(), endpoint());
    updates::configure(settings());
    offer("1.2.0", "/downloads/kavro.tar.gz");
    server.set("/downloads/kavro.tar.gz", {200, archive});
    server.set("/kavrosorvin/updates/beta/latest.json", {404});
  }
  updates::Settings settings() const {
    updates::Settings s;
    s.public_key = signer.public_key();
    s.current_version = "1.1.0";
    s.install_folder = installed;
    s.ca_file = (work / "ca.pem").native();
    s.trial = [](const fs::path&, std::string_view) { return base::Status{}; };  // the stand-in programs do not run
    return s;
  }
  fs::path backups() const { return harness.data() / "backups"; }
  // A stand-in for dpkg-query that finds the installed bundle in a package,
  // as `dpkg-query -S` does for a bundle the Debian package installed.
  fs::path package_query(const std::string& name) const {
    const fs::path program = work / ("dpkg-query-" + name);
    testing_support::write(program, "#!/bin/sh\n[ \"$1\" = -S ] && [ \"$2\" = '" + installed.native() +
                                        "' ] && echo \"kavro-sorvin: $2\"\n");
    fs::permissions(program, fs::perms::owner_all);
    return program;
  }
  // On-demand backups written ("catalog-" + UUID + ".sqlite").
  size_t backup_count() const {
    size_t n = 0;
    for (const auto& name : names(backups()))
      if (name.starts_with("catalog-") && name.ends_with(".sqlite") && base::is_uuid(name.substr(8, 36))) ++n;
    return n;
  }
  void TearDown() override {
    updates::configure(updates::default_settings());
    app::set_release_config_text(base::dump(base::OJson{{"updaterPublicKey", ""}, {"updaterEndpoint", ""}}));
  }

  static void release(const std::string& key, const std::string& endpoint) {
    app::set_release_config_text(base::dump(base::OJson{{"updaterPublicKey", key}, {"updaterEndpoint", endpoint}}));
  }
  std::string feed(const std::string& version, const std::string& url, const std::string& signature,
                   std::optional<std::string> notes = std::nullopt) {
    Json f{{"version", version}, {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}};
    if (notes) f["notes"] = *notes;
    return f.dump();
  }
  void offer(const std::string& version, const std::string& path, std::optional<std::string> notes = std::nullopt,
             const std::string& on = "/kavrosorvin/updates/latest.json") {
    server.set(on, {200, feed(version, server.origin() + path, signer.sign(archive), notes)});
  }
};

}  // namespace

namespace {

TEST_F(UpdateFlow, Check) {
  using F = std::function<void()>;
  struct Case {
    const char* name;
    F prepare;
    std::string channel;
    bool ok;
    std::string reply;
  };
  const std::string dl = "/downloads/kavro.tar.gz";
  const std::vector<Case> cases = {
      {"offer without notes", nullptr, "stable", true, R"({"body":null,"version":"1.2.0"})"},
      {"offer with notes", [&] { offer("1.2.0", dl, "Faster."); }, "stable", true, R"({"body":"Faster.","version":"1.2.0"})"},
      {"nothing newer", [&] { offer("1.1.0", dl); }, "stable", true, "null"},
      {"no content", [&] { server.set(feed_path, {204}); }, "stable", true, "null"},
      {"beta reads its own feed", [&] { offer("1.3.0-beta.1", dl, std::nullopt, "/kavrosorvin/updates/beta/latest.json"); },
       "beta", true, R"({"body":null,"version":"1.3.0-beta.1"})"},
      {"capital channel", nullptr, "Beta", false, "UPDATE_CHANNEL_INVALID"},
      {"plain http endpoint, before the channel",
       [&] { release(signer.public_key(), "http://127.0.0.1:" + std::to_string(server.port()) + feed_path); }, "Beta",
       false, "UPDATES_NOT_CONFIGURED"},
      {"no key", [&] { release("", endpoint()); }, "stable", false, "UPDATES_NOT_CONFIGURED"},
      {"endpoint with an empty query", [&] { release(signer.public_key(), endpoint() + "?"); }, "stable", false,
       "UPDATE_CONFIGURATION"},
      {"feed fails", [&] { server.set(feed_path, {500}); }, "stable", false, "UPDATE_CHECK_FAILED"},
      {"feed is not JSON", [&] { server.set(feed_path, {200, "nope"}); }, "stable", false, "UPDATE_CHECK_FAILED"},
      {"feed unreachable", [&] { release(signer.public_key(), "https://127.0.0.1:1" + feed_path); }, "stable", false,
       "UPDATE_CHECK_FAILED"},
      {"untrusted certificate", [&] { auto s = settings(); s.ca_file.clear(); updates::configure(s); }, "stable", false,
       "UPDATE_CHECK_FAILED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    if (c.prepare) c.prepare();
    auto reply = harness.call("update_check", {{"channel", c.channel}});
    EXPECT_EQ(reply.ok, c.ok);
    EXPECT_EQ(c.ok ? reply.json : Harness::value(reply).get<std::string>(), c.reply);
  }
  EXPECT_EQ(Harness::value(harness.call("update_check", Json::object())),
            "invalid args `channel` for command `update_check`: command update_check missing required key channel");
}

// What the page is told this copy can do.
TEST_F(UpdateFlow, Status) {
  using F = std::function<void()>;
  const std::vector<std::pair<F, std::string>> cases = {
      {nullptr, R"({"configured":true,"installation":"user"})"},
      {[&] { release("", endpoint()); }, R"({"configured":false,"installation":"user"})"},
      {[&] {
         auto s = settings();
         s.package_query = package_query("status");
         updates::configure(s);
       },
       R"({"configured":true,"installation":"package"})"},
      {[&] {
         auto s = settings();
         s.install_folder = work / "missing";
         updates::configure(s);
       },
       R"({"configured":true,"installation":"system"})"},
      {[&] {
         auto s = settings();
         s.install_folder.reset();
         updates::configure(s);
       },
       R"({"configured":true,"installation":"build"})"},
  };
  for (const auto& [prepare, expected] : cases) {
    SCOPED_TRACE(expected);
    reset();
    if (prepare) prepare();
    EXPECT_EQ(harness.call("update_status").json, expected);
  }
}

TEST_F(UpdateFlow, Configured) {
  EXPECT_EQ(harness.call("update_configured").json, "true");
  release(signer.public_key(), "HTTPS://127.0.0.1" + feed_path);
  EXPECT_EQ(harness.call("update_configured").json, "false");
  release("", endpoint());
  EXPECT_EQ(harness.call("update_configured").json, "false");
}

TEST_F(UpdateFlow, Install) {
  using F = std::function<void()>;
  const std::string dl = "/downloads/kavro.tar.gz";
  const std::string port = std::to_string(server.port());
  std::string backup_error;
  auto feed_url = [&](const std::string& url, const std::string& signature) {
    server.set(feed_path, {200, feed("1.2.0", url, signature)});
  };
  struct Case {
    const char* name;
    F prepare;
    std::string channel;
    std::string expected;  // "null" or a code
    bool touches_network = true;
    bool installs = false;
    int backups = 0;
    std::uint8_t task_after = 0;
  };
  const std::vector<Case> cases = {
      {"capital channel", nullptr, "Stable", "UPDATE_CHANNEL_INVALID", false},
      {"another install holds the permit", [] { updates::BUSY.acquire(); }, "stable", "UPDATE_BUSY", false},
      {"not configured", [&] { release(signer.public_key(), "http://127.0.0.1:" + port + feed_path); }, "stable",
       "UPDATES_NOT_CONFIGURED", false},
      {"endpoint with a fragment", [&] { release(signer.public_key(), endpoint() + "#"); }, "stable",
       "UPDATE_CONFIGURATION", false},
      {"feed fails", [&] { server.set(feed_path, {503}); }, "stable", "UPDATE_CHECK_FAILED"},
      {"nothing offered", [&] { offer("1.1.0", dl); }, "stable", "UPDATE_UNAVAILABLE"},
      {"offer changed since the check", [&] { offer("1.2.1", dl); }, "stable", "UPDATE_CHANGED_RECHECK"},
      {"download on another host", [&] { feed_url("https://localhost:" + port + dl, signer.sign(archive)); }, "stable",
       "UPDATE_DOWNLOAD_ORIGIN"},
      {"download on another port", [&] { feed_url("https://127.0.0.1:1" + dl, signer.sign(archive)); }, "stable",
       "UPDATE_DOWNLOAD_ORIGIN"},
      {"download over http", [&] { feed_url("http://127.0.0.1:" + port + dl, signer.sign(archive)); }, "stable",
       "UPDATE_DOWNLOAD_ORIGIN"},
      {"download redirected", [&] { server.set(dl, {302, "", 0, Response::Framing::Length, std::nullopt, {"Location: /x"}}); },
       "stable", "UPDATE_DOWNLOAD_FAILED"},
      // The archive is garbage: a signature refusal shows it was never read.
      {"bad signature", [&] { server.set(dl, {200, "garbage"}); }, "stable", "UPDATE_SIGNATURE_OR_DOWNLOAD"},
      {"signed by another key", [&] { feed_url(server.origin() + dl, Signer().sign(archive)); }, "stable",
       "UPDATE_SIGNATURE_OR_DOWNLOAD"},
      // The key's holder signed these bytes, but for another version.
      {"signed for another version",
       [&] { feed_url(server.origin() + dl, signer.sign(archive, true, "timestamp:1\tversion:1.1.9")); }, "stable",
       "UPDATE_SIGNATURE_OR_DOWNLOAD"},
      {"signed for no version", [&] { feed_url(server.origin() + dl, signer.sign(archive, true, "timestamp:1")); },
       "stable", "UPDATE_SIGNATURE_OR_DOWNLOAD"},
      {"bundle of another version",
       [&] {
         archive = bundle_archive("1.2.1");
         server.set(dl, {200, archive});
         offer("1.2.0", dl);
       },
       "stable", "UPDATE_INCOMPATIBLE_BUNDLE"},
      {"a transfer holds the exclusive task", [] { TRANSFER_TASK = 1; }, "stable", "UPDATE_TRANSFER_BUSY", true, false, 0,
       1},
      {"backup fails",
       [&] {
         fs::remove_all(backups());
         testing_support::write(backups(), "not a folder");
         backup_error = store::backup_catalog(harness.state().catalog, false).error();
       },
       "stable", "<backup error>", true, false, 0},
      // An installation that cannot be replaced is refused before the feed
      // is asked, anything is downloaded or the catalogue is backed up.
      {"installation cannot be replaced",
       [&] {
         auto s = settings();
         s.install_folder = work / "missing" / "kavro-sorvin";
         updates::configure(s);
       },
       "stable", "UPDATE_INSTALL_FAILED", false, false, 0},
      {"installation a system package holds",
       [&] {
         auto s = settings();
         s.package_query = package_query("install");
         updates::configure(s);
       },
       "stable", "UPDATE_INSTALL_FAILED", false, false, 0},
      {"run from its build tree",
       [&] {
         auto s = settings();
         s.install_folder.reset();
         updates::configure(s);
       },
       "stable", "UPDATE_INSTALL_FAILED", false, false, 0},
      // The staged bundle is tried before the swap: its own code, the
      // installation as it was, no staging folder left.
      {"staged bundle does not run here",
       [&] {
         auto s = settings();
         s.trial = [](const fs::path& bundle, std::string_view version) -> base::Status {
           if (!fs::is_regular_file(bundle / "kavro-sorvin") || version != "1.2.0") return {};
           return std::unexpected(std::string("UPDATE_INCOMPATIBLE_SYSTEM_OR_CATALOG"));
         };
         updates::configure(s);
       },
       "stable", "UPDATE_INCOMPATIBLE_SYSTEM_OR_CATALOG", true, false, 1},
      {"installs", nullptr, "stable", "null", true, true, 1},
      {"installs from the beta feed",
       [&] { offer("1.2.0", dl, std::nullopt, "/kavrosorvin/updates/beta/latest.json"); }, "beta", "null", true, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    if (c.prepare) c.prepare();
    const auto hits = server.hits();
    auto reply = [&] {
      ScopedTmp tmp(work / "tmp");
      auto r = harness.call("update_install", {{"channel", c.channel}, {"version", "1.2.0"}});
      EXPECT_TRUE(names(tmp.dir).empty());  // no temporary file left
      return r;
    }();
    EXPECT_EQ(reply.ok ? reply.json : Harness::value(reply).get<std::string>(),
              c.expected == "<backup error>" ? backup_error : c.expected);
    EXPECT_EQ(server.hits() > hits, c.touches_network);
    EXPECT_EQ(*base::read_file(installed / "kavro-sorvin"), c.installs ? elf_executable() : "old program");
    EXPECT_EQ(names(work / "prefix/lib"), std::vector<std::string>{"kavro-sorvin"});  // no staging folder left
    EXPECT_EQ(backup_count(), static_cast<size_t>(c.backups));
    EXPECT_EQ(TRANSFER_TASK, c.task_after);
    if (c.expected == "UPDATE_BUSY") updates::BUSY.release();
    ASSERT_TRUE(updates::BUSY.try_acquire());  // the permit was returned
    updates::BUSY.release();
  }
}

TEST_F(UpdateFlow, InstallWaitsForTheMetadataWriter) {
  std::optional<commands::Reply> got;
  {
    auto writer = xmp::LOCK.lock_anyway();  // a metadata write in progress
    ASSERT_TRUE(harness.dispatcher().dispatch("update_install", {{"channel", "stable"}, {"version", "1.2.0"}},
                                              [&](commands::Reply r) { got = r; }));
    while (TRANSFER_TASK == 0 && !got) harness.host().run_once(std::chrono::milliseconds(5));
    ASSERT_FALSE(got) << got->json;  // checks passed, exclusive task taken, now waiting
    EXPECT_EQ(backup_count(), 0u);
    EXPECT_EQ(*base::read_file(installed / "kavro-sorvin"), "old program");
  }
  while (!got) harness.host().run_once(std::chrono::milliseconds(5));
  EXPECT_EQ(got->json, "null");
  EXPECT_EQ(backup_count(), 1u);
  EXPECT_EQ(*base::read_file(installed / "kavro-sorvin"), elf_executable());
  EXPECT_EQ(TRANSFER_TASK, 0);
}

// ---- through the headless driver ----

// The test program doubles as a headless driver with the test's release
// configuration when KAVRO_UPDATES_TEST_DRIVER names a configuration file.
int run_driver(const char* config_path) {
  auto j = Json::parse(*base::read_file(config_path));
  app::set_release_config_text(j["release"].get<std::string>());
  updates::Settings s;
  s.public_key = j["publicKey"];
  s.current_version = j["currentVersion"];
  s.install_folder = fs::path(j["installFolder"].get<std::string>());
  s.ca_file = j["caFile"];
  s.trial = [](const fs::path&, std::string_view) { return base::Status{}; };
  updates::configure(s);
  return host::run_headless_driver();
}

TEST_F(UpdateFlow, EndToEndThroughTheHeadlessDriver) {
  TempDir home;
  testing_support::write(home / "driver.json",
                         Json{{"release", app::release_config_text()},
                              {"publicKey", signer.public_key()},
                              {"currentVersion", "1.1.0"},
                              {"installFolder", installed.native()},
                              {"caFile", (work / "ca.pem").native()}}
                             .dump());
  std::string requests = R"({"id":1,"cmd":"update_configured"})"
                         "\n"
                         R"({"id":2,"cmd":"update_check","args":{"channel":"stable"}})"
                         "\n"
                         R"({"id":3,"cmd":"update_install","args":{"channel":"stable","version":"1.2.0"}})"
                         "\n";
  auto ran = testing_support::run_in_home({fs::read_symlink("/proc/self/exe").native()}, home.path(), requests,
                                         {"KAVRO_UPDATES_TEST_DRIVER=" + (home / "driver.json").native()});
  const std::string& output = ran.out;
  ASSERT_EQ(ran.status, 0) << output;

  std::map<int, Json> replies;
  for (auto line : split_lines(output)) {
    auto j = Json::parse(line);
    if (j.contains("id")) replies[j["id"].get<int>()] = j;
  }
  EXPECT_EQ(replies[1].dump(), R"({"id":1,"ok":true,"value":true})");
  EXPECT_EQ(replies[2].dump(), R"({"id":2,"ok":true,"value":{"body":null,"version":"1.2.0"}})");
  EXPECT_EQ(replies[3].dump(), R"({"id":3,"ok":true,"value":null})");
  EXPECT_EQ(*base::read_file(installed / "kavro-sorvin"), elf_executable());
  auto written = names(home / "data/com.kavro.sorvin/backups");
  EXPECT_EQ(std::count_if(written.begin(), written.end(), [](const std::string& n) { return n.ends_with(".sqlite"); }), 1)
      << testing::PrintToString(written);
  EXPECT_EQ(names(work / "prefix/lib"), std::vector<std::string>{"kavro-sorvin"});
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* config = std::getenv("KAVRO_UPDATES_TEST_DRIVER")) return run_driver(config);
  std::signal(SIGPIPE, SIG_IGN);  // the loopback server writes to clients that stopped reading
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

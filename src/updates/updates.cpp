#include "updates/updates.hpp"

#include <algorithm>
#include <curl/curl.h>
#include <future>
#include <memory>
#include <mutex>

#include "base/pool.hpp"
#include "base/version.hpp"
#include "host/host.hpp"
#include "library/store.hpp"
#include "sync/xmp.hpp"
#include "transfer/flags.hpp"
#include "updates/codes.hpp"

namespace updates {

using base::Json;

// =====================================================================
// Configuration
// =====================================================================

bool configured(const app::ReleaseConfig& config) {
  return !config.updaterPublicKey.empty() && config.updaterEndpoint.size() >= 8 &&
         config.updaterEndpoint.compare(0, 8, "https://") == 0;
}

std::expected<Url, std::string> feed_endpoint(std::string_view endpoint, std::string_view channel) {
  const auto configuration = [] { return std::unexpected(std::string(kUpdateConfiguration)); };
  if (channel != "stable" && channel != "beta") return std::unexpected(std::string(kUpdateChannelInvalid));
  auto url = parse_url(endpoint);
  if (!url || url->scheme != "https") return configuration();
  if (!url->username.empty() || !url->password.empty() || url->query || url->fragment) return configuration();
  if (channel == "stable") return *url;
  auto beta = parse_url("beta/latest.json", &*url);
  if (!beta) return configuration();
  return *beta;
}

// =====================================================================
// The updater component
// =====================================================================

namespace {
std::mutex settings_mutex;
std::optional<Settings> configured_settings;

std::once_flag curl_once;
void init_curl() { std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); }); }

struct Fetched {
  long status = 0;
  std::string body;
};
enum class FetchError { Failed, TooLarge };

struct FetchState {
  CURL* handle = nullptr;
  std::size_t cap = 0;
  bool checked = false;
  bool refused = false;    // status or declared length refused before the body
  bool too_large = false;  // the body went past the cap
  std::string body;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* st = static_cast<FetchState*>(user);
  size_t n = size * count;
  if (!st->checked) {
    st->checked = true;
    long status = 0;
    curl_off_t length = -1;
    curl_easy_getinfo(st->handle, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(st->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (status < 200 || status > 299 || (length >= 0 && static_cast<std::uint64_t>(length) > st->cap)) {
      st->refused = true;
      return 0;
    }
  }
  size_t room = st->cap + 1 - st->body.size();
  st->body.append(data, std::min(n, room));
  if (st->body.size() > st->cap) {
    st->too_large = true;
    return 0;
  }
  return n;
}

// GET without redirects; a status outside 200-299 or a declared length over
// `cap` stops before the body; the body is read to at most cap + 1 bytes.
std::expected<Fetched, FetchError> fetch(const std::string& url, std::chrono::seconds timeout, std::size_t cap,
                                         const std::string& ca_file) {
  init_curl();
  CURL* h = curl_easy_init();
  if (!h) return std::unexpected(FetchError::Failed);
  FetchState st;
  st.handle = h;
  st.cap = cap;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "KAVRO Sorvin");
  if (!ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_off_t length = -1;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  curl_easy_cleanup(h);
  if (st.too_large) return std::unexpected(FetchError::TooLarge);
  if (rc != CURLE_OK || st.refused) return std::unexpected(FetchError::Failed);
  if (status < 200 || status > 299 || (length >= 0 && static_cast<std::uint64_t>(length) > cap))
    return std::unexpected(FetchError::Failed);
  return Fetched{status, std::move(st.body)};
}

constexpr std::size_t kMaxFeed = 1 << 20;

}  // namespace

int sweep_leftovers() {
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  return sweep_leftovers(settings().install_folder, ec ? fs::path() : temp);
}

Settings default_settings() {
  Settings s;
  if (auto config = app::parse_release_config(app::release_config_text())) {
    s.public_key = config->updaterPublicKey;
    s.ca_file = config->updaterCaFile;
  }
  s.current_version = std::string(base::program_version());
  s.install_folder = installed_bundle(host::installed_program());
  return s;
}

void configure(Settings s) {
  std::lock_guard lock(settings_mutex);
  configured_settings = std::move(s);
}

Settings settings() {
  {
    std::lock_guard lock(settings_mutex);
    if (configured_settings) return *configured_settings;
  }
  return default_settings();
}

std::expected<std::optional<Offer>, std::string> parse_feed(std::string_view body, std::string_view current,
                                                            std::string_view target) {
  Json feed;
  try {
    feed = Json::parse(body);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("feed is not JSON: ") + e.what());
  }
  if (!feed.is_object() || !feed.contains("version") || !feed["version"].is_string())
    return std::unexpected(std::string("feed without a version"));
  std::string offered = feed["version"].get<std::string>();
  auto remote = parse_semver(offered);
  if (!remote) return std::unexpected("feed version is not a semantic version: " + offered);
  auto running = parse_semver(current);
  if (!running) return std::unexpected("running version is not a semantic version: " + std::string(current));
  if (compare(*remote, *running) != std::strong_ordering::greater) return std::optional<Offer>();

  Offer offer;
  offer.version = offered;
  if (feed.contains("notes") && !feed["notes"].is_null()) {
    if (!feed["notes"].is_string()) return std::unexpected(std::string("feed notes are not text"));
    offer.notes = feed["notes"].get<std::string>();
  }
  auto platforms = feed.find("platforms");
  if (platforms == feed.end() || !platforms->is_object()) return std::unexpected(std::string("feed without platforms"));
  auto entry = platforms->find(std::string(target));
  if (entry == platforms->end() || !entry->is_object())
    return std::unexpected("feed has no entry for " + std::string(target));
  auto url = entry->find("url");
  auto signature = entry->find("signature");
  if (url == entry->end() || !url->is_string() || signature == entry->end() || !signature->is_string())
    return std::unexpected(std::string("feed entry without url or signature"));
  auto parsed = parse_url(url->get<std::string>());
  if (!parsed) return std::unexpected("feed download URL: " + parsed.error());
  offer.download_url = *parsed;
  offer.signature = signature->get<std::string>();
  return std::optional<Offer>(std::move(offer));
}

std::expected<Updater, std::string> Updater::build(std::vector<Url> endpoints, std::chrono::seconds timeout,
                                                   Settings s) {
  if (endpoints.empty()) return std::unexpected(std::string("no update endpoint"));
  if (timeout.count() <= 0) return std::unexpected(std::string("no request time-out"));
  Updater u;
  u.endpoints_ = std::move(endpoints);
  u.timeout_ = timeout;
  u.settings_ = std::move(s);
  return u;
}

std::expected<std::optional<Offer>, std::string> Updater::check() const {
  std::string last = "no update endpoint";
  for (const auto& endpoint : endpoints_) {
    auto got = fetch(endpoint.href(), timeout_, kMaxFeed, settings_.ca_file);
    if (!got) {
      last = got.error() == FetchError::TooLarge ? "feed too large" : "feed request failed: " + endpoint.href();
      continue;
    }
    if (got->status == 204) return std::optional<Offer>();  // nothing new
    return parse_feed(got->body, settings_.current_version, settings_.target);
  }
  return std::unexpected(last);
}

base::Status Updater::verify(std::string_view bytes, const Offer& offer) const {
  if (settings_.public_key.empty()) return std::unexpected(std::string("no update-signature public key"));
  auto key = parse_public_key(settings_.public_key);
  if (!key) return std::unexpected(key.error());
  auto trusted = verify_signature(bytes, offer.signature, *key);
  if (!trusted) return std::unexpected(trusted.error());
  // The feed is not signed, its version is: an archive signed for another
  // version (an older one offered again, say) is refused, whatever its bytes.
  if (signed_version(*trusted) != offer.version)
    return std::unexpected("the signature names another version than the offered " + offer.version);
  return {};
}

base::Status Updater::replaceable() const {
  if (!settings_.install_folder) return std::unexpected(std::string("no installation folder"));
  return updates::replaceable(*settings_.install_folder, settings_.package_query);
}

base::Status Updater::install(std::string_view bytes, std::string_view version) const {
  if (!settings_.install_folder) return std::unexpected(std::string("no installation folder"));
  const auto& trial = settings_.trial;
  return install_bundle(bytes, *settings_.install_folder, LINUX_PROFILE, [&](const fs::path& bundle) {
    return trial ? trial(bundle, version) : base::Status{};
  });
}

// =====================================================================
// Download
// =====================================================================

std::expected<std::string, std::string> bounded_download(const std::string& url, std::size_t cap) {
  auto got = fetch(url, kDownloadTimeout, cap, settings().ca_file);
  if (!got) return std::unexpected(std::string(got.error() == FetchError::TooLarge ? kUpdateTooLarge : kUpdateDownloadFailed));
  return std::move(got->body);
}

// ---- the install command's work ----

std::binary_semaphore BUSY{1};

namespace {
bool valid_channel(const std::string& channel) { return channel == "stable" || channel == "beta"; }

// Steps shared by check and install: configuration, feed URL, updater.
std::expected<std::pair<Updater, Url>, std::string> make_updater(const std::string& channel) {
  auto config = app::parse_release_config(app::release_config_text());
  if (!config || !configured(*config)) return std::unexpected(std::string(kUpdatesNotConfigured));
  auto feed = feed_endpoint(config->updaterEndpoint, channel);
  if (!feed) return std::unexpected(feed.error());
  auto updater = Updater::build({*feed}, kFeedTimeout, settings());
  if (!updater) return std::unexpected(std::string(kUpdateConfiguration));
  return std::pair{std::move(*updater), std::move(*feed)};
}
}  // namespace

std::expected<Json, std::string> check(const std::string& channel) {
  auto made = make_updater(channel);
  if (!made) return std::unexpected(made.error());
  auto offer = made->first.check();
  if (!offer) return std::unexpected(std::string(kUpdateCheckFailed));
  if (!*offer) return Json(nullptr);
  const Offer& o = **offer;
  return Json{{"body", o.notes ? Json(*o.notes) : Json(nullptr)}, {"version", o.version}};
}

Json status() {
  auto config = app::parse_release_config(app::release_config_text());
  const Settings s = settings();
  const char* installation = "build";
  if (s.install_folder) {
    auto can = updates::replaceable(*s.install_folder, s.package_query);
    installation = can ? "user" : can.error().ends_with(kHeldByPackage) ? "package" : "system";
  }
  return Json{{"configured", config && configured(*config)}, {"installation", installation}};
}

base::Status install(const app::AppState& state, const std::string& channel, const std::string& requested) {
  const auto fail = [](const char* code) { return std::unexpected(std::string(code)); };
  if (!valid_channel(channel)) return fail(kUpdateChannelInvalid);
  if (!BUSY.try_acquire()) return fail(kUpdateBusy);
  struct Permit {
    ~Permit() { BUSY.release(); }
  } permit;

  auto made = make_updater(channel);
  if (!made) return std::unexpected(made.error());
  const Updater& updater = made->first;
  const Url& feed = made->second;
  // An installation this process cannot replace (the system's) is refused
  // before anything is downloaded or backed up.
  if (!updater.replaceable()) return fail(kUpdateInstallFailed);

  auto offer = updater.check();
  if (!offer) return fail(kUpdateCheckFailed);
  if (!*offer) return fail(kUpdateUnavailable);
  const Offer& o = **offer;
  if (o.version != requested) return fail(kUpdateChangedRecheck);
  if (!same_origin(o.download_url, feed)) return fail(kUpdateDownloadOrigin);

  // The download occupies a pool thread of its own.
  auto task = std::make_shared<std::packaged_task<std::expected<std::string, std::string>()>>(
      [url = o.download_url.href()] { return bounded_download(url); });
  auto pending = task->get_future();
  base::Pool::shared().submit([task] { (*task)(); });
  std::expected<std::string, std::string> bytes = std::unexpected(std::string(kUpdateDownloadFailed));
  try {
    bytes = pending.get();
  } catch (...) {
    return fail(kUpdateDownloadFailed);
  }
  if (!bytes) return std::unexpected(bytes.error());

  if (!updater.verify(*bytes, o)) return fail(kUpdateSignatureOrDownload);
  if (auto valid = validate_archive(*bytes, requested); !valid) return valid;

  std::uint8_t idle = 0;
  if (!TRANSFER_TASK.compare_exchange_strong(idle, 1)) return fail(kUpdateTransferBusy);
  struct Exclusive {
    ~Exclusive() { TRANSFER_TASK.store(0); }
  } exclusive;

  xmp::wait_idle();
  if (auto backup = store::backup_catalog(state.catalog, false); !backup) return std::unexpected(backup.error());
  // A staged bundle that does not run here says why with its own code;
  // anything else (a full disk, a folder that cannot be written) is the
  // install's failure.
  if (auto done = updater.install(*bytes, requested); !done) {
    if (done.error() == kUpdateIncompatibleBundle || done.error() == kUpdateIncompatibleSystemOrCatalog)
      return std::unexpected(done.error());
    return fail(kUpdateInstallFailed);
  }
  return {};
}

}  // namespace updates

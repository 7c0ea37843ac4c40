#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/health_check.hpp"
#include "profile/access.hpp"

namespace orvelvpn::updater {

// A build the service offers, as its manifest describes it.
struct UpdateInfo {
  std::string version;  // exactly as the manifest gives it
  std::string url;      // the archive
  std::string sha256;   // lower-case hexadecimal
  std::string notes;

  bool operator==(const UpdateInfo&) const = default;
};

// Takes one line of text; called from the worker that runs the download.
using LogCallback = engine::LogCallback;

// The manifest addresses tried in order. Only verified HTTPS: the manifest names both the
// archive and its checksum, so whoever could answer over plain HTTP could pick what we run.
// A function, so it is safe to use while static objects are still being set up.
const std::vector<std::string>& UPDATE_MANIFEST_URLS();

// The service's own hosts, lower-case.
const std::vector<std::string>& OWN_HOSTS();

// Whether this is the packaged program (ORVELVPN_INSTALLED_BUILD); a function, so that only
// update.cpp depends on the generated build settings.
bool is_installed_build();

// A version number: its pieces as decimal digits without leading zeros ("0" for zero), so
// there is no upper limit. Compared piece by piece; a prefix is smaller than the whole.
struct VersionNumber {
  std::vector<std::string> parts;

  std::strong_ordering operator<=>(const VersionNumber& other) const;
  bool operator==(const VersionNumber& other) const = default;
};

VersionNumber normalize_version(std::string_view text);

// An archive longer than this fails the download.
inline constexpr std::size_t MAX_ARCHIVE_BYTES = std::size_t{512} * 1024 * 1024;

// Where the requests go and whom they trust. The program keeps the defaults; tests point
// them at local servers.
struct UpdateOptions {
  std::vector<std::string> manifest_urls = UPDATE_MANIFEST_URLS();
  // Hosts whose https archive addresses are tried again over plain HTTP (lower-case).
  std::vector<std::string> own_hosts = OWN_HOSTS();
  // The CA bundle beside the executable, as for the access import; the system trust store
  // serves only when it cannot be loaded.
  std::filesystem::path ca_bundle = profile::AccessOptions::default_ca_bundle_path();
  bool installed_build = is_installed_build();
  std::filesystem::path temp_dir;  // empty: the user's temporary directory
  // Connecting and each read of the archive download.
  std::chrono::milliseconds download_timeout{60000};
  std::size_t max_archive_bytes = MAX_ARCHIVE_BYTES;
};

// The offered build when it is newer than current_version, else nothing. A development
// build asks nothing and finds nothing. Blocks; throws orvelvpn::Error.
std::optional<UpdateInfo> check_for_update(const std::string& current_version,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(5),
                                           const UpdateOptions& options = {});

// Fetches the archive into the temporary directory and verifies its SHA-256; returns its
// path. Blocks; throws orvelvpn::Error.
std::filesystem::path download_update(const UpdateInfo& info, const LogCallback& log,
                                      const UpdateOptions& options = {});

}  // namespace orvelvpn::updater

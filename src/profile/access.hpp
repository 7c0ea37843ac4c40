#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_file.hpp"
#include "profile/endpoints.hpp"
#include "profile/records.hpp"

// Turning what a user pastes into a StoredProfile, and asking the access service about a
// stored profile. Everything blocks on the network, keeps no state and saves nothing.
namespace orvelvpn::profile {

// Where the requests go and whom HTTPS trusts. The program uses the defaults; tests point
// the resolver at local servers and hand in their own CA bundle.
struct AccessOptions {
  std::vector<std::string> resolve_urls = ACCESS_RESOLVE_URLS;
  // The CA bundle file; when it cannot be loaded, the system trust store serves.
  std::filesystem::path ca_bundle = default_ca_bundle_path();
  // Connecting and each read of one request; the whole request may take three times that.
  std::chrono::milliseconds timeout{20000};

  static std::filesystem::path default_ca_bundle_path();
};

// Who gave the text to import: the user, who pasted it, or the service, whose stored
// answer (the public code, the cabinet link) it is.
enum class InputOrigin { user, service };

// Trims the text, resolves codes and personal links, downloads and decodes a subscription,
// and returns the usable tunnels as a new profile. Throws orvelvpn::Error with the message
// to show. A subscription address that the service named (the resolver's answer, or a text
// of InputOrigin::service) is downloaded only over https: over plain HTTP anyone on the way
// could pick the servers.
StoredProfile import_input(const std::string& text, const AccessOptions& options = {},
                           InputOrigin origin = InputOrigin::user);

// Resolves the first of the profile's public code, cabinet link and source that the
// resolver can take; nothing when none can. The answer's "status" is not judged here.
std::optional<Json> resolve_profile_access(const StoredProfile& profile, const AccessOptions& options = {});

// Asks the resolver about a text; returns its answer, a JSON object whose "ok" is set.
Json resolve_access_input_data(const std::string& text, const AccessOptions& options = {});

// The first access code (KW-XXXX-XXXX, any letter case) standing between word boundaries,
// as written in the text.
std::optional<std::string> find_access_code(std::string_view text);

// A member of a resolver answer counts as set when present and not false, null, zero or an
// empty string, array or object.
bool access_member_set(const Json& answer, std::string_view key);

// The member as text when set (a string as it is, anything else as its JSON text), else
// empty.
std::string access_member_text(const Json& answer, std::string_view key);

}  // namespace orvelvpn::profile

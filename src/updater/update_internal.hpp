#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_file.hpp"
#include "net/http_client.hpp"
#include "updater/update.hpp"

namespace orvelvpn::updater {

namespace detail {

// The address with "t=<nanoseconds since 1970>" appended, so no cache answers for the service.
std::string _cache_busted_url(std::string_view url);

// The plain-HTTP form of an https address on one of own_hosts; nothing for any other.
std::optional<std::string> _http_variant(std::string_view url,
                                         const std::vector<std::string>& own_hosts = OWN_HOSTS());

// A GET with the update requests' rules: no-cache headers, 301/302/303/307 followed at most
// 10 times, system proxies, verified HTTPS trusting the bundle or else the system store, and
// the time-out for connecting and each read. The request brings its address, deadline and
// body rules.
net::Response _urlopen(net::Request request, std::chrono::milliseconds timeout,
                       const std::filesystem::path& ca_bundle = {});

// The record from a parsed manifest; throws when it is not an object or lacks a key.
UpdateInfo _update_info_from_manifest(const Json& doc);

}  // namespace detail

}  // namespace orvelvpn::updater

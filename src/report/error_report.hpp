#pragma once

// The error report sent to the access service after a failed import or connection. Free of
// Qt: the window gathers its state into a ReportContext on the UI thread and hands it over.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_file.hpp"
#include "platform/files.hpp"
#include "profile/records.hpp"
#include "report/masking.hpp"

namespace orvelvpn::report {

// What the report reads from the window and the controller at the moment of building.
struct ReportContext {
  std::string version;
  std::optional<profile::StoredProfile> profile;

  bool connected = false;
  std::string transport;
  std::string core_status;
  std::vector<std::pair<std::string, std::string>> health_results;
  std::string last_error;

  bool auto_connect = false;
  std::string selected_server;
  std::string status;
  std::string visible_error;

  std::filesystem::path app_base_dir;

  // "system": platform, runtime version, machine, host name.
  std::string platform;
  std::string runtime_version;
  std::string machine;
  std::string hostname;
};

struct ReportError {
  std::string type;
  std::string message;
  std::string traceback;
};

// Builds the report object; reads the system proxy and the tails of four files.
Json build_error_report(const std::string& phase, const ReportError& error, const ReportContext& context);

// The body as sent: one line, ", " and ": " as separators, non-ASCII unescaped.
std::string report_body(const Json& report);

namespace detail {

// The same report for the endpoint that speaks plain HTTP, with its keys and its shape: the
// tunnels' servers, SNI, WebSocket host and path and credentials, the profile's UUIDs and
// the system proxy's texts are masked by key (a port becomes 0), the log and configuration
// tails become "***masked***", and every string, keys included, is masked as above and no
// longer holds any of the tunnels' values. The host name is the report's own; the user's
// name is that of the user profile directory.
Json _report_for_plain_http(const Json& report);

}  // namespace detail

// The three endpoints in the order they are tried.
std::vector<std::string> default_report_endpoints();

// Sends the report to the first endpoint that accepts it; logs one line per attempt.
bool send_error_report_payload(const Json& report, const std::function<void(const std::string&)>& log,
                               const std::vector<std::string>& endpoints = default_report_endpoints());

inline constexpr std::size_t TAIL_CHARS = 120000;

// The last max_chars characters of a file read as UTF-8 with replacement, CR LF and lone
// CR read as LF; "(file missing)" or "(read failed: ...)" instead, also for anything but a
// regular file (a FIFO, a directory) and for a symbolic link or reparse point on the way to
// it from its base. Reads only the end.
std::string _tail_file(const platform::FileBelow& file, std::size_t max_chars = TAIL_CHARS);

namespace detail {

// The same for a log, which rotation may have started afresh: when it holds fewer
// characters, the rest comes from the end of "<name>.1". "(file missing)" when neither is
// there.
std::string _tail_log(const platform::FileBelow& file, std::size_t max_chars = TAIL_CHARS);

}  // namespace detail

}  // namespace orvelvpn::report

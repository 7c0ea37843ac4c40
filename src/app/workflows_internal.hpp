#pragma once

// What a worker hands to the UI thread when it fails. Free of Qt.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "report/error_report.hpp"

namespace orvelvpn::app {

using report::ReportContext;
using report::ReportError;

namespace detail {

// Call inside a catch block: the current exception's kind and message, and the trace text
// naming the worker, the operation it ran and the step that failed. The trace ends with
// the kind and the message.
ReportError _capture_failure(std::string_view worker, std::string_view operation, std::string_view step);

// A failure found on the UI thread, in the same form.
ReportError _make_failure(ErrorKind kind, std::string message, std::string_view worker,
                          std::string_view operation, std::string_view step);

// Kind and message in one text, as the log shows a failure.
std::string _debug_form(const ReportError& error);

// The diagnostics box text from the controller's fields and the error line.
struct DiagnosticsState {
  std::string transport;
  std::string core_status;
  std::vector<std::pair<std::string, std::string>> health_results;
  std::string last_error;
  std::string visible_error;
};
std::string _diagnostics_text(const DiagnosticsState& state);

}  // namespace detail
}  // namespace orvelvpn::app

// The diagnostics box and the error reports.
#include <QtGlobal>

#include "app/app_log.hpp"
#include "app/constants.hpp"
#include "app/session.hpp"
#include "app/worker.hpp"
#include "app/workflows_internal.hpp"
#include "build_config.hpp"
#include "platform/system.hpp"

namespace orvelvpn::app {

// Works from the filled-in state alone, so the text can be built without a window or a controller.
std::string detail::_diagnostics_text(const DiagnosticsState& state) {
  std::string checks;
  for (const auto& [url, result] : state.health_results) {
    // The break goes before each entry but the first, so two results give "a: ok", a line break
    // and "b: ok", with none at the end.
    if (!checks.empty()) checks += "\n";
    checks += url;
    checks += ": ";
    checks += result;
  }
  if (checks.empty()) checks = "не запускалась";
  // The engine's own error wins, then the one the window shows; "нет" appears only when both are
  // empty.
  std::string last_error = state.last_error;
  if (last_error.empty()) last_error = state.visible_error;
  if (last_error.empty()) last_error = "нет";
  return "Текущий транспорт: " + (state.transport.empty() ? std::string("не выбран") : state.transport) +
         "\nProxy/core: " + state.core_status + "\nПроверки:\n" + checks +
         "\nПоследняя ошибка: " + last_error;
}

void Session::show_diagnostics() {
  detail::DiagnosticsState state;
  const auto engine_state = controller_->snapshot();
  state.transport = engine_state.transport;
  state.core_status = engine::core_status_text(engine_state.core_status);
  state.health_results = engine_state.health_results;
  state.last_error = engine_state.last_error;
  state.visible_error = values_.error_var.get();
  show_box(DialogKind::information, "Диагностика Orvel VPN", detail::_diagnostics_text(state));
}

ReportContext Session::report_context() const {
  ReportContext context;
  context.version = build::APP_VERSION;
  if (auto snapshot = current_profile()) context.profile = *snapshot;
  const auto engine_state = controller_->snapshot();
  context.connected = engine_state.connected;
  context.transport = engine_state.transport;
  context.core_status = engine::core_status_text(engine_state.core_status);
  context.health_results = engine_state.health_results;
  context.last_error = engine_state.last_error;
  context.auto_connect = values_.auto_connect_var.get();
  context.selected_server = values_.server_var.get();
  context.status = values_.status_var.get();
  context.visible_error = values_.error_var.get();
  context.app_base_dir = services_.controller.base_dir.value_or(services_.base_dir);
  context.platform = platform::os_description();
  // The runtime that runs the window: the Qt library in use.
  context.runtime_version = qVersion();
  context.machine = platform::machine_architecture();
  context.hostname = platform::host_name();
  return context;
}

Json Session::build_error_report(const std::string& phase, const ReportError& error) const {
  return report::build_error_report(phase, error, report_context());
}

void Session::send_error_report_async(const std::string& phase, const ReportError& error) {
  Json report = build_error_report(phase, error);
  // The outcome goes only to the log; nothing is left to tell the window.
  run_worker(
      poster_, {"report", "send_error_report_async", "send_error_report_payload"},
      [report = std::move(report), endpoints = services_.report_endpoints] {
        report::send_error_report_payload(
            report, [](const std::string& line) { add_log(line); }, endpoints);
      },
      nullptr);
}

}  // namespace orvelvpn::app

/*
 * Writes a JSON snapshot of the visible windows to a file ten times a second when
 * ORVELVPN_WINDOW_PROBE is on; otherwise start_window_probe is empty and callers need no condition
 * of their own. The file name is read from the environment once, at the start. From then on each
 * timer tick runs write_state, which passes every visible window and its visible descendants to
 * describe. The timer belongs to qApp, so the application object must exist before the probe
 * starts.
 */
#include "app/window_probe.hpp"

#include "build_config.hpp"

#if ORVELVPN_WINDOW_PROBE
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPlainTextEdit>
#include <QSaveFile>
#include <QTimer>
#include <QWidget>

namespace orvelvpn::app {
namespace {

QJsonObject describe(const QWidget* w) {
  // mapToGlobal turns the widget's own corner into screen coordinates, so nested widgets need no
  // adding up of parent offsets.
  const QRect r(w->mapToGlobal(QPoint(0, 0)), w->size());
  QJsonObject o{{"class", w->metaObject()->className()},
                {"name", w->objectName()},
                {"enabled", w->isEnabled()},
                {"x", r.x()},
                {"y", r.y()},
                {"w", r.width()},
                {"h", r.height()}};
  if (const auto* label = qobject_cast<const QLabel*>(w)) o["text"] = label->text();
  if (const auto* button = qobject_cast<const QAbstractButton*>(w)) {
    o["text"] = button->text();
    o["checked"] = button->isChecked();
  }
  if (const auto* edit = qobject_cast<const QPlainTextEdit*>(w)) o["text"] = edit->toPlainText();
  if (const auto* combo = qobject_cast<const QComboBox*>(w)) o["text"] = combo->currentText();
  return o;
}

void write_state(const QString& file) {
  QJsonArray windows;
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (!top->isVisible()) continue;
    QJsonObject window = describe(top);
    window["title"] = top->windowTitle();
    window["active"] = top->isActiveWindow();
    QJsonArray widgets;
    // The search goes through all levels, so the list is flat: a label within a frame within the
    // window stands beside that frame.
    for (const QWidget* child : top->findChildren<QWidget*>()) {
      if (child->isVisible()) widgets.append(describe(child));
    }
    window["widgets"] = widgets;
    windows.append(window);
  }
  const QJsonObject state{{"pid", static_cast<qint64>(QCoreApplication::applicationPid())},
                          {"windows", windows}};
  // Replaced whole, so the reader never sees half a state.
  QSaveFile out(file);
  // A failed open skips this snapshot only; the next tick tries again.
  if (!out.open(QIODevice::WriteOnly)) return;
  out.write(QJsonDocument(state).toJson(QJsonDocument::Compact));
  out.commit();
}

}  // namespace

void start_window_probe() {
  const QString file = qEnvironmentVariable("ORVELVPN_WINDOW_PROBE_FILE");
  if (file.isEmpty()) return;
  // A modal box runs its own event loop; the application's timers keep firing inside it.
  auto* timer = new QTimer(qApp);
  QObject::connect(timer, &QTimer::timeout, qApp, [file] { write_state(file); });
  timer->start(100);
}

}  // namespace orvelvpn::app

#else

namespace orvelvpn::app {
void start_window_probe() {}
}  // namespace orvelvpn::app

#endif

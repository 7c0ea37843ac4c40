// The window's composition of its bars and screens, its looks and its shortcuts.
#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QStyledItemDelegate>
#include <QTextLayout>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <functional>
#include <system_error>
#include <utility>

#include "app/header_bar.hpp"
#include "app/import_screen.hpp"
#include "app/main_screen.hpp"
#include "app/orvelvpn_app.hpp"
#include "app/palette.hpp"
#include "app/update_bar.hpp"
#include "app/widgets.hpp"
#include "app/window_internal.hpp"
#include "build_config.hpp"
#include "platform/paths.hpp"

// Outside any namespace, as Qt's macro asks: a static library's resources are registered by
// hand, or the linker drops them.
static void register_window_resources() { Q_INIT_RESOURCE(window); }

namespace orvelvpn::app {

using namespace palette;

// Fills the roles from one table, then overrides the disabled text.
QPalette detail::_dark_palette() {
  QPalette palette;
  const std::pair<QPalette::ColorRole, const char*> roles[] = {
      {QPalette::Window, WINDOW_BG},
      {QPalette::WindowText, TEXT},
      {QPalette::Base, FIELD_BG},
      {QPalette::AlternateBase, CARD_BG},
      {QPalette::Text, BRIGHT_TEXT},
      {QPalette::Button, BUTTON_BG},
      {QPalette::ButtonText, BRIGHT_TEXT},
      {QPalette::BrightText, BRIGHT_TEXT},
      {QPalette::Highlight, PRIMARY_BG},
      {QPalette::HighlightedText, BRIGHT_TEXT},
      {QPalette::ToolTipBase, FIELD_BG},
      {QPalette::ToolTipText, BRIGHT_TEXT},
      {QPalette::PlaceholderText, LINK},
      {QPalette::Link, ACCENT},
      {QPalette::Light, LIGHT},
      {QPalette::Midlight, MIDLIGHT},
      {QPalette::Mid, BORDER},
      {QPalette::Dark, DARK},
      {QPalette::Shadow, SHADOW},
  };
  // Without a group argument, setColor writes the active, inactive and disabled groups alike. The
  // disabled override must therefore come after this loop, or it would be overwritten.
  for (const auto& [role, colour] : roles) palette.setColor(role, QColor(colour));
  for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    palette.setColor(QPalette::Disabled, role, QColor(DISABLED_TEXT));
  return palette;
}

// Registers the resources before opening the file, since the path resolves only once they are
// known to Qt. Repeating the registration on a later call is harmless.
QString detail::_window_style_sheet() {
  register_window_resources();
  QFile file(QStringLiteral(":/orvelvpn/window.qss"));
  if (!file.open(QIODevice::ReadOnly)) return {};
  QString sheet = QString::fromUtf8(file.readAll());
  // Placeholders are written as @name@. The closing @ matters: without it, a name that begins
  // another one would be replaced inside the longer name as well.
  for (const auto& [name, colour] : NAMED_COLOURS)
    sheet.replace(QLatin1Char('@') + QLatin1String(name) + QLatin1Char('@'), QLatin1String(colour));
  return sheet;
}

// The error code overload makes a path that cannot be examined count as absent instead of
// throwing. A file that exists but does not load ends the search, so the second candidate is not a
// fallback for a damaged first one.
std::optional<QImage> detail::_load_avatar(const std::filesystem::path& base_dir) {
  for (const auto& candidate : {base_dir / "avatar.png", base_dir / "assets" / "avatar.png"}) {
    std::error_code ec;
    if (!std::filesystem::exists(candidate, ec)) continue;
    QImage image;
    if (!image.load(qs(platform::path_to_utf8(candidate)))) return std::nullopt;
    return image;
  }
  return std::nullopt;
}

// Creates the widgets from top to bottom, the order in which the layout stacks them, and connects
// them to the session: callbacks carry user actions in, and the session's values carry state out.
void OrvelVPNApp::_build_ui() {
  if (auto image = detail::_load_avatar(services().base_dir)) {
    avatar_image_ = QPixmap::fromImage(*image);
    // The application icon serves the other top-level windows, such as message boxes. With no
    // picture both icons stay as they were and the header gets an empty image.
    QApplication::setWindowIcon(QIcon(*avatar_image_));
    setWindowIcon(QIcon(*avatar_image_));
  }
  // The callbacks below keep this reference, so the session has to live as long as the widgets
  // that can call them.
  Session& session = *session_;
  SessionValues& values = session.values();
  auto* root = column(this);
  root->addWidget(new HeaderBar(this, avatar_image_, [this] { show_settings(); }));
  // Between the header and the screens, so whichever screen shows stays below it.
  update_bar_ = new UpdateBar(
      this, [&session] { session.install_available_update(); }, values.update_bar);
  root->addWidget(update_bar_);
  import_screen_ =
      new ImportScreen(this, {[this] { import_profile(); }, [this] { open_site(); }, [this] { exit_app(); }},
                       values.import_button);
  root->addWidget(import_screen_);
  main_screen_ =
      new MainScreen(this,
                     {[&session] { session.toggle_connection(); }, [this] { configure_telegram_proxy(); },
                      [this] { open_cabinet(); }, [this] { open_site(); }, [this] { exit_app(); },
                      [&session] { session.show_diagnostics(); }, [&session] { session.request_reset(); },
                      [&session](const std::string& server) { session.choose_server(server); },
                      [&session](bool on) { session.set_auto_connect(on); }},
                     {values.vid_var, values.sent_var, values.recv_var, values.error_var, values.server_var,
                      values.auto_connect_var, values.server_choices, values.connect_button, values.mode_up,
                      values.status_line});
  root->addWidget(main_screen_);
  // Takes the spare height, so the bars and the current screen stay at the top.
  root->addStretch(1);
  // The main screen once an access is stored, the import screen before.
  values.has_profile.observe([this](const bool& stored) {
    // Hiding comes before showing in both branches, so the layout does not have to make room for
    // both screens at once.
    if (stored) {
      import_screen_->hide();
      main_screen_->show();
    } else {
      main_screen_->hide();
      import_screen_->show();
    }
  });
}

// The filter sees the box's key presses before the box does. It needs import_screen_, so _build_ui
// must have run.
void OrvelVPNApp::_install_shortcuts() { import_screen_->link_text()->installEventFilter(this); }

bool OrvelVPNApp::eventFilter(QObject* watched, QEvent* event) {
  if (watched == import_screen_->link_text() && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    // A bit test rather than an equality, so Ctrl together with Shift is handled too.
    if (key->modifiers() & Qt::ControlModifier) {
      // Stays false if the shortcut throws: run_ui_task swallows the exception, and the box then
      // handles the key itself.
      bool consumed = false;
      run_ui_task([&] { consumed = _control_shortcut(key); });
      // True stops the event here; otherwise the box could act on the same key again and, say,
      // paste twice.
      return consumed;
    }
  }
  return QWidget::eventFilter(watched, event);
}

// Runs the editing shortcuts by physical key, so that they work under the Russian layout as well.
// Returns true only when it has acted; other keys go on to the box.
bool OrvelVPNApp::_control_shortcut(QKeyEvent* event) {
  // The cast also gives null when nothing has the focus or the focused widget is of another type.
  auto* box = qobject_cast<QPlainTextEdit*>(QApplication::focusWidget());
  if (!box) return false;
  switch (detail::_virtual_key_code(*event)) {
    case 'V':
      box->paste();
      return true;
    case 'C':
      box->copy();
      return true;
    case 'X':
      box->cut();
      return true;
    case 'A': {
      // textCursor() returns a copy, so the selection shows only after setTextCursor. The first
      // move sets the anchor at the start, and KeepAnchor leaves it there while the position goes
      // to the end.
      QTextCursor cursor = box->textCursor();
      cursor.movePosition(QTextCursor::Start);
      cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
      box->setTextCursor(cursor);
      box->ensureCursorVisible();
      return true;
    }
    default:
      return false;
  }
}

// Example without a native code: Ctrl with the Cyrillic letter М arrives as key 0x041C, is outside
// the Latin and digit ranges, matches the table and returns 'V', so _control_shortcut pastes.
int detail::_virtual_key_code(const QKeyEvent& event) {
#ifdef _WIN32
  // Windows' own code for the key, whatever the layout. Events that did not come from the
  // keyboard (sent by a program, a test or an input tool) carry none: they go by Qt's key.
  if (event.nativeVirtualKey() != 0) return static_cast<int>(event.nativeVirtualKey());
#endif
  const int key = event.key();
  // Latin letters and digits: Qt's key is the virtual-key code already.
  if ((key >= Qt::Key_A && key <= Qt::Key_Z) || (key >= Qt::Key_0 && key <= Qt::Key_9)) return key;
  // The Russian layout: each letter names the Latin key it lies on.
  struct Pair {
    char32_t letter;
    int code;
  };
  // Capitals suffice, because Qt reports a letter key by its upper-case character whether or not
  // Shift is held. Letters lying on keys without a Latin letter carry a numeric code instead.
  static constexpr Pair RUSSIAN[] = {
      {U'Й', 'Q'}, {U'Ц', 'W'}, {U'У', 'E'}, {U'К', 'R'}, {U'Е', 'T'}, {U'Н', 'Y'}, {U'Г', 'U'},
      {U'Ш', 'I'}, {U'Щ', 'O'}, {U'З', 'P'}, {U'Х', 219}, {U'Ъ', 221}, {U'Ф', 'A'}, {U'Ы', 'S'},
      {U'В', 'D'}, {U'А', 'F'}, {U'П', 'G'}, {U'Р', 'H'}, {U'О', 'J'}, {U'Л', 'K'}, {U'Д', 'L'},
      {U'Ж', 186}, {U'Э', 222}, {U'Я', 'Z'}, {U'Ч', 'X'}, {U'С', 'C'}, {U'М', 'V'}, {U'И', 'B'},
      {U'Т', 'N'}, {U'Ь', 'M'}, {U'Б', 188}, {U'Ю', 190}, {U'Ё', 192},
  };
  for (const auto& pair : RUSSIAN) {
    if (static_cast<char32_t>(key) == pair.letter) return pair.code;
  }
  // Zero matches no case in _control_shortcut, so an unknown key is left to the box.
  return 0;
}

}  // namespace orvelvpn::app

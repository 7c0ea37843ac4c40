// The window's widgets, their layout and their styles.
#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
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

#include "app/orvelvpn_app.hpp"
#include "app/window_internal.hpp"
#include "platform/paths.hpp"

namespace orvelvpn::app {
namespace {

constexpr const char* WINDOW_BG = "#101418";
constexpr const char* CARD_BG = "#151b22";
constexpr const char* FIELD_BG = "#171d23";
constexpr const char* BUTTON_BG = "#222a33";
constexpr const char* PRIMARY_BG = "#2f81f7";
constexpr const char* LINK_COLOUR = "#8fa7c2";

QString qs(const std::string& s) { return QString::fromStdString(s); }

QVBoxLayout* column(QWidget* parent, int left = 0, int top = 0, int right = 0, int bottom = 0) {
  auto* layout = new QVBoxLayout(parent);
  layout->setContentsMargins(left, top, right, bottom);
  layout->setSpacing(0);
  return layout;
}

QHBoxLayout* row(QWidget* parent, int left = 0, int top = 0, int right = 0, int bottom = 0) {
  auto* layout = new QHBoxLayout(parent);
  layout->setContentsMargins(left, top, right, bottom);
  layout->setSpacing(0);
  return layout;
}

QLabel* card_label(QWidget* parent, const std::string& text, const std::string& colour, bool bold) {
  auto* label = new QLabel(qs(text), parent);
  label->setStyleSheet(qs("QLabel { background: " + std::string(CARD_BG) + "; color: " + colour + "; " +
                          _font_css(10, bold) + " }"));
  return label;
}

// The country selector's arrow, drawn by hand: a style-sheet drop-down draws none.
class CountrySelector final : public QComboBox {
 public:
  using QComboBox::QComboBox;

 protected:
  void paintEvent(QPaintEvent* event) override {
    QComboBox::paintEvent(event);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor("#ffffff"));
    const QPointF centre(width() - 16.0, height() / 2.0);
    const QPointF arrow[] = {centre + QPointF(-4.5, -2.0), centre + QPointF(4.5, -2.0),
                             centre + QPointF(0.0, 3.0)};
    painter.drawPolygon(arrow, 3);
  }
};

// The country list: each entry padded like the box, the highlighted one in the primary
// colour. The list moves its selection with the mouse and the arrow keys alike; the
// toolkit's own menu-style entries ignore these colours.
class CountryItemDelegate final : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const bool lit = option.state & QStyle::State_Selected;
    painter->save();
    painter->fillRect(option.rect, QColor(lit ? PRIMARY_BG : FIELD_BG));
    painter->setPen(QColor("#ffffff"));
    painter->setFont(option.font);
    painter->drawText(option.rect.adjusted(12, 0, -12, 0), Qt::AlignLeft | Qt::AlignVCenter,
                      index.data(Qt::DisplayRole).toString());
    painter->restore();
  }

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const QFontMetrics metrics(option.font);
    return {metrics.horizontalAdvance(index.data(Qt::DisplayRole).toString()) + 24, metrics.height() + 14};
  }
};

// The check box's text turns white while it is held down; the palette has no pressed state.
class AutoConnectCheck final : public QCheckBox {
 public:
  using QCheckBox::QCheckBox;

 protected:
  void paintEvent(QPaintEvent*) override {
    QStyleOptionButton option;
    initStyleOption(&option);
    if (isDown()) option.palette.setColor(QPalette::WindowText, QColor("#ffffff"));
    QStylePainter painter(this);
    painter.drawControl(QStyle::CE_CheckBox, option);
  }
};

// The error line: lines wrapped at 450 pixels, as many as the message needs. A word-wrapped
// QLabel guesses a narrow one-line size and cuts longer messages off; a word wider than the
// line (a long address) is broken rather than cut.
class ErrorLine final : public QLabel {
 public:
  static constexpr int WRAP = 450;
  using QLabel::QLabel;

  QSize sizeHint() const override {
    ensurePolished();  // the style sheet's font
    const QSizeF size = lay_out(WRAP, nullptr);
    const QMargins m = contentsMargins();
    return {static_cast<int>(std::ceil(size.width())) + m.left() + m.right(),
            static_cast<int>(std::ceil(size.height())) + m.top() + m.bottom()};
  }
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    QStyleOption option;
    option.initFrom(this);
    style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
    painter.setPen(palette().color(foregroundRole()));
    // Laid out as sizeHint did, so the lines break where the size was measured.
    lay_out(WRAP, [&](const QTextLayout& layout) { layout.draw(&painter, contentsRect().topLeft()); });
  }

 private:
  // Lays the text out paragraph by paragraph in lines of width pixels, hands each laid-out
  // paragraph to draw (when given) and returns the size all lines take.
  QSizeF lay_out(int width, const std::function<void(const QTextLayout&)>& draw) const {
    QTextOption wrap;
    wrap.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    qreal y = 0;
    qreal widest = 0;
    for (const QString& paragraph : text().split('\n')) {
      QTextLayout layout(paragraph, font());
      layout.setTextOption(wrap);
      layout.beginLayout();
      for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLeadingIncluded(true);  // the line spacing of a plain label
        line.setLineWidth(width);
        line.setPosition(QPointF(0, y));
        y += line.height();
        widest = std::max(widest, line.naturalTextWidth());
      }
      layout.endLayout();
      if (draw) draw(layout);
    }
    return {widest, y};
  }
};

}  // namespace

QPalette _dark_palette() {
  QPalette palette;
  const std::pair<QPalette::ColorRole, const char*> roles[] = {
      {QPalette::Window, WINDOW_BG},
      {QPalette::WindowText, "#d7dde5"},
      {QPalette::Base, FIELD_BG},
      {QPalette::AlternateBase, CARD_BG},
      {QPalette::Text, "#ffffff"},
      {QPalette::Button, BUTTON_BG},
      {QPalette::ButtonText, "#ffffff"},
      {QPalette::BrightText, "#ffffff"},
      {QPalette::Highlight, PRIMARY_BG},
      {QPalette::HighlightedText, "#ffffff"},
      {QPalette::ToolTipBase, FIELD_BG},
      {QPalette::ToolTipText, "#ffffff"},
      {QPalette::PlaceholderText, LINK_COLOUR},
      {QPalette::Link, "#58a6ff"},
      {QPalette::Light, "#3a4654"},
      {QPalette::Midlight, "#2c3743"},
      {QPalette::Mid, "#26313d"},
      {QPalette::Dark, "#0b0e11"},
      {QPalette::Shadow, "#000000"},
  };
  for (const auto& [role, colour] : roles) palette.setColor(role, QColor(colour));
  for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    palette.setColor(QPalette::Disabled, role, QColor("#6b7785"));
  return palette;
}

std::string _font_css(int size, bool bold) {
  return "font-family: \"Segoe UI\"; font-size: " + std::to_string(size) +
         "pt; font-weight: " + (bold ? "bold" : "normal") + ";";
}

std::string _button_style(const std::string& background, const std::string& colour,
                          const std::string& pressed_background, int size, bool bold, int pad_x, int pad_y) {
  const std::string padding = std::to_string(pad_y) + "px " + std::to_string(pad_x) + "px";
  return "QPushButton { background: " + background + "; color: " + colour +
         "; border: none; padding: " + padding + "; " + _font_css(size, bold) +
         " } QPushButton:pressed { background: " + pressed_background + "; color: #ffffff; }";
}

void _set_button_colours(QPushButton* button, const std::string& background, const std::string& colour,
                         const std::string& pressed_background) {
  const bool bold = button->property("orvelvpn_bold").toBool();
  button->setStyleSheet(qs(_button_style(background, colour, pressed_background, 11, bold, 12, 9)));
}

std::optional<QImage> _load_avatar(const std::filesystem::path& base_dir) {
  for (const auto& candidate : {base_dir / "avatar.png", base_dir / "assets" / "avatar.png"}) {
    std::error_code ec;
    if (!std::filesystem::exists(candidate, ec)) continue;
    QImage image;
    if (!image.load(qs(platform::path_to_utf8(candidate)))) return std::nullopt;
    return image;
  }
  return std::nullopt;
}

QLabel* OrvelVPNApp::_label(QWidget* parent, const std::string& text, int size, const std::string& colour) {
  auto* label = new QLabel(qs(text), parent);
  label->setStyleSheet(qs("QLabel { background: " + std::string(WINDOW_BG) + "; color: " + colour + "; " +
                          _font_css(size) + " }"));
  return label;
}

QPushButton* OrvelVPNApp::_button(QWidget* parent, const std::string& text, std::function<void()> command,
                                  bool primary) {
  auto* button = new QPushButton(qs(text), parent);
  button->setProperty("orvelvpn_bold", primary);
  button->setStyleSheet(qs(_button_style(primary ? PRIMARY_BG : BUTTON_BG, "#ffffff",
                                         primary ? PRIMARY_BG : BUTTON_BG, 11, primary, 12, 9)));
  button->setCursor(Qt::PointingHandCursor);
  QObject::connect(button, &QPushButton::clicked, this, guarded(std::move(command)));
  return button;
}

QPushButton* OrvelVPNApp::_link_button(QWidget* parent, const std::string& text,
                                       std::function<void()> command) {
  auto* button = new QPushButton(qs(text), parent);
  button->setStyleSheet(qs(_button_style(WINDOW_BG, LINK_COLOUR, WINDOW_BG, 9, false, 0, 2)));
  button->setCursor(Qt::PointingHandCursor);
  QObject::connect(button, &QPushButton::clicked, this, guarded(std::move(command)));
  return button;
}

void OrvelVPNApp::_build_ui() {
  if (auto image = _load_avatar(services_.base_dir)) {
    avatar_image = QPixmap::fromImage(*image);
    QApplication::setWindowIcon(QIcon(*avatar_image));
    setWindowIcon(QIcon(*avatar_image));
  }
  auto* root = column(this);
  _build_header(root);
  _build_update_bar(root);
  _build_import_screen(root);
  _build_main_screen(root);
  root->addStretch(1);
}

void OrvelVPNApp::_build_header(QVBoxLayout* root) {
  header = new QWidget(this);
  auto* layout = row(header, 24, 18, 24, 8);
  if (avatar_image) {
    avatar_label = new QLabel(header);
    avatar_label->setPixmap(*avatar_image);
    avatar_label->setFixedSize(avatar_image->size());
    avatar_label->setStyleSheet(qs("QLabel { background: " + std::string(WINDOW_BG) + "; }"));
    layout->addWidget(avatar_label);
    layout->addSpacing(12);
  }
  title_box = new QWidget(header);
  auto* titles = column(title_box);
  title_label = _label(title_box, APP_TITLE, 20, "#ffffff");
  title_label->setStyleSheet(qs("QLabel { background: " + std::string(WINDOW_BG) + "; color: #ffffff; " +
                                _font_css(20, true) + " }"));
  titles->addWidget(title_label, 0, Qt::AlignLeft);
  titles->addSpacing(2);
  subtitle_label = _label(title_box, std::string("личный доступ к VPN · ") + APP_VERSION, 10, LINK_COLOUR);
  titles->addWidget(subtitle_label, 0, Qt::AlignLeft);
  layout->addWidget(title_box, 1);

  settings_button = new QPushButton(QString::fromUtf8("⚙"), header);
  settings_button->setStyleSheet(qs("QPushButton { background: " + std::string(WINDOW_BG) +
                                    "; color: #d7dde5; border: none; padding: 6px 10px; " + _font_css(15) +
                                    " } QPushButton:pressed { background: #171d23; color: #ffffff; }"));
  settings_button->setCursor(Qt::PointingHandCursor);
  QObject::connect(settings_button, &QPushButton::clicked, this, guarded([this] { show_settings(); }));
  layout->addWidget(settings_button);
  root->addWidget(header);
}

void OrvelVPNApp::_build_update_bar(QVBoxLayout* root) {
  // Placed between the header and the screens, so whichever screen shows stays below it.
  update_frame = new QFrame(this);
  auto* layout = column(update_frame, 24, 0, 24, 10);
  update_button = _button(update_frame, "", [this] { install_available_update(); });
  _set_button_colours(update_button, FIELD_BG, "#58a6ff", BUTTON_BG);
  layout->addWidget(update_button);
  update_frame->hide();
  root->addWidget(update_frame);
}

void OrvelVPNApp::_build_import_screen(QVBoxLayout* root) {
  import_frame = new QFrame(this);
  auto* layout = column(import_frame, 24, 8, 24, 0);
  layout->addWidget(_label(import_frame, "Введите код доступа или личную ссылку:"), 0, Qt::AlignLeft);

  link_text = new QPlainTextEdit(import_frame);
  link_text->setObjectName("link_text");
  link_text->setStyleSheet(qs("QPlainTextEdit { background: " + std::string(FIELD_BG) +
                              "; color: #ffffff; border: none; " + _font_css(10) + " }"));
  link_text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  link_text->setWordWrapMode(QTextOption::WordWrap);
  link_text->setFrameShape(QFrame::NoFrame);
  {
    QFont font("Segoe UI");
    font.setPointSize(10);
    QFontMetrics metrics(font);
    const int margin = static_cast<int>(link_text->document()->documentMargin());
    link_text->setFixedHeight(metrics.lineSpacing() * 4 + 2 * margin + 2);
    link_text->setMinimumWidth(metrics.averageCharWidth() * 58 > 472 ? 472 : metrics.averageCharWidth() * 58);
  }
  layout->addSpacing(8);
  layout->addWidget(link_text);
  layout->addSpacing(10);

  import_button = _button(
      import_frame, "Сохранить доступ", [this] { import_profile(); }, true);
  layout->addWidget(import_button);

  import_actions = new QWidget(import_frame);
  auto* actions_row = row(import_actions);
  import_site_button = _link_button(import_actions, "Сайт приложения", [this] { open_site(); });
  import_exit_button = _link_button(import_actions, "Выход", [this] { exit_app(); });
  actions_row->addWidget(import_site_button);
  actions_row->addStretch(1);
  actions_row->addWidget(import_exit_button);
  layout->addSpacing(8);
  layout->addWidget(import_actions);
  layout->addStretch(1);
  root->addWidget(import_frame);
}

void OrvelVPNApp::_build_status_card(QVBoxLayout* screen) {
  status_card = new QFrame(main_frame);
  status_card->setObjectName("status_card");
  status_card->setStyleSheet(
      qs("QFrame#status_card { background: " + std::string(CARD_BG) + "; border: 1px solid #26313d; }"));
  auto* card = column(status_card, 16, 14, 16, 14);

  status_line = new QLabel(status_card);
  status_line->setStyleSheet(
      qs("QLabel { background: " + std::string(CARD_BG) + "; color: #d7dde5; " + _font_css(12, true) + " }"));
  card->addWidget(status_line, 0, Qt::AlignLeft);

  stats = new QFrame(status_card);
  stats->setObjectName("stats");
  stats->setStyleSheet(qs("QFrame#stats { background: " + std::string(CARD_BG) + "; border: none; }"));
  auto* rows = column(stats);
  struct Row {
    const char* caption;
    Bound<std::string>* value;
    QLabel** label;
  };
  for (const Row& r : {Row{"VID:", &vid_var, &vid_value}, Row{"↑ Отпр:", &sent_var, &sent_value},
                       Row{"↓ Получ:", &recv_var, &recv_value}}) {
    auto* line = new QWidget(stats);
    auto* h = row(line, 0, 2, 0, 2);
    h->addWidget(card_label(line, r.caption, "#9aa7b4", false));
    h->addWidget(card_label(line, "  ", "#d7dde5", false));
    QLabel* value = card_label(line, "", "#ffffff", true);
    value->setTextInteractionFlags(Qt::NoTextInteraction);
    h->addWidget(value);
    h->addStretch(1);
    *r.label = value;
    r.value->observe([value](const std::string& text) { value->setText(qs(text)); });
    rows->addWidget(line);
  }
  card->addSpacing(8);
  card->addWidget(stats);

  screen->addSpacing(4);
  screen->addWidget(status_card);
  screen->addSpacing(18);
}

void OrvelVPNApp::_build_main_screen(QVBoxLayout* root) {
  main_frame = new QFrame(this);
  auto* layout = column(main_frame, 24, 8, 24, 0);
  _build_status_card(layout);

  country_row = new QFrame(main_frame);
  auto* country = column(country_row);
  country->addWidget(_label(country_row, "Страна:", 10, "#d7dde5"), 0, Qt::AlignLeft);
  country->addSpacing(7);
  server_menu = new CountrySelector(country_row);
  // combobox-popup: 0 opens a plain list below the box instead of a menu laid over it (and
  // over "Страна:"); the list and its frame get the field colour, so no light bands show.
  server_menu->setStyleSheet(qs(
      "QComboBox { background: #171d23; color: #ffffff; border: none; padding: 7px 12px; " + _font_css(10) +
      " combobox-popup: 0; } QComboBox:on { background: #222a33; color: #ffffff; }"
      " QComboBox::drop-down { border: none; background: transparent; width: 24px; }"
      " QComboBox QFrame { background: #171d23; border: none; margin: 0; padding: 0; }"
      " QComboBox QAbstractItemView { background: #171d23; color: #ffffff; border: none; outline: none;"
      " selection-background-color: #2f81f7; selection-color: #ffffff; " +
      _font_css(10) + " }"));
  server_menu->setItemDelegate(new CountryItemDelegate(server_menu));
  server_menu->setFocusPolicy(Qt::NoFocus);
  server_menu->setCursor(Qt::PointingHandCursor);
  // The first _refresh_profile_ui replaces this single entry with the full list.
  server_menu->addItem(QString::fromUtf8("Германия"));
  QObject::connect(server_menu, &QComboBox::activated, this, [this](int index) {
    run_ui_task([this, index] {
      server_var.set(server_menu->itemText(index).toStdString());
      save_app_settings();
    });
  });
  server_var.observe([this](const std::string& value) {
    const int index = server_menu->findText(qs(value));
    if (index >= 0) server_menu->setCurrentIndex(index);
  });
  country->addWidget(server_menu);
  layout->addWidget(country_row);
  layout->addSpacing(12);

  auto_connect_check = new AutoConnectCheck(QString::fromUtf8("Подключаться автоматически"), main_frame);
  // A palette rather than a style sheet, so the style still draws the check mark.
  if (QStyle* style = QStyleFactory::create("Fusion")) {
    style->setParent(auto_connect_check);  // a widget does not own the style it is given
    auto_connect_check->setStyle(style);
  }
  {
    QPalette palette = auto_connect_check->palette();
    palette.setColor(QPalette::Window, QColor(WINDOW_BG));
    palette.setColor(QPalette::WindowText, QColor("#d7dde5"));
    palette.setColor(QPalette::Base, QColor(FIELD_BG));
    palette.setColor(QPalette::Button, QColor(FIELD_BG));
    palette.setColor(QPalette::Text, QColor("#ffffff"));
    auto_connect_check->setPalette(palette);
    QFont font("Segoe UI");
    font.setPointSize(9);
    auto_connect_check->setFont(font);
  }
  auto_connect_check->setCursor(Qt::PointingHandCursor);
  QObject::connect(auto_connect_check, &QCheckBox::clicked, this, [this](bool checked) {
    run_ui_task([this, checked] {
      auto_connect_var.set(checked);
      save_app_settings();
    });
  });
  auto_connect_var.observe([this](const bool& on) { auto_connect_check->setChecked(on); });
  layout->addWidget(auto_connect_check, 0, Qt::AlignLeft);
  layout->addSpacing(14);

  connect_button = _button(
      main_frame, "Подключить", [this] { toggle_connection(); }, true);
  layout->addWidget(connect_button);
  layout->addSpacing(10);

  telegram_button =
      _button(main_frame, "Проверить режим подключения", [this] { configure_telegram_proxy(); });
  _set_button_colours(telegram_button, FIELD_BG, LINK_COLOUR, BUTTON_BG);
  layout->addWidget(telegram_button);
  layout->addSpacing(10);

  actions = new QWidget(main_frame);
  auto* actions_row = row(actions);
  cabinet_button = _link_button(actions, "Личный кабинет", [this] { open_cabinet(); });
  site_button = _link_button(actions, "Сайт", [this] { open_site(); });
  exit_button = _link_button(actions, "Выход", [this] { exit_app(); });
  diagnostics_button = _link_button(actions, "Диагностика", [this] { show_diagnostics(); });
  reset_button = _link_button(actions, "Сбросить конфигурацию", [this] { request_reset(); });
  actions_row->addWidget(cabinet_button);
  actions_row->addSpacing(18);
  actions_row->addWidget(site_button);
  actions_row->addSpacing(18);
  actions_row->addWidget(exit_button);
  actions_row->addSpacing(18);
  actions_row->addWidget(diagnostics_button);
  // At least the row's gap whatever the font, so the two never read as one word.
  actions_row->addSpacing(18);
  actions_row->addStretch(1);
  actions_row->addWidget(reset_button);
  layout->addWidget(actions);
  layout->addSpacing(2);

  error_label = new ErrorLine(main_frame);
  error_label->setStyleSheet(
      qs("QLabel { background: " + std::string(WINDOW_BG) + "; color: #ffb4ab; " + _font_css(9) + " }"));
  error_label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  error_var.observe([this](const std::string& text) {
    error_label->setText(qs(text));
    // Both layouts at once: the screen's alone would squeeze the status card for a frame
    // until the window makes room for a longer message.
    main_frame->layout()->activate();
    this->layout()->activate();
  });
  layout->addSpacing(8);
  layout->addWidget(error_label, 0, Qt::AlignLeft);
  layout->addStretch(1);
  root->addWidget(main_frame);
}

void OrvelVPNApp::_install_shortcuts() { link_text->installEventFilter(this); }

bool OrvelVPNApp::eventFilter(QObject* watched, QEvent* event) {
  if (watched == link_text && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->modifiers() & Qt::ControlModifier) {
      bool consumed = false;
      run_ui_task([&] { consumed = _control_shortcut(key); });
      return consumed;
    }
  }
  return QWidget::eventFilter(watched, event);
}

bool OrvelVPNApp::_control_shortcut(QKeyEvent* event) {
  auto* box = qobject_cast<QPlainTextEdit*>(QApplication::focusWidget());
  if (!box) return false;
  switch (_virtual_key_code(*event)) {
    case 86:
      box->paste();
      return true;
    case 67:
      box->copy();
      return true;
    case 88:
      box->cut();
      return true;
    case 65: {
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

int _virtual_key_code(const QKeyEvent& event) {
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
  return 0;
}

}  // namespace orvelvpn::app

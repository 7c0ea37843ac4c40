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
#include "app/palette.hpp"
#include "app/window_internal.hpp"
#include "build_config.hpp"
#include "platform/paths.hpp"

namespace orvelvpn::app {
namespace {

using namespace palette;

QString qs(const std::string& s) { return QString::fromStdString(s); }

// Passing the parent installs the layout on it, so a widget gets one such call. Spacing is zero,
// which leaves each gap on the screens to an explicit margin or addSpacing.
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

// For text on the status card: it paints CARD_BG behind itself, where _label paints the window's
// colour, and it can be bold.
QLabel* card_label(QWidget* parent, const std::string& text, const std::string& colour, bool bold) {
  auto* label = new QLabel(qs(text), parent);
  label->setStyleSheet(qs("QLabel { background: " + std::string(CARD_BG) + "; color: " + colour + "; " +
                          detail::_font_css(10, bold) + " }"));
  return label;
}

// The country selector's arrow, drawn by hand: a style-sheet drop-down draws none.
class CountrySelector final : public QComboBox {
 public:
  using QComboBox::QComboBox;

 protected:
  void paintEvent(QPaintEvent* event) override {
    // The base class paints the box and its text first; the arrow then goes on top.
    QComboBox::paintEvent(event);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(BRIGHT_TEXT));
    // The arrow is centred 16 pixels from the right edge. In a box of 200 by 34 the centre is
    // (184, 17), the upper corners are (179.5, 15) and (188.5, 15), and the tip is (184, 20).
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
    // The view uses one painter for its entries, so the pen and font set here are put back
    // afterwards.
    painter->save();
    painter->fillRect(option.rect, QColor(lit ? PRIMARY_BG : FIELD_BG));
    painter->setPen(QColor(BRIGHT_TEXT));
    painter->setFont(option.font);
    // The 12 pixels on either side equal the side padding in the box's style sheet, so an entry
    // lines up with the chosen text above it.
    painter->drawText(option.rect.adjusted(12, 0, -12, 0), Qt::AlignLeft | Qt::AlignVCenter,
                      index.data(Qt::DisplayRole).toString());
    painter->restore();
  }

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const QFontMetrics metrics(option.font);
    // Adds the 12 pixels of padding on both sides and 7 above and below, as the box has. Text 60
    // wide in a font 16 high makes an entry of 84 by 30.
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
    // Changes the option's copy of the palette only, so the normal colour returns with the next
    // paint after release.
    if (isDown()) option.palette.setColor(QPalette::WindowText, QColor(BRIGHT_TEXT));
    QStylePainter painter(this);
    painter.drawControl(QStyle::CE_CheckBox, option);
  }
};

// The error line: lines wrapped at 450 pixels, as many as the message needs. A word-wrapped
// QLabel guesses a narrow one-line size and cuts longer messages off; a word wider than the
// line (a long address) is broken rather than cut.
class ErrorLine final : public QLabel {
 public:
  // Shared by sizeHint and paintEvent. If the two used different widths, the drawn lines could
  // break elsewhere and no longer fit the measured size.
  static constexpr int WRAP = 450;
  using QLabel::QLabel;

  QSize sizeHint() const override {
    ensurePolished();  // the style sheet's font
    const QSizeF size = lay_out(WRAP, nullptr);
    const QMargins m = contentsMargins();
    // Rounded up, since cutting off a fraction could clip the last pixel: a width of 312.4 becomes
    // 313 before the margins are added.
    return {static_cast<int>(std::ceil(size.width())) + m.left() + m.right(),
            static_cast<int>(std::ceil(size.height())) + m.top() + m.bottom()};
  }
  // The same as the hint, so a layout short of room has no smaller size to squeeze the message
  // into.
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  // QLabel's own painting is left out because it would break the lines its own way. That is why
  // the background must be drawn here as well.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    QStyleOption option;
    option.initFrom(this);
    // PE_Widget is what makes the style sheet's background appear on a widget that paints itself.
    style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
    painter.setPen(palette().color(foregroundRole()));
    // Laid out as sizeHint did, so the lines break where the size was measured.
    lay_out(WRAP, [&](const QTextLayout& layout) { layout.draw(&painter, contentsRect().topLeft()); });
  }

 private:
  // Lays the text out paragraph by paragraph in lines of width pixels, hands each laid-out
  // paragraph to draw (when given) and returns the size all lines take.
  QSizeF lay_out(int width, const std::function<void(const QTextLayout&)>& draw) const {
    // Does the measuring and the drawing with the same steps. Lines wrap between words where
    // possible and inside a word where it alone is too wide.
    QTextOption wrap;
    wrap.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    // Runs on across paragraphs, so each line already holds its place in the whole text and every
    // paragraph is drawn from the same origin. Two paragraphs of one 15-pixel line each lie at 0
    // and 15 and return a height of 30.
    qreal y = 0;
    qreal widest = 0;
    // QTextLayout does not treat a newline character as a line break, so the text is split here.
    // An empty paragraph still gets one line, which keeps blank lines visible.
    for (const QString& paragraph : text().split('\n')) {
      QTextLayout layout(paragraph, font());
      layout.setTextOption(wrap);
      layout.beginLayout();
      // createLine returns an invalid line once the paragraph's text is used up. Each line needs
      // its width before its height and natural width can be read.
      for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLeadingIncluded(true);  // the line spacing of a plain label
        line.setLineWidth(width);
        line.setPosition(QPointF(0, y));
        y += line.height();
        // The width the text really takes, not the width allowed, so a short message makes a
        // narrow label.
        widest = std::max(widest, line.naturalTextWidth());
      }
      layout.endLayout();
      // Only after endLayout, when the lines are complete.
      if (draw) draw(layout);
    }
    return {widest, y};
  }
};

}  // namespace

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
  // setColor without a group writes the active, inactive and disabled groups alike, so the
  // disabled exceptions below have to come second.
  for (const auto& [role, colour] : roles) palette.setColor(role, QColor(colour));
  for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    palette.setColor(QPalette::Disabled, role, QColor(DISABLED_TEXT));
  return palette;
}

// Ends with a semicolon, so that callers can put it inside a rule and go on with further
// properties. The size is in points, not pixels.
std::string detail::_font_css(int size, bool bold) {
  return "font-family: \"Segoe UI\"; font-size: " + std::to_string(size) +
         "pt; font-weight: " + (bold ? "bold" : "normal") + ";";
}

std::string detail::_button_style(const std::string& background, const std::string& colour,
                                  const std::string& pressed_background, int size, bool bold, int pad_x,
                                  int pad_y) {
  // Style sheets name the vertical padding first, the reverse of the parameters: pad_x 12 and
  // pad_y 9 give "9px 12px".
  const std::string padding = std::to_string(pad_y) + "px " + std::to_string(pad_x) + "px";
  return "QPushButton { background: " + background + "; color: " + colour +
         "; border: none; padding: " + padding + "; " + detail::_font_css(size, bold) +
         " } QPushButton:pressed { background: " + pressed_background + "; color: " + BRIGHT_TEXT + "; }";
}

// A new sheet replaces the old one whole, so everything is built again. The size 11 and the
// paddings 12 and 9 repeat those in _button and must change together with them. A link button has
// no orvelvpn_bold property and would come out in these larger sizes.
void detail::_set_button_colours(QPushButton* button, const std::string& background,
                                 const std::string& colour, const std::string& pressed_background) {
  // The weight is kept as a property by _button, which spares reading it back from the style sheet
  // text.
  const bool bold = button->property("orvelvpn_bold").toBool();
  button->setStyleSheet(qs(detail::_button_style(background, colour, pressed_background, 11, bold, 12, 9)));
}

std::optional<QImage> detail::_load_avatar(const std::filesystem::path& base_dir) {
  for (const auto& candidate : {base_dir / "avatar.png", base_dir / "assets" / "avatar.png"}) {
    std::error_code ec;
    // With the error code the check does not throw; a path that cannot be examined counts as
    // missing and the next candidate is tried.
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
                          detail::_font_css(size) + " }"));
  return label;
}

// Makes the ordinary full-size button. The primary kind differs in its background and bold text.
// Clicks run through guarded, so an exception in the command is reported by run_ui_task and does
// not travel into Qt's event loop.
QPushButton* OrvelVPNApp::_button(QWidget* parent, const std::string& text, std::function<void()> command,
                                  bool primary) {
  auto* button = new QPushButton(qs(text), parent);
  button->setProperty("orvelvpn_bold", primary);
  // The pressed colours equal the normal ones here; a button that should react visibly gets
  // another pressed background from _set_button_colours.
  button->setStyleSheet(qs(detail::_button_style(primary ? PRIMARY_BG : BUTTON_BG, BRIGHT_TEXT,
                                                 primary ? PRIMARY_BG : BUTTON_BG, 11, primary, 12, 9)));
  button->setCursor(Qt::PointingHandCursor);
  // With the window as context object, Qt drops the connection when the window is destroyed.
  QObject::connect(button, &QPushButton::clicked, this, guarded(std::move(command)));
  return button;
}

// A button that looks like text on the window: the same background in both states and no side
// padding, so its first letter stands exactly at the row's edge. Only the text colour changes
// while it is pressed.
QPushButton* OrvelVPNApp::_link_button(QWidget* parent, const std::string& text,
                                       std::function<void()> command) {
  auto* button = new QPushButton(qs(text), parent);
  button->setStyleSheet(qs(detail::_button_style(WINDOW_BG, LINK, WINDOW_BG, 9, false, 0, 2)));
  button->setCursor(Qt::PointingHandCursor);
  QObject::connect(button, &QPushButton::clicked, this, guarded(std::move(command)));
  return button;
}

// Builds all widgets once, from top to bottom. The picture is loaded first because _build_header
// decides by avatar_image_ whether to make the picture label. Both screens are added to the same
// layout, and _refresh_profile_ui later hides one of them.
void OrvelVPNApp::_build_ui() {
  if (auto image = detail::_load_avatar(services_.base_dir)) {
    avatar_image_ = QPixmap::fromImage(*image);
    // Set on the application too, which gives the icon to windows that have none of their own.
    QApplication::setWindowIcon(QIcon(*avatar_image_));
    setWindowIcon(QIcon(*avatar_image_));
  }
  auto* root = column(this);
  _build_header(root);
  _build_update_bar(root);
  _build_import_screen(root);
  _build_main_screen(root);
  // Takes up the spare height, so the content stays at the top of a taller window.
  root->addStretch(1);

  // Found by these names (tests, the window probe). link_text, status_card and stats are
  // named where they are built, the two frames before the style sheets that select them.
  const std::pair<QWidget*, const char*> named[] = {
      {header_, "header"},
      {avatar_label_, "avatar_label"},
      {title_box_, "title_box"},
      {title_label_, "title_label"},
      {subtitle_label_, "subtitle_label"},
      {settings_button_, "settings_button"},
      {update_frame_, "update_frame"},
      {update_button_, "update_button"},
      {import_frame_, "import_frame"},
      {import_button_, "import_button"},
      {import_actions_, "import_actions"},
      {import_site_button_, "import_site_button"},
      {import_exit_button_, "import_exit_button"},
      {main_frame_, "main_frame"},
      {status_line_, "status_line"},
      {vid_value_, "vid_value"},
      {sent_value_, "sent_value"},
      {recv_value_, "recv_value"},
      {country_row_, "country_row"},
      {server_menu_, "server_menu"},
      {auto_connect_check_, "auto_connect_check"},
      {connect_button_, "connect_button"},
      {telegram_button_, "telegram_button"},
      {actions_, "actions"},
      {cabinet_button_, "cabinet_button"},
      {site_button_, "site_button"},
      {exit_button_, "exit_button"},
      {diagnostics_button_, "diagnostics_button"},
      {reset_button_, "reset_button"},
      {error_label_, "error_label"},
  };
  for (const auto& [widget, name] : named) {
    // avatar_label_ has no widget when no picture was loaded, hence the test.
    if (widget) widget->setObjectName(QString::fromLatin1(name));
  }
}

void OrvelVPNApp::_build_header(QVBoxLayout* root) {
  header_ = new QWidget(this);
  auto* layout = row(header_, 24, 18, 24, 8);
  if (avatar_image_) {
    avatar_label_ = new QLabel(header_);
    avatar_label_->setPixmap(*avatar_image_);
    // Fixed to the picture's own size, so the layout can neither stretch nor crop it.
    avatar_label_->setFixedSize(avatar_image_->size());
    avatar_label_->setStyleSheet(qs("QLabel { background: " + std::string(WINDOW_BG) + "; }"));
    layout->addWidget(avatar_label_);
    layout->addSpacing(12);
  }
  title_box_ = new QWidget(header_);
  auto* titles = column(title_box_);
  title_label_ = _label(title_box_, APP_TITLE, 20, BRIGHT_TEXT);
  // _label only makes text of normal weight, so the title's sheet is replaced with a bold one of
  // the same size and colours.
  title_label_->setStyleSheet(qs("QLabel { background: " + std::string(WINDOW_BG) +
                                 "; color: " + BRIGHT_TEXT + "; " + detail::_font_css(20, true) + " }"));
  titles->addWidget(title_label_, 0, Qt::AlignLeft);
  titles->addSpacing(2);
  subtitle_label_ = _label(title_box_, std::string("личный доступ к VPN · ") + build::APP_VERSION, 10, LINK);
  titles->addWidget(subtitle_label_, 0, Qt::AlignLeft);
  // The title takes all spare width, which pushes the settings button to the right edge.
  layout->addWidget(title_box_, 1);

  settings_button_ = new QPushButton(QString::fromUtf8("⚙"), header_);
  settings_button_->setStyleSheet(
      qs("QPushButton { background: " + std::string(WINDOW_BG) + "; color: " + TEXT +
         "; border: none; padding: 6px 10px; " + detail::_font_css(15) +
         " } QPushButton:pressed { background: " + FIELD_BG + "; color: " + BRIGHT_TEXT + "; }"));
  settings_button_->setCursor(Qt::PointingHandCursor);
  QObject::connect(settings_button_, &QPushButton::clicked, this, guarded([this] { show_settings(); }));
  layout->addWidget(settings_button_);
  root->addWidget(header_);
}

void OrvelVPNApp::_build_update_bar(QVBoxLayout* root) {
  // Placed between the header and the screens, so whichever screen shows stays below it.
  update_frame_ = new QFrame(this);
  auto* layout = column(update_frame_, 24, 0, 24, 10);
  // Starts without text: prompt_update fills it in when a version is offered, and the installation
  // steps change it afterwards.
  update_button_ = _button(update_frame_, "", [this] { install_available_update(); });
  detail::_set_button_colours(update_button_, FIELD_BG, ACCENT, BUTTON_BG);
  layout->addWidget(update_button_);
  // Hidden explicitly, since otherwise it would appear together with the window. prompt_update
  // tests isHidden before it shows the bar.
  update_frame_->hide();
  root->addWidget(update_frame_);
}

// The screen shown while there is no profile: the field for the code or link, the button that
// saves it and a row with two links. link_text_ made here is also the widget _install_shortcuts
// watches.
void OrvelVPNApp::_build_import_screen(QVBoxLayout* root) {
  import_frame_ = new QFrame(this);
  auto* layout = column(import_frame_, 24, 8, 24, 0);
  layout->addWidget(_label(import_frame_, "Введите код доступа или личную ссылку:"), 0, Qt::AlignLeft);

  link_text_ = new QPlainTextEdit(import_frame_);
  link_text_->setObjectName("link_text");
  link_text_->setStyleSheet(qs("QPlainTextEdit { background: " + std::string(FIELD_BG) + "; color: " +
                               BRIGHT_TEXT + "; border: none; " + detail::_font_css(10) + " }"));
  link_text_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  link_text_->setWordWrapMode(QTextOption::WordWrap);
  link_text_->setFrameShape(QFrame::NoFrame);
  {
    // Measured with a font equal to the one in the sheet, because the sheet's font reaches the
    // widget only when Qt polishes it.
    QFont font("Segoe UI");
    font.setPointSize(10);
    QFontMetrics metrics(font);
    const int margin = static_cast<int>(link_text_->document()->documentMargin());
    // Room for four lines, the document's margin at top and bottom and two spare pixels. A line
    // spacing of 18 and a margin of 4 give 72 + 8 + 2 = 82.
    link_text_->setFixedHeight(metrics.lineSpacing() * 4 + 2 * margin + 2);
    // The width of 58 average characters, but at most 472 pixels: 7 pixels a character give 406,
    // while 9 would give 522 and are held to 472.
    link_text_->setMinimumWidth(metrics.averageCharWidth() * 58 > 472 ? 472
                                                                      : metrics.averageCharWidth() * 58);
  }
  layout->addSpacing(8);
  layout->addWidget(link_text_);
  layout->addSpacing(10);

  import_button_ = _button(
      import_frame_, "Сохранить доступ", [this] { import_profile(); }, true);
  layout->addWidget(import_button_);

  import_actions_ = new QWidget(import_frame_);
  auto* actions_row = row(import_actions_);
  import_site_button_ = _link_button(import_actions_, "Сайт приложения", [this] { open_site(); });
  import_exit_button_ = _link_button(import_actions_, "Выход", [this] { exit_app(); });
  actions_row->addWidget(import_site_button_);
  actions_row->addStretch(1);
  actions_row->addWidget(import_exit_button_);
  layout->addSpacing(8);
  layout->addWidget(import_actions_);
  layout->addStretch(1);
  root->addWidget(import_frame_);
}

// Needs main_frame_ to exist already. It builds the status line and the three value rows, and ties
// each row to its bound variable, so other code changes the variable and not the label.
void OrvelVPNApp::_build_status_card(QVBoxLayout* screen) {
  status_card_ = new QFrame(main_frame_);
  status_card_->setObjectName("status_card");
  // The rule names the card itself. QLabel derives from QFrame, so a plain QFrame rule would draw
  // the border around every label inside too.
  status_card_->setStyleSheet(qs("QFrame#status_card { background: " + std::string(CARD_BG) +
                                 "; border: 1px solid " + BORDER + "; }"));
  auto* card = column(status_card_, 16, 14, 16, 14);

  status_line_ = new QLabel(status_card_);
  status_line_->setStyleSheet(qs("QLabel { background: " + std::string(CARD_BG) + "; color: " + TEXT + "; " +
                                 detail::_font_css(12, true) + " }"));
  card->addWidget(status_line_, 0, Qt::AlignLeft);

  stats_ = new QFrame(status_card_);
  stats_->setObjectName("stats");
  stats_->setStyleSheet(qs("QFrame#stats { background: " + std::string(CARD_BG) + "; border: none; }"));
  auto* rows = column(stats_);
  // One row of the card: its caption, the variable it follows and the address of the window's
  // member that receives the label.
  struct Row {
    const char* caption;
    Bound<std::string>* value;
    QLabel** label;
  };
  for (const Row& r : {Row{"VID:", &vid_var_, &vid_value_}, Row{"↑ Отпр:", &sent_var_, &sent_value_},
                       Row{"↓ Получ:", &recv_var_, &recv_value_}}) {
    auto* line = new QWidget(stats_);
    auto* h = row(line, 0, 2, 0, 2);
    h->addWidget(card_label(line, r.caption, CAPTION, false));
    h->addWidget(card_label(line, "  ", TEXT, false));
    QLabel* value = card_label(line, "", BRIGHT_TEXT, true);
    value->setTextInteractionFlags(Qt::NoTextInteraction);
    h->addWidget(value);
    h->addStretch(1);
    *r.label = value;
    // Captures the label pointer rather than r, since the Row objects are gone when the loop ends.
    r.value->observe([value](const std::string& text) { value->setText(qs(text)); });
    rows->addWidget(line);
  }
  card->addSpacing(8);
  card->addWidget(stats_);

  screen->addSpacing(4);
  screen->addWidget(status_card_);
  screen->addSpacing(18);
}

// The screen shown with a profile. The controls hold no state of their own for the rest of the
// window: a user's action sets a bound variable and saves, and a variable set by other code comes
// back to the control through its observer. Commands and observers are connected here as each
// widget is made.
void OrvelVPNApp::_build_main_screen(QVBoxLayout* root) {
  main_frame_ = new QFrame(this);
  auto* layout = column(main_frame_, 24, 8, 24, 0);
  _build_status_card(layout);

  country_row_ = new QFrame(main_frame_);
  auto* country = column(country_row_);
  country->addWidget(_label(country_row_, "Страна:", 10, TEXT), 0, Qt::AlignLeft);
  country->addSpacing(7);
  server_menu_ = new CountrySelector(country_row_);
  // combobox-popup: 0 opens a plain list below the box instead of a menu laid over it (and
  // over "Страна:"); the list and its frame get the field colour, so no light bands show.
  server_menu_->setStyleSheet(
      qs("QComboBox { background: " + std::string(FIELD_BG) + "; color: " + BRIGHT_TEXT +
         "; border: none; padding: 7px 12px; " + detail::_font_css(10) +
         " combobox-popup: 0; } QComboBox:on { background: " + BUTTON_BG + "; color: " + BRIGHT_TEXT + "; }" +
         " QComboBox::drop-down { border: none; background: transparent; width: 24px; }" +
         " QComboBox QFrame { background: " + FIELD_BG + "; border: none; margin: 0; padding: 0; }" +
         " QComboBox QAbstractItemView { background: " + FIELD_BG + "; color: " + BRIGHT_TEXT +
         "; border: none; outline: none;" + " selection-background-color: " + PRIMARY_BG +
         "; selection-color: " + BRIGHT_TEXT + "; " + detail::_font_css(10) + " }"));
  // Without the delegate the entries would be painted by the toolkit, which ignores the list's
  // colours. The box is its parent and deletes it.
  server_menu_->setItemDelegate(new CountryItemDelegate(server_menu_));
  server_menu_->setFocusPolicy(Qt::NoFocus);
  server_menu_->setCursor(Qt::PointingHandCursor);
  // The first _refresh_profile_ui replaces this single entry with the full list.
  server_menu_->addItem(QString::fromUtf8("Германия"));
  // activated comes from the user's choice only, not from setCurrentIndex, so the observer below
  // cannot start another save. run_ui_task is called directly because guarded wraps tasks without
  // a parameter.
  QObject::connect(server_menu_, &QComboBox::activated, this, [this](int index) {
    run_ui_task([this, index] {
      // Set before saving, as save_app_settings reads the server from this variable.
      server_var_.set(server_menu_->itemText(index).toStdString());
      save_app_settings();
    });
  });
  server_var_.observe([this](const std::string& value) {
    const int index = server_menu_->findText(qs(value));
    // A name missing from the list gives -1 and leaves the selection alone. Passing -1 on would
    // empty the box.
    if (index >= 0) server_menu_->setCurrentIndex(index);
  });
  country->addWidget(server_menu_);
  layout->addWidget(country_row_);
  layout->addSpacing(12);

  auto_connect_check_ = new AutoConnectCheck(QString::fromUtf8("Подключаться автоматически"), main_frame_);
  // A palette rather than a style sheet, so the style still draws the check mark.
  if (QStyle* style = QStyleFactory::create("Fusion")) {
    style->setParent(auto_connect_check_);  // a widget does not own the style it is given
    auto_connect_check_->setStyle(style);
  }
  {
    // Starts from the present palette, so roles not named here keep their colours. WindowText is
    // the caption, which AutoConnectCheck turns white while the box is held down.
    QPalette palette = auto_connect_check_->palette();
    palette.setColor(QPalette::Window, QColor(WINDOW_BG));
    palette.setColor(QPalette::WindowText, QColor(TEXT));
    palette.setColor(QPalette::Base, QColor(FIELD_BG));
    palette.setColor(QPalette::Button, QColor(FIELD_BG));
    palette.setColor(QPalette::Text, QColor(BRIGHT_TEXT));
    auto_connect_check_->setPalette(palette);
    // The font is set directly for the same reason: a style sheet would take the drawing over from
    // Fusion.
    QFont font("Segoe UI");
    font.setPointSize(9);
    auto_connect_check_->setFont(font);
  }
  auto_connect_check_->setCursor(Qt::PointingHandCursor);
  // clicked is sent for user clicks and not for setChecked, so the observer below does not lead
  // back here. By now the box has its new state, which is what save_app_settings reads.
  QObject::connect(auto_connect_check_, &QCheckBox::clicked, this, [this](bool checked) {
    run_ui_task([this, checked] {
      auto_connect_var_.set(checked);
      save_app_settings();
    });
  });
  auto_connect_var_.observe([this](const bool& on) { auto_connect_check_->setChecked(on); });
  layout->addWidget(auto_connect_check_, 0, Qt::AlignLeft);
  layout->addSpacing(14);

  connect_button_ = _button(
      main_frame_, "Подключить", [this] { toggle_connection(); }, true);
  layout->addWidget(connect_button_);
  layout->addSpacing(10);

  telegram_button_ =
      _button(main_frame_, "Проверить режим подключения", [this] { configure_telegram_proxy(); });
  // Softer colours than a normal button, with a different background while pressed; the normal
  // weight from _button stays.
  detail::_set_button_colours(telegram_button_, FIELD_BG, LINK, BUTTON_BG);
  layout->addWidget(telegram_button_);
  layout->addSpacing(10);

  actions_ = new QWidget(main_frame_);
  auto* actions_row = row(actions_);
  cabinet_button_ = _link_button(actions_, "Личный кабинет", [this] { open_cabinet(); });
  site_button_ = _link_button(actions_, "Сайт", [this] { open_site(); });
  exit_button_ = _link_button(actions_, "Выход", [this] { exit_app(); });
  diagnostics_button_ = _link_button(actions_, "Диагностика", [this] { show_diagnostics(); });
  reset_button_ = _link_button(actions_, "Сбросить конфигурацию", [this] { request_reset(); });
  actions_row->addWidget(cabinet_button_);
  actions_row->addSpacing(18);
  actions_row->addWidget(site_button_);
  actions_row->addSpacing(18);
  actions_row->addWidget(exit_button_);
  actions_row->addSpacing(18);
  actions_row->addWidget(diagnostics_button_);
  // At least the row's gap whatever the font, so the two never read as one word.
  actions_row->addSpacing(18);
  // Pushes the reset link to the right edge, apart from the links used more often.
  actions_row->addStretch(1);
  actions_row->addWidget(reset_button_);
  layout->addWidget(actions_);
  layout->addSpacing(2);

  error_label_ = new ErrorLine(main_frame_);
  error_label_->setStyleSheet(qs("QLabel { background: " + std::string(WINDOW_BG) + "; color: " + ERROR_TEXT +
                                 "; " + detail::_font_css(9) + " }"));
  // Fixed both ways, so the label gets exactly the size ErrorLine computes and the width it wraps
  // at holds in any window.
  error_label_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  // Runs whenever error_var_ is set. The new text changes the size hint, and the two activations
  // apply it from the inside out: first the screen's layout, then the window's, which depends on
  // it.
  error_var_.observe([this](const std::string& text) {
    error_label_->setText(qs(text));
    // Both layouts at once: the screen's alone would squeeze the status card for a frame
    // until the window makes room for a longer message.
    main_frame_->layout()->activate();
    this->layout()->activate();
  });
  layout->addSpacing(8);
  layout->addWidget(error_label_, 0, Qt::AlignLeft);
  layout->addStretch(1);
  root->addWidget(main_frame_);
}

// Makes the window see the field's key presses before the field does. link_text_ must exist, so
// this comes after _build_ui.
void OrvelVPNApp::_install_shortcuts() { link_text_->installEventFilter(this); }

// Takes only key presses with Ctrl held in the link field, whatever other modifiers are down; the
// rest goes the usual way.
bool OrvelVPNApp::eventFilter(QObject* watched, QEvent* event) {
  if (watched == link_text_ && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->modifiers() & Qt::ControlModifier) {
      bool consumed = false;
      // run_ui_task calls the lambda at once, so capturing by reference works. If the shortcut
      // throws, consumed stays false and the field handles the key itself.
      run_ui_task([&] { consumed = _control_shortcut(key); });
      // True keeps the event from the field. Without it Ctrl+V could paste twice, once here and
      // once in the field's own handling.
      return consumed;
    }
  }
  return QWidget::eventFilter(watched, event);
}

// Copies, cuts, pastes and selects by the physical key, so the shortcuts also work in the Russian
// layout, where the V key types another letter. It acts on the text box that has the focus and
// returns false when there is none or the key is another one.
bool OrvelVPNApp::_control_shortcut(QKeyEvent* event) {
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
      // textCursor returns a copy, so the selection shows only after setTextCursor. Moving to the
      // end with KeepAnchor leaves the anchor at the start, and everything between is selected.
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

// Tries the sources in order: the native code on Windows, then Latin letters and digits, then the
// Russian table. A programmatic press of М has no native code, is found in the table as 'V' and so
// pastes.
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
    // The capital letter, because Qt reports a letter key by its upper-case character whether or
    // not Shift is held.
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
  // No case in _control_shortcut has the value 0, so an unknown key falls to its default and stays
  // with the field.
  return 0;
}

}  // namespace orvelvpn::app

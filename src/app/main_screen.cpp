#include "app/main_screen.hpp"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QPainter>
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
#include <utility>

#include "app/ui_tasks.hpp"
#include "app/widgets.hpp"

namespace orvelvpn::app {
namespace {

using namespace palette;

// look: "caption", "spacer" or "value", as the window's style sheet names them.
QLabel* card_label(QWidget* parent, const std::string& text, const char* look) {
  auto* label = new QLabel(qs(text), parent);
  label->setProperty("look", look);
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
    painter.setBrush(QColor(BRIGHT_TEXT));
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
    painter->setPen(QColor(BRIGHT_TEXT));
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

// A property the window's style sheet selects on. The tick sets these every second and a
// widget polished again redraws, so only a change is applied.
void set_look_property(QWidget* widget, const char* name, const QVariant& value) {
  if (widget->property(name) == value) return;
  widget->setProperty(name, value);
  widget->style()->unpolish(widget);
  widget->style()->polish(widget);
  widget->update();
}

}  // namespace

MainScreen::MainScreen(QWidget* parent, Commands commands, Values values) : QFrame(parent) {
  setObjectName("main_frame");
  auto* layout = column(this, 24, 8, 24, 0);
  build_status_card(layout, values);

  auto* country_row = new QFrame(this);
  country_row->setObjectName("country_row");
  auto* country = column(country_row);
  country->addWidget(_label(country_row, "Страна:"), 0, Qt::AlignLeft);
  country->addSpacing(7);
  server_menu_ = new CountrySelector(country_row);
  server_menu_->setObjectName("server_menu");
  server_menu_->setItemDelegate(new CountryItemDelegate(server_menu_));
  server_menu_->setFocusPolicy(Qt::NoFocus);
  server_menu_->setCursor(Qt::PointingHandCursor);
  // The entries first, so the chosen one is found among them.
  values.server_choices.observe([this](const std::vector<std::string>& choices) {
    server_menu_->clear();
    for (const auto& choice : choices) server_menu_->addItem(qs(choice));
  });
  QObject::connect(server_menu_, &QComboBox::activated, this,
                   [this, choose = std::move(commands.choose_server)](int index) {
                     run_ui_task([&] { choose(server_menu_->itemText(index).toStdString()); });
                   });
  values.server.observe([this](const std::string& value) {
    const int index = server_menu_->findText(qs(value));
    if (index >= 0) server_menu_->setCurrentIndex(index);
  });
  country->addWidget(server_menu_);
  layout->addWidget(country_row);
  layout->addSpacing(12);

  auto_connect_check_ = new AutoConnectCheck(QString::fromUtf8("Подключаться автоматически"), this);
  auto_connect_check_->setObjectName("auto_connect_check");
  // A palette rather than a style sheet, so the style still draws the check mark.
  if (QStyle* style = QStyleFactory::create("Fusion")) {
    style->setParent(auto_connect_check_);  // a widget does not own the style it is given
    auto_connect_check_->setStyle(style);
  }
  {
    QPalette palette = auto_connect_check_->palette();
    palette.setColor(QPalette::Window, QColor(WINDOW_BG));
    palette.setColor(QPalette::WindowText, QColor(TEXT));
    palette.setColor(QPalette::Base, QColor(FIELD_BG));
    palette.setColor(QPalette::Button, QColor(FIELD_BG));
    palette.setColor(QPalette::Text, QColor(BRIGHT_TEXT));
    auto_connect_check_->setPalette(palette);
    QFont font("Segoe UI");
    font.setPointSize(9);
    auto_connect_check_->setFont(font);
  }
  auto_connect_check_->setCursor(Qt::PointingHandCursor);
  QObject::connect(
      auto_connect_check_, &QCheckBox::clicked, this,
      [set = std::move(commands.set_auto_connect)](bool checked) { run_ui_task([&] { set(checked); }); });
  values.auto_connect.observe([this](const bool& on) { auto_connect_check_->setChecked(on); });
  layout->addWidget(auto_connect_check_, 0, Qt::AlignLeft);
  layout->addSpacing(14);

  connect_button_ = _button(this, "Подключить", std::move(commands.toggle_connection), true);
  connect_button_->setObjectName("connect_button");
  values.connect_button.observe([this](const ButtonState& state) {
    connect_button_->setText(qs(state.text));
    connect_button_->setEnabled(state.enabled);
  });
  layout->addWidget(connect_button_);
  layout->addSpacing(10);

  telegram_button_ =
      _button(this, "Проверить режим подключения", std::move(commands.configure_telegram_proxy));
  telegram_button_->setObjectName("telegram_button");
  values.mode_up.observe([this](const bool& up) {
    set_look_property(telegram_button_, "mode", QString::fromLatin1(up ? "up" : "down"));
  });
  layout->addWidget(telegram_button_);
  layout->addSpacing(10);

  auto* actions = new QWidget(this);
  actions->setObjectName("actions");
  auto* actions_row = row(actions);
  struct Link {
    const char* text;
    const char* name;
    std::function<void()> command;
  };
  Link links[] = {{"Личный кабинет", "cabinet_button", std::move(commands.open_cabinet)},
                  {"Сайт", "site_button", std::move(commands.open_site)},
                  {"Выход", "exit_button", std::move(commands.exit_app)},
                  {"Диагностика", "diagnostics_button", std::move(commands.show_diagnostics)}};
  for (auto& link : links) {
    QPushButton* button = _link_button(actions, link.text, std::move(link.command));
    button->setObjectName(link.name);
    actions_row->addWidget(button);
    // At least the row's gap whatever the font, so no two read as one word.
    actions_row->addSpacing(18);
  }
  actions_row->addStretch(1);
  QPushButton* reset = _link_button(actions, "Сбросить конфигурацию", std::move(commands.request_reset));
  reset->setObjectName("reset_button");
  actions_row->addWidget(reset);
  layout->addWidget(actions);
  layout->addSpacing(2);

  auto* error_label = new ErrorLine(this);
  error_label->setObjectName("error_label");
  error_label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  values.error.observe([this, error_label](const std::string& text) {
    error_label->setText(qs(text));
    // Both layouts at once: the screen's alone would squeeze the status card for a frame
    // until the window makes room for a longer message.
    QFrame::layout()->activate();
    if (parentWidget() && parentWidget()->layout()) parentWidget()->layout()->activate();
  });
  layout->addSpacing(8);
  layout->addWidget(error_label, 0, Qt::AlignLeft);
  layout->addStretch(1);
}

void MainScreen::build_status_card(QVBoxLayout* screen, const Values& values) {
  auto* status_card = new QFrame(this);
  status_card->setObjectName("status_card");
  auto* card = column(status_card, 16, 14, 16, 14);

  status_line_ = new QLabel(status_card);
  status_line_->setObjectName("status_line");
  values.status_line.observe([this](const StatusLineState& state) {
    status_line_->setText(qs(state.text));
    set_look_property(status_line_, "connected", state.connected);
  });
  card->addWidget(status_line_, 0, Qt::AlignLeft);

  auto* stats = new QFrame(status_card);
  stats->setObjectName("stats");
  auto* rows = column(stats);
  struct Row {
    const char* caption;
    Bound<std::string>* value;
    const char* name;
  };
  for (const Row& r : {Row{"VID:", &values.vid, "vid_value"}, Row{"↑ Отпр:", &values.sent, "sent_value"},
                       Row{"↓ Получ:", &values.recv, "recv_value"}}) {
    auto* line = new QWidget(stats);
    auto* h = row(line, 0, 2, 0, 2);
    h->addWidget(card_label(line, r.caption, "caption"));
    h->addWidget(card_label(line, "  ", "spacer"));
    QLabel* value = card_label(line, "", "value");
    value->setObjectName(r.name);
    value->setTextInteractionFlags(Qt::NoTextInteraction);
    h->addWidget(value);
    h->addStretch(1);
    r.value->observe([value](const std::string& text) { value->setText(qs(text)); });
    rows->addWidget(line);
  }
  card->addSpacing(8);
  card->addWidget(stats);

  screen->addSpacing(4);
  screen->addWidget(status_card);
  screen->addSpacing(18);
}

}  // namespace orvelvpn::app

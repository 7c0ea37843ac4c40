#include "app/import_screen.hpp"

#include <QFont>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextDocument>
#include <QVBoxLayout>

#include "app/widgets.hpp"

namespace orvelvpn::app {

using namespace palette;

ImportScreen::ImportScreen(QWidget* parent, Commands commands, Bound<ButtonState>& import_button)
    : QFrame(parent) {
  setObjectName("import_frame");
  auto* layout = column(this, 24, 8, 24, 0);
  layout->addWidget(_label(this, "Введите код доступа или личную ссылку:"), 0, Qt::AlignLeft);

  link_text_ = new QPlainTextEdit(this);
  link_text_->setObjectName("link_text");
  link_text_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  link_text_->setWordWrapMode(QTextOption::WordWrap);
  link_text_->setFrameShape(QFrame::NoFrame);
  {
    QFont font("Segoe UI");
    font.setPointSize(10);
    QFontMetrics metrics(font);
    const int margin = static_cast<int>(link_text_->document()->documentMargin());
    link_text_->setFixedHeight(metrics.lineSpacing() * 4 + 2 * margin + 2);
    link_text_->setMinimumWidth(metrics.averageCharWidth() * 58 > 472 ? 472
                                                                      : metrics.averageCharWidth() * 58);
  }
  layout->addSpacing(8);
  layout->addWidget(link_text_);
  layout->addSpacing(10);

  import_button_ = _button(this, "Сохранить доступ", std::move(commands.import_profile), true);
  import_button_->setObjectName("import_button");
  import_button.observe([this](const ButtonState& state) {
    import_button_->setText(qs(state.text));
    import_button_->setEnabled(state.enabled);
  });
  layout->addWidget(import_button_);

  auto* actions = new QWidget(this);
  actions->setObjectName("import_actions");
  auto* actions_row = row(actions);
  QPushButton* site = _link_button(actions, "Сайт приложения", std::move(commands.open_site));
  site->setObjectName("import_site_button");
  QPushButton* exit = _link_button(actions, "Выход", std::move(commands.exit_app));
  exit->setObjectName("import_exit_button");
  actions_row->addWidget(site);
  actions_row->addStretch(1);
  actions_row->addWidget(exit);
  layout->addSpacing(8);
  layout->addWidget(actions);
  layout->addStretch(1);
}

}  // namespace orvelvpn::app

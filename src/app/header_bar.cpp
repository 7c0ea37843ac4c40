#include "app/header_bar.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/constants.hpp"
#include "app/ui_tasks.hpp"
#include "app/widgets.hpp"
#include "build_config.hpp"

namespace orvelvpn::app {

using namespace palette;

HeaderBar::HeaderBar(QWidget* parent, const std::optional<QPixmap>& avatar,
                     std::function<void()> show_settings)
    : QWidget(parent) {
  setObjectName("header");
  auto* layout = row(this, 24, 18, 24, 8);
  if (avatar) {
    auto* avatar_label = new QLabel(this);
    avatar_label->setObjectName("avatar_label");
    avatar_label->setPixmap(*avatar);
    avatar_label->setFixedSize(avatar->size());
    layout->addWidget(avatar_label);
    layout->addSpacing(12);
  }
  auto* title_box = new QWidget(this);
  title_box->setObjectName("title_box");
  auto* titles = column(title_box);
  QLabel* title = _label(title_box, APP_TITLE);
  title->setObjectName("title_label");
  titles->addWidget(title, 0, Qt::AlignLeft);
  titles->addSpacing(2);
  QLabel* subtitle = _label(title_box, std::string("личный доступ к VPN · ") + build::APP_VERSION);
  subtitle->setObjectName("subtitle_label");
  titles->addWidget(subtitle, 0, Qt::AlignLeft);
  layout->addWidget(title_box, 1);

  settings_button_ = new QPushButton(QString::fromUtf8("⚙"), this);
  settings_button_->setObjectName("settings_button");
  settings_button_->setCursor(Qt::PointingHandCursor);
  QObject::connect(settings_button_, &QPushButton::clicked, this, guarded(std::move(show_settings)));
  layout->addWidget(settings_button_);
}

}  // namespace orvelvpn::app

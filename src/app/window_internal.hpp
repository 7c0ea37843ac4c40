#pragma once

#include <QImage>
#include <QPalette>
#include <QString>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/services.hpp"

class QKeyEvent;
class QMessageBox;
class QWidget;

namespace orvelvpn::app {

namespace detail {

// avatar.png in the base directory, else assets/avatar.png below it. The first that
// exists wins; when it cannot be loaded there is no picture.
std::optional<QImage> _load_avatar(const std::filesystem::path& base_dir);

// The Windows virtual-key code of a key press (0 when there is none). Events without a native
// code (off Windows, or sent by a program) map Qt's key to the code of the same physical key,
// Latin and Russian layouts alike.
int _virtual_key_code(const QKeyEvent& event);

// True when url's scheme is http or https, in any letter case.
bool _is_http_url(const std::string& url);

// The window's one style sheet, from the program's resources, with the palette's colours
// filled in; empty when the resource is missing.
QString _window_style_sheet();

// The box Dialogs shows, built but not yet shown: over parent (the main window), with its
// palette.
std::unique_ptr<QMessageBox> _message_box(QWidget* parent, DialogKind kind, const std::string& title,
                                          const std::string& text);

// The window's dark palette, which its message boxes take too.
QPalette _dark_palette();

}  // namespace detail
}  // namespace orvelvpn::app

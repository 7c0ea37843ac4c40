#pragma once

namespace orvelvpn::app {

inline constexpr const char* APP_TITLE = "Orvel VPN";
inline constexpr const char* INSTANCE_HOST = "127.0.0.1";
inline constexpr int INSTANCE_PORT = 48372;
// The instance port is one per machine: another user's running instance holds it.
inline constexpr const char* OTHER_USER_INSTANCE_MESSAGE =
    "Orvel VPN уже запущен другим пользователем этого компьютера.";
// Asked before "Сбросить конфигурацию" wipes the stored access.
inline constexpr const char* RESET_QUESTION =
    "Сбросить конфигурацию?\n\nСохранённый доступ будет удалён с этого компьютера, а подключение — "
    "остановлено. Чтобы подключиться снова, введите код доступа или личную ссылку ещё раз.";

}  // namespace orvelvpn::app

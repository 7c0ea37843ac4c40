#pragma once

#include <chrono>

namespace orvelvpn::app {

inline constexpr const char* APP_TITLE = "Orvel VPN";
inline constexpr const char* INSTANCE_HOST = "127.0.0.1";
inline constexpr int INSTANCE_PORT = 48372;
// The instance port is one per machine: another user's running instance holds it.
inline constexpr const char* OTHER_USER_INSTANCE_MESSAGE =
    "Orvel VPN уже запущен другим пользователем этого компьютера.";
// The window's timers: after the start, then each re-armed by its own task.
inline constexpr std::chrono::milliseconds UNRESTORED_PROXY_CHECK_DELAY{500};
inline constexpr std::chrono::milliseconds FIRST_UPDATE_CHECK_DELAY{1500};
inline constexpr std::chrono::milliseconds NEXT_UPDATE_CHECK_DELAY = std::chrono::hours(1);
inline constexpr std::chrono::milliseconds BACKGROUND_REFRESH_DELAY{2200};
inline constexpr std::chrono::milliseconds AUTO_CONNECT_DELAY{2500};
inline constexpr std::chrono::milliseconds FIRST_ACCESS_CHECK_DELAY{6000};
inline constexpr std::chrono::milliseconds NEXT_ACCESS_CHECK_DELAY = std::chrono::minutes(5);
inline constexpr std::chrono::milliseconds TICK_INTERVAL{1000};
// How long the window stays on top when it is brought to the front.
inline constexpr std::chrono::milliseconds STAY_ON_TOP_PULSE{250};

// Asked before "Сбросить конфигурацию" wipes the stored access.
inline constexpr const char* RESET_QUESTION =
    "Сбросить конфигурацию?\n\nСохранённый доступ будет удалён с этого компьютера, а подключение — "
    "остановлено. Чтобы подключиться снова, введите код доступа или личную ссылку ещё раз.";

}  // namespace orvelvpn::app

// libcurl's failures as the user-readable HttpError of each kind.
#include "net/curl_errors.hpp"

#include "net/http_client.hpp"
#include "net/http_client_internal.hpp"

namespace orvelvpn::net::detail {

std::string seconds_text(std::chrono::milliseconds ms) {
  std::string text = std::to_string(ms.count() / 1000);
  // Tenths are cut, not rounded, and left out when zero: 2500 ms gives "2,5", 1290 ms gives "1,2"
  // and 10000 ms gives "10".
  if (long long tenths = (ms.count() % 1000) / 100; tenths != 0) text += "," + std::to_string(tenths);
  return text;
}

std::string host_text(const UrlParts& u) {
  // `u.host` comes without brackets, so a colon in it marks an IPv6 address, whose end would
  // otherwise run into the port: "::1" with port 443 becomes "[::1]:443".
  std::string host = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  return host + ":" + std::to_string(u.port);
}

// Tries the causes in a fixed order: the time flags, the proxy's refusal, then libcurl's code. The
// code alone can hide the first two, so the order decides which message the user sees.
[[noreturn]] void fail_transfer(CURLcode code, const TransferEnd& x, std::chrono::milliseconds deadline,
                                const char* detail_buf, CURL* h, const UrlParts& u,
                                const std::string& proxy) {
  // libcurl does not fill the buffer for every error, so its general text for the code stands in.
  // Line ends are stripped because the text goes inside parentheses.
  std::string detail = detail_buf[0] ? detail_buf : curl_easy_strerror(code);
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  const std::string where = host_text(u);
  const std::string via = proxy.empty() ? "" : " через прокси " + _without_credentials(proxy);
  // Stays 0 unless a proxy answered a CONNECT request, so plain HTTP through a proxy never takes
  // the refusal branch below.
  long connect_code = 0;
  curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connect_code);

  // Comes first because Exchange::expired() may set both flags in one call. The flags matter more
  // than the code: a stop from on_progress arrives as CURLE_ABORTED_BY_CALLBACK, which the switch
  // has no case for.
  if (x.past_deadline) {
    throw HttpError(Failure::Timeout,
                    "Превышено общее время запроса к " + where + via + " (" + seconds_text(deadline) + " с)",
                    u.url);
  }
  // The code is tested as well because CURLOPT_CONNECTTIMEOUT_MS lets libcurl give up by itself,
  // without setting a flag. That limit is the same `timeout`, so the seconds shown are right
  // either way.
  if (x.timed_out || code == CURLE_OPERATION_TIMEDOUT) {
    throw HttpError(
        Failure::Timeout,
        "Превышено время ожидания ответа от " + where + via + " (" + seconds_text(x.timeout) + " с)", u.url);
  }
  if (!proxy.empty() && connect_code >= 300) {
    throw HttpError(Failure::Proxy,
                    "Прокси-сервер " + _without_credentials(proxy) + " не пропустил соединение с " + where +
                        " (HTTP " + std::to_string(connect_code) + ")",
                    u.url);
  }
  switch (code) {
    // Names the host alone, since the port plays no part in a name lookup.
    case CURLE_COULDNT_RESOLVE_HOST:
      throw HttpError(Failure::Resolve, "Не удалось найти сервер " + u.host + ": имя не разрешается", u.url);
    case CURLE_COULDNT_RESOLVE_PROXY:
      throw HttpError(Failure::Resolve, "Не удалось найти прокси-сервер " + _without_credentials(proxy),
                      u.url);
    case CURLE_COULDNT_CONNECT:
      // With a proxy, libcurl only ever connects to the proxy.
      if (!proxy.empty()) {
        throw HttpError(
            Failure::Connect,
            "Нет соединения с прокси-сервером " + _without_credentials(proxy) + " (" + detail + ")", u.url);
      }
      throw HttpError(Failure::Connect, "Нет соединения с сервером " + where + " (" + detail + ")", u.url);
    case CURLE_PROXY:
      throw HttpError(Failure::Proxy,
                      "Ошибка прокси-сервера " + _without_credentials(proxy) + " (" + detail + ")", u.url);
    case CURLE_PEER_FAILED_VERIFICATION:
    // An unreadable local CA file also ends here: without it the server's certificate cannot be
    // checked.
    case CURLE_SSL_CACERT_BADFILE:
      throw HttpError(Failure::Tls, "Не удалось проверить сертификат сервера " + where + " (" + detail + ")",
                      u.url);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
      throw HttpError(Failure::Tls, "Ошибка защищённого соединения с " + where + " (" + detail + ")", u.url);
    case CURLE_GOT_NOTHING:
      throw HttpError(Failure::Connect, "Сервер " + where + " закрыл соединение, не ответив", u.url);
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      throw HttpError(Failure::Connect, "Соединение с " + where + via + " прервано (" + detail + ")", u.url);
    case CURLE_PARTIAL_FILE:
      throw HttpError(Failure::Protocol, "Ответ сервера " + where + " оборвался (" + detail + ")", u.url);
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
      throw HttpError(Failure::Protocol, "Сервер " + where + " прислал некорректный ответ (" + detail + ")",
                      u.url);
    // Also takes the CURLE_FAILED_INIT that perform() returns when the multi interface itself
    // fails.
    default:
      throw HttpError(Failure::Other, "Ошибка сети при обращении к " + where + via + " (" + detail + ")",
                      u.url);
  }
}

}  // namespace orvelvpn::net::detail

#pragma once
// The app's JSON-over-HTTPS call to the vendor backend, its messages, and the payment addresses.
#include <QByteArray>
#include <QString>
#include <QUrl>
#include <chrono>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>

#include "core/http.h"
#include "core/json.h"
#include "tarn/settings.h"

namespace tarn {

using namespace std::chrono_literals;

// The deadlines of a backend REST call.
inline constexpr HttpTimeouts kApiTimeouts{.connect = 15s, .open = 20s, .head = 25s, .body = 25s};

// Texts shared by the backend calls. The Telegram sign-in poll tells a passing network
// failure by the "Нет связи" prefix of kNoConnectionMessage, so keep that prefix.
inline const QString kNoConnectionMessage =
    QStringLiteral("Нет связи с сервером Tarn. Проверьте интернет и попробуйте ещё раз.");
inline const QString kUnclearAnswerMessage = QStringLiteral("Сервер прислал непонятный ответ.");
inline const QString kNoSubscriptionMessage = QStringLiteral("Нет подписки. Войдите через Telegram ещё раз.");
QString statusMessage(int status);

// The decoded answer object of a REST call, or ApiException (status 0 unless the backend
// answered with another status than 200). `clientFactory` supplies the client; by default
// a new one. The client is closed when the call ends.
QCoro::Task<Json> apiCall(Settings settings, QUrl uri, QByteArray method = "GET", std::optional<Json> body = std::nullopt,
                          ClientFactory clientFactory = {}, HttpTimeouts timeouts = kApiTimeouts);

// How apiCall judges an answer that arrived: the object of a 200, else ApiException.
Json apiAnswer(int status, const std::string& body);

// The payment address of the account behind `subUrl`: its backend base with path
// "/api/app/pay/" + token + suffix. ApiException when the link holds no token.
QUrl _payUrl(const std::optional<std::string>& subUrl, const std::string& suffix, const Settings& settings);

}  // namespace tarn

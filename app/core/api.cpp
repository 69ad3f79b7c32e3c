/*
 * Turns the backend's HTTP answers into JSON objects, or into ApiException with a message for the
 * user. apiCall builds the request, adding the user-agent and, when there is a body, the JSON
 * content type. It sends the request through httpExchange and hands the status and body to
 * apiAnswer. Every failure along the way leaves as an ApiException. _payUrl builds a payment
 * address from the token in the subscription link and that link's server base.
 */
#include "core/api.h"

#include "core/errors.h"
#include "core/trusted.h"
#include "core/utf8.h"

namespace tarn {

// The text for a non-200 answer that carries no usable detail, with the status number filled in.
QString statusMessage(int status) {
  return QStringLiteral("Сервер ответил ошибкой %1. Попробуйте позже.").arg(status);
}

Json apiAnswer(int status, const std::string& body) {
  // A body that is not valid UTF-8 counts as no connection, with status 0, before parsing is even
  // tried.
  if (!utf8::isValid(body)) throw ApiException(kNoConnectionMessage, 0);
  // Text that is not JSON counts as no JSON at all.
  Json decoded = body.empty() ? Json() : Json::parse(body, nullptr, false);
  if (decoded.is_discarded()) decoded = Json();
  // For a non-200 answer, a non-empty string "detail" in an object becomes the message. A 403 with
  // {"detail":"x"} throws ("x", 403). A 500 with an empty body throws (statusMessage(500), 500).
  if (status != 200) {
    if (decoded.is_object()) {
      auto detail = decoded.find("detail");
      if (detail != decoded.end() && detail->is_string() && !detail->get_ref<const std::string&>().empty())
        throw ApiException(QString::fromStdString(detail->get<std::string>()), status);
    }
    throw ApiException(statusMessage(status), status);
  }
  // A 200 must carry an object. An array, a scalar or an empty body is an unclear answer with
  // status 0.
  if (!decoded.is_object()) throw ApiException(kUnclearAnswerMessage, 0);
  return decoded;
}

QCoro::Task<Json> apiCall(Settings settings, QUrl uri, QByteArray method, std::optional<Json> body,
                          ClientFactory clientFactory, HttpTimeouts timeouts) {
  try {
    HttpRequest request;
    request.method = method;
    request.url = uri;
    request.headers.emplace_back("user-agent", "TarnApp");
    if (body) {
      request.headers.emplace_back("content-type", "application/json; charset=utf-8");
      request.body = QByteArray::fromStdString(body->dump());
    }
    std::string extraCaFile = settings.extraCaFile;
    HttpAnswer answer = co_await httpExchange(std::move(request), timeouts, std::move(extraCaFile), std::move(clientFactory));
    co_return apiAnswer(answer.status, answer.body);
  } catch (const ApiException&) {
    throw;
  } catch (const HttpFailure& e) {
    // An answer too large to hold is no more readable than a garbled one.
    if (e.tooLarge) throw ApiException(kUnclearAnswerMessage, 0);
    throw ApiException(kNoConnectionMessage, 0);
  } catch (...) {
    throw ApiException(kNoConnectionMessage, 0);
  }
}

QUrl _payUrl(const std::optional<std::string>& subUrl, const std::string& suffix, const Settings& settings) {
  // A missing link, or a link without a token, means no subscription.
  auto token = subUrl ? subToken(*subUrl) : std::nullopt;
  if (!token) throw ApiException(kNoSubscriptionMessage, 0);
  return QUrl(QString::fromStdString(serverBase(subUrl, settings) + "/api/app/pay/" + *token + suffix));
}

}  // namespace tarn

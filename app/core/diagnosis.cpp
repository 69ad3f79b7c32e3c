/*
 * Turns the gathered facts into one verdict, then maps each verdict to its card text and fix
 * buttons. diagnose checks causes in a fixed order, from the app's own core outward to the
 * subscription, the network and then the servers, so the first failing check wins. diagText
 * indexes a table by the enum's value, and fixLabel gives the button text of each fix.
 */
#include "core/diagnosis.h"

#include <array>

namespace tarn {

std::optional<Diagnosis> diagnose(const DiagFacts& f) {
  // _gatherFacts leaves every other fact at its default when the core does not answer, so this
  // check must come first.
  if (!f.coreAlive) return Diagnosis::appStuck;
  if (!f.subscriptionActive) return Diagnosis::expired;
  if (f.linkGone) return Diagnosis::linkStale;
  // With no server answering, the two direct probes tell the network apart. For example, domestic
  // reachable but probe not gives limitedNetwork, and only the probe reachable gives serversDown.
  if (f.serversAlive == 0) {
    if (!f.domesticReachable && !f.probeReachable) return Diagnosis::noInternet;
    if (f.domesticReachable && !f.probeReachable) return Diagnosis::limitedNetwork;
    return Diagnosis::serversDown;
  }
  // Some server answers: none when the current one does; otherwise manual mode asks the user to
  // act, while auto mode reports switching.
  if (f.currentAlive) return std::nullopt;
  return f.manual ? Diagnosis::manualServerDown : Diagnosis::switching;
}

const DiagText& diagText(Diagnosis diagnosis) {
  // Entries follow the declaration order of Diagnosis, from appStuck to serversDown, so reordering
  // the enum must reorder this table; the switching entry has no fixes.
  static const std::array<DiagText, 8> texts = {{
      {QStringLiteral("Tarn завис"),
       QStringLiteral("Так бывает после сна устройства или смены сети. Нажмите «Переподключить» — это займёт пару "
                      "секунд."),
       {FixAction::reconnect}},
      {QStringLiteral("Подписка закончилась"),
       QStringLiteral("Поэтому серверы вас не пускают. Продлите — Tarn подключится сам."),
       {FixAction::pay}},
      {QStringLiteral("Подписка устарела"),
       QStringLiteral("Сайт Tarn её больше не узнаёт. Откройте бота и нажмите «Подключить» — приложение получит "
                      "новую."),
       {FixAction::relogin}},
      {QStringLiteral("Нет интернета на устройстве"),
       QStringLiteral("Дело не в Tarn: интернета нет и без него. Проверьте Wi-Fi или мобильную связь — как только "
                      "интернет появится, Tarn заработает сам."),
       {FixAction::recheck}},
      {QStringLiteral("Ваша сеть пускает не на все сайты"),
       QStringLiteral("Так бывает на мобильном интернете в некоторых местах. Подключитесь к Wi-Fi или попробуйте "
                      "позже — Tarn заработает сам."),
       {FixAction::recheck}},
      {QStringLiteral("Выбранный сервер не отвечает"),
       QStringLiteral("Другие серверы работают. Включите «Авто» — Tarn сам выберет рабочий."),
       {FixAction::autoMode}},
      {QStringLiteral("Сервер перестал отвечать"),
       QStringLiteral("Переключаю на рабочий, это несколько секунд. Ничего нажимать не нужно."),
       {}},
      {QStringLiteral("Серверы Tarn не отвечают"),
       QStringLiteral("Ваш интернет работает: проблема у нас или у провайдера. Попробуйте другую сеть (Wi-Fi или "
                      "мобильный). Не помогло — напишите нам."),
       {FixAction::reconnect, FixAction::support}},
  }};
  return texts[static_cast<std::size_t>(diagnosis)];
}

QString fixLabel(FixAction fix) {
  switch (fix) {
    case FixAction::reconnect:
      return QStringLiteral("Переподключить");
    case FixAction::pay:
      return QStringLiteral("Продлить");
    case FixAction::relogin:
      return QStringLiteral("Открыть бота");
    case FixAction::autoMode:
      return QStringLiteral("Включить «Авто»");
    case FixAction::support:
      return QStringLiteral("Написать нам");
    case FixAction::recheck:
      return QStringLiteral("Проверить снова");
  }
  // Reached only for a value outside the enumerators, giving an empty label.
  return {};
}

}  // namespace tarn

#pragma once
// Percent-encoding of path segments and query values.
#include <QString>
#include <QUrl>
#include <string_view>

namespace tarn {

// As a URI component: everything but letters, digits and -_.!~*'() is percent-encoded, in UTF-8.
inline QString uriComponent(std::string_view text) {
  return QString::fromLatin1(
      QUrl::toPercentEncoding(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())), "!'()*"));
}

}  // namespace tarn

/*
 * Turns the raw command line into texts and picks the start options out of them; argumentList()
 * comes first, and its result is what startOptions() reads.
 */
#include "host/args.h"

#include <QStringDecoder>

#include <cstring>

namespace kolv::host {

QStringList argumentList(int argc, const char* const* argv) {
  QStringList list;
  for (int i = 1; i < argc; ++i) {
    // A fresh decoder for each argument, so an error in one does not carry over to the next.
    QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decode(QByteArrayView(argv[i], qsizetype(std::strlen(argv[i]))));
    // The empty text keeps the argument's place in the list.
    list.append(decode.hasError() ? QString() : text);
  }
  return list;
}

StartOptions startOptions(const QStringList& arguments) {
  StartOptions options;
  for (const QString& a : arguments) {
    if (a.startsWith(QLatin1String("kolv://"), Qt::CaseSensitive)) {
      options.link = a;
    } else if (a == QLatin1String("--hidden")) {
      options.hidden = true;
    } else if (a == QLatin1String("--updated")) {
      options.updated = true;
    }
  }
  return options;
}

}  // namespace kolv::host

// The host's command line.
#pragma once

#include <QString>
#include <QStringList>

namespace kolv::host {

struct StartOptions {
  QString link;  // the last argument that begins with "kolv://", or empty
  bool hidden = false;
  bool updated = false;

  bool operator==(const StartOptions&) const = default;
};

// The arguments after the program's name, in order. One that is not valid
// UTF-8 becomes an empty text, so it is neither a link nor an option.
QStringList argumentList(int argc, const char* const* argv);

// Words compared exactly and case-sensitively; anything else is left to the
// application, which gets the whole list.
StartOptions startOptions(const QStringList& arguments);

}  // namespace kolv::host

// The recording installer the update tests hand over to (KOLV_INSTALLER_FIXTURE),
// padded after its end to at least size bytes so that its download takes
// many pieces.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <gtest/gtest.h>

namespace kolv::test {

inline QByteArray paddedInstaller(qsizetype size) {
  QFile f(QStringLiteral(KOLV_INSTALLER_FIXTURE));
  EXPECT_TRUE(f.open(QIODevice::ReadOnly));
  QByteArray bytes = f.readAll() + "exit 0\n";
  while (bytes.size() < size) bytes += "# " + QByteArray(78, 'x') + "\n";
  return bytes;
}

}  // namespace kolv::test

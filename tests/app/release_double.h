// The service double offering version 1.0.0 (build 40) of the app: the
// signed list on the first mirror's /app/releases.json, trusted by the
// release reader, its installer on the second mirror and the account's
// release answer.
#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>

#include <optional>

#include "app/records/releases.h"
#include "launcher.h"

namespace kolv::testing {

// Builds below minBuild must update; a download of the installer stops
// after stallAt bytes until POST /releases/go. Gives the list's entry.
inline QJsonObject offerRelease(ServiceDouble& fake, const QByteArray& installer, int minBuild,
                                std::optional<int> stallAt = std::nullopt) {
  qputenv("KOLV_RELEASE_LIST", (fake.address(0) + "/lists/builtin.json").toUtf8());
  ReleaseList::standKeys() << fake.control("GET", "/releases/key").value("key").toString();
  QJsonObject upload{{"name", "kolv-1.0.0.run"}, {"content_base64", QString::fromLatin1(installer.toBase64())}};
  if (stallAt) upload.insert("stall_at", *stallAt);
  const QJsonObject file = fake.control("POST", "/releases/file", upload);
  const QJsonObject entry{{"build", 40},
                          {"version", "1.0.0"},
                          {"file", "kolv-1.0.0.run"},
                          {"sha256", file.value("sha256")},
                          {"size", installer.size()},
                          {"min_build", minBuild},
                          {"notes", QJsonArray{"Быстрее подключается", "Исправлены ошибки"}}};
  fake.control("POST", "/releases/list",
               QJsonObject{{"document", QJsonObject{{"format", 1},
                                                    {"made", 5},
                                                    {"linux", entry},
                                                    {"mirrors", QJsonArray{QJsonObject{
                                                                    {"file", fake.address(1) + "/files/{file}"}}}}}},
                           {"path", "/app/releases.json"}});
  fake.control("POST", "/releases/release", QJsonObject{{"release", entry}});
  return entry;
}

}  // namespace kolv::testing

// The person of the app benches: signed in before the app starts.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include "account_double.h"
#include "app_world.h"

namespace kolvbench {

// The service double's account "bench@example.org" with one subscription
// at link, the link "bench" serving places, the session and the consent in
// the world's store.
inline void signIn(kolv::test::AppWorld& world, const QString& link, const QJsonArray& places) {
  kolv::testing::AccountDouble account(kolv::test::AppWorld::service());
  account.addAccount("bench@example.org",
                     {{"account", QJsonObject{{"name", "Бенч"}}},
                      {"subs", QJsonArray{QJsonObject{{"uuid", "u-bench"}, {"name", ""},
                                                      {"status_text", "Активна"}, {"url", link},
                                                      {"ok", true}, {"days", 30}}}}},
                     {}, {}, "s-bench");
  account.link("bench", places);
  world.storeSecret("session", "s-bench");
  world.storeText("consent", "2");
}

// The link of the service double's first mirror that signIn's "bench" serves.
inline QString benchLink() { return kolv::test::AppWorld::service().address(0) + "/sub/bench"; }

}  // namespace kolvbench

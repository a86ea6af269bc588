// The app's logging categories: their names, failures always written, debug
// lines only when the rules ask for them.
#include <QLoggingCategory>
#include <gtest/gtest.h>

#include "app/service/log.h"

namespace kolv {
namespace {

TEST(LogCategories, WarningsAlwaysDebugLinesOnlyWhenAskedFor) {
  const struct {
    const QLoggingCategory& category;
    const char* name;
  } cases[] = {
      {logStore(), "kolv.store"}, {logApi(), "kolv.api"},         {logLink(), "kolv.link"},
      {logDesktop(), "kolv.desktop"}, {logUpdate(), "kolv.update"}, {logModel(), "kolv.model"},
      {logUi(), "kolv.ui"},       {logHost(), "kolv.host"},
  };
  QLoggingCategory::setFilterRules(QString());
  for (const auto& c : cases) {
    EXPECT_STREQ(c.category.categoryName(), c.name);
    EXPECT_TRUE(c.category.isWarningEnabled()) << c.name;
    EXPECT_TRUE(c.category.isInfoEnabled()) << c.name;
    EXPECT_FALSE(c.category.isDebugEnabled()) << c.name;
  }
  QLoggingCategory::setFilterRules(QStringLiteral("kolv.link.debug=true"));
  for (const auto& c : cases) EXPECT_EQ(c.category.isDebugEnabled(), QByteArray(c.name) == "kolv.link") << c.name;
  QLoggingCategory::setFilterRules(QStringLiteral("kolv.*.debug=true"));  // as the harness had it
}

}  // namespace
}  // namespace kolv

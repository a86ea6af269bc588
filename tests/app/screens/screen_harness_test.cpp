// The screen harness's tap, on small pages of its own put over the account
// section: it takes the match a person sees, scrolls to one otherwise, waits
// out a closing dialog's shade, and clicks a row where it stands when the
// pointer gets there, not where it stood a frame before.
#include <QQuickItem>
#include <gtest/gtest.h>

#include "harness.h"
#include "screen.h"

namespace kolv::test {
namespace {

using namespace std::chrono_literals;

class Harness : public ::testing::Test {
 protected:
  void SetUp() override {
    world.storeText("consent", "2");
    signIn(world, {{"account", QJsonObject{{"name", "Ольга"}, {"email", "olga@example.ru"}}}}, {});
    ASSERT_TRUE(screen.openSection("Аккаунт"));
  }
  // The page over the section; what was clicked shows at its foot.
  void open(const QByteArray& body) {
    ASSERT_TRUE(screen.openOver("import QtQuick\nimport QtQuick.Controls\n"
                                "Item {\n  id: page\n  property string picked\n"
                                "  Text { y: 600; text: \"Нажато: \" + page.picked }\n" + body + "\n}"));
  }
  // The click chose which, and nothing else before it.
  bool chose(const QString& which) {
    if (screen.waitFor("Нажато: " + which, 5s)) return true;
    ADD_FAILURE() << screen.dump().toStdString();
    return false;
  }

  AppWorld world;
  Screen screen{world, QSize(960, 720)};
};

// A button of that text that says which one it is.
QByteArray button(const char* which, int y) {
  return QByteArray("Button { y: ") + QByteArray::number(y) + "; text: \"Выбрать\"; onClicked: page.picked = \"" +
         which + "\" }\n";
}

TEST_F(Harness, TapTakesTheMatchInViewOverOneScrolledOut) {
  // The first in the item tree lies above the list's viewport, the second shows.
  open("Flickable {\n  id: flick\n  width: 400; height: 200; clip: true\n  contentHeight: 1000\n"
       "  contentY: 600\n" + button("above", 20) + button("shown", 680) + "}");
  ASSERT_TRUE(screen.tap("Выбрать"));
  EXPECT_TRUE(chose("shown"));
}

TEST_F(Harness, TapScrollsAListToTheMatchItKeepsOutOfView) {
  // Far down a list, made but kept out of its viewport.
  open("ListView {\n  width: 400; height: 200; clip: true\n  model: 60; cacheBuffer: 4000\n"
       "  delegate: Button { text: index === 50 ? \"Выбрать\" : \"Строка \" + index; height: 40\n"
       "    onClicked: page.picked = String(index) }\n}");
  ASSERT_TRUE(screen.tap("Выбрать"));
  EXPECT_TRUE(chose("50"));
}

TEST_F(Harness, TapWaitsForAClosingDialogsShade) {
  open("Popup {\n  id: dialog\n  parent: Overlay.overlay; modal: true; width: 200; height: 100\n"
       "  exit: Transition { NumberAnimation { property: \"opacity\"; to: 0; duration: 400 } }\n"
       "  Button { text: \"Закрыть\"; onClicked: dialog.close() }\n}\n"
       "Component.onCompleted: dialog.open()\n" + button("page", 300));
  ASSERT_TRUE(screen.tap("Закрыть"));
  // The page's button is under the fading shade now: the tap lands after it.
  ASSERT_TRUE(screen.tap("Выбрать"));
  EXPECT_TRUE(chose("page"));
}

TEST_F(Harness, TapHitsARowThatMovedAsThePointerCame) {
  // A block above fills in the moment the pointer reaches the row (as an
  // answer that lands late): the row is clicked where it went.
  open("Column {\n  id: column\n  width: 400\n  Item { id: late; width: 1; height: 0 }\n"
       "  Button { width: 400; text: \"Другое\"; onClicked: page.picked = \"other\" }\n"
       "  Button { width: 400; text: \"Выбрать\"; onClicked: page.picked = \"row\"\n"
       "    HoverHandler { onHoveredChanged: if (hovered && late.height === 0) { late.height = 60; column.forceLayout() } } }\n}");
  ASSERT_TRUE(screen.tap("Выбрать"));
  EXPECT_TRUE(chose("row"));
}

}  // namespace
}  // namespace kolv::test

// A person in front of the application's window, for screen tests: the real
// root screen (KolvApp) in a real QQuickWindow, on the real model of an
// AppWorld, with a stand-in host at the other end of kolv/vpn. Items are
// found as a person finds them, by what they say: their Accessible.name or
// their text, visible and inside the window. Clicks and keys are QTest
// events on the window, so they go through the same hit-testing as a mouse.
//
//   AppWorld world;
//   Screen screen(world);                 // root up, splash showing
//   world.start();
//   ASSERT_TRUE(screen.waitFor("Согласен, дальше"));
//   ASSERT_TRUE(screen.click("Согласен, дальше"));
//   screen.key(Qt::Key_Escape);
//   screen.setDark(true);
//   screen.shot("consent-dark");          // PNG into $KOLV_SHOTS, when set
//   EXPECT_EQ(screen.host.calls, QStringList{"quit"});
//
// Signed in before the start, a section opened, a page put over it:
//
//   signIn(world, me, QJsonArray{testing::location("🇩🇪 Германия")});
//   ASSERT_TRUE(screen.openSection("Аккаунт"));
//   ASSERT_TRUE(screen.openOver(QUrl("qrc:/qt/qml/Kolv/qml/login/LoginScreen.qml")));
//   ASSERT_TRUE(screen.tap("Войти"));      // scrolled to, clicked once it stands still
//
// A QML warning logged while a Screen stands fails the test that made it
// (unless the test takes it with expectWarning).
//
// Needs a GUI application: run the test with KOLV_TEST_GUI=1, and for
// screenshots under Xvfb (tests/display.sh) with QT_QPA_PLATFORM=xcb.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStringList>

#include <chrono>
#include <memory>

#include "app/desktop/channel.h"
#include "app_world.h"

namespace kolv::test {

// The host's end of kolv/vpn: answers every call with null ("zoomed" with
// false) and keeps the method names in order.
struct HostDouble {
  HostDouble();
  QStringList calls;
  std::unique_ptr<Channel> channel;
};

// The person signed in before the app starts: the service double has the
// account of email with me as its /api/app/me members and the session
// "s-1", the subscription link "k1" serves places, the store holds the
// session.
void signIn(AppWorld& world, const QJsonObject& me, const QJsonArray& places,
            const QString& email = QStringLiteral("olga@example.ru"));

class Screen {
 public:
  explicit Screen(AppWorld& world, QSize size = {960, 720});
  ~Screen();

  QQuickWindow& window() { return *window_; }
  QQmlEngine& engine() { return *engine_; }
  QQuickItem* root() const { return root_; }
  // The item of that objectName under the root, or nullptr.
  QQuickItem* named(const QString& objectName) const;

  // The first visible item, depth first, whose Accessible.name or text is
  // exactly text; nullptr when none is on the screen.
  QQuickItem* find(const QString& text) const;
  bool shows(const QString& text) const { return find(text) != nullptr; }
  bool waitFor(const QString& text, std::chrono::milliseconds limit = std::chrono::seconds(10));
  bool waitGone(const QString& text, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Every visible item under from (the window's when none), in the window
  // or scrolled out of it, whose Accessible.name or text is exactly text.
  QList<QQuickItem*> collect(const QString& text, QQuickItem* from = nullptr) const;
  // The first of those, or nullptr.
  QQuickItem* anywhere(const QString& text) const;
  // The first of those that is of that QML or C++ type, or nullptr.
  QQuickItem* findAs(const QString& text, const char* type) const;
  // Scrolls the nearest area that holds the item until it wholly shows;
  // false when there is no such item.
  bool reveal(QQuickItem* item);
  bool reveal(const QString& text);
  // A left click in the middle of the item found by text; false when none.
  bool click(const QString& text);
  // A click as a person makes it: on the item scrolled into view, once no
  // page stack is in a transition, no closing dialog's shade lies over it
  // and the item stands still (faded and grown in, laid out after a
  // frame, and is where it was when the pointer gets there); false for no
  // item, or one that went or never stood still.
  bool clickAt(QQuickItem* item);
  // A tap on the item of that text a person sees: drawn, its middle inside
  // the window and every scrolling or clipping area around it, no dialog's
  // shade over it; when none is in view, the first one a scroll brings in.
  // Waits for one, and looks again when the one found changed or went before
  // the click (a page reloaded its rows); false when none came within limit.
  bool tap(const QString& text, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits for the next frame drawn.
  void frame();
  void key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
  // Started (AppModel::init), the shell up, then the section of that label
  // shown; false when its button did not come.
  bool openSection(const QString& label);
  // The page stack of the section in front, or nullptr; settled: no stack
  // is in a transition.
  QQuickItem* stack() const;
  bool settled() const;
  // A page over the section in front as the shell opens one, from a file of
  // the module or from QML text, once its stack is settled; false when it
  // did not open.
  bool openOver(const QUrl& page, const QVariantMap& properties = {});
  bool openOver(const QByteArray& qml, const QVariantMap& properties = {});

  // The visible item tree with names and texts, for a failing test's message.
  QString dump() const;

  // The desktop's colour scheme and text scale for what follows; the next
  // shot waits until the theme's 200 ms change has ended.
  void setDark(bool dark);
  void setTextScale(double scale);
  void resize(QSize size);

  // What a person would see as broken, by the items' geometry: texts that
  // overflow their box, are cut by a clipping parent or the window's edge,
  // break inside a word, or lie over another text. One line per fault.
  QStringList faults() const;

  // What hovering the item draws beyond it: the pointer is put on its middle
  // and the window grabbed before and after (once the highlight settled);
  // the box of the pixels that changed outside the item and its tooltip,
  // empty when none did.
  QRect hoverSpill(QQuickItem* item);
  // The items a person presses (buttons, rows, switches, links) that show,
  // in tree order.
  QList<QQuickItem*> controls() const;
  // The items the focus visits from the one that has it, one Tab at a time,
  // until it comes back or limit presses; the first is the one after a Tab.
  // Keys move the focus only in the window that has the desktop's focus:
  // asks for it and waits until the window has it and a focused item.
  bool activate();
  QList<QQuickItem*> tabCycle(int limit = 120);

  // A QML warning that contains part is expected: it is not a fault.
  void expectWarning(const QString& part) { expected_ << part; }
  // The QML warnings logged so far while this screen stood.
  QStringList warnings() const;
  // Waits for a frame and writes <name>.png into $KOLV_SHOTS; without that
  // setting the frame is only grabbed. False when nothing was drawn.
  bool shot(const QString& name);

  HostDouble host;

 private:
  bool openOver(QQmlComponent* page, const QVariantMap& properties);
  // clickAt's way; with inSight the click is not made when the item no
  // longer shows where it was found.
  enum class Pressed { done, gone, unseen };
  Pressed press(QQuickItem* item, bool inSight);
  // The item of that text tap takes now, scrolled to; nullptr for none.
  QQuickItem* sighted(const QString& text);

  AppWorld& world_;
  QStringList expected_;
  qint64 themeChangedAt_ = 0;
  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<QQuickWindow> window_;
  QQuickItem* root_ = nullptr;
};

}  // namespace kolv::test

// Outside addresses: which ones may reach the desktop's handler, and what
// the handler's outcome is taken to be, with a scripted xdg-open first on
// PATH and the bound on a manual clock.
#include <QDir>
#include <QFile>
#include <QTimer>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <string>
#include <vector>

#include "app/desktop/opener.h"
#include "app/service/clock.h"
#include "harness.h"

namespace kolv {
namespace {

using opener::Source;
using test::waitUntil;

TEST(Opener, WhatMayOpenDependsOnWhereTheAddressCameFrom) {
  struct Case {
    const char* text;
    Source source;
    std::optional<const char*> opens;  // what xdg-open is given
  } cases[] = {
      // The service's addresses: https only, with a host.
      {"https://kolv.example/help/guide", Source::service, "https://kolv.example/help/guide"},
      {"https://t.me/kolv_vpn_bot?start=abc", Source::service, "https://t.me/kolv_vpn_bot?start=abc"},
      {"http://kolv.example/help", Source::service, {}},
      {"HTTPS://kolv.example/", Source::service, {}},
      {" https://kolv.example/", Source::service, {}},
      {"https://", Source::service, {}},
      {"https:///etc/passwd", Source::service, {}},
      {"https://kolv.example/a b", Source::service, {}},
      {"tg://resolve?domain=kolv", Source::service, {}},
      {"market://details?id=kolv", Source::service, {}},
      {"mailto:help@kolv.example", Source::service, {}},
      {"mailto:a@kolv.example?attach=file:///root/.ssh/id_rsa", Source::service, {}},
      {"file:///etc/passwd", Source::service, {}},
      {"javascript:alert(1)", Source::service, {}},
      {"", Source::service, {}},
      // An address that reads as one host and opens another.
      {"https://kolv.example@evil.example/pay", Source::service, {}},
      {"https://kolv.example:pay@evil.example/", Source::service, {}},
      {"https://@evil.example/", Source::service, {}},
      {"https://kolv.example%40evil.example/", Source::service, {}},
      {"https://kolv.example/pay?to=a@b.example#x@y", Source::service, "https://kolv.example/pay?to=a@b.example#x@y"},
      {"https://kolv.example@evil.example/", Source::own, {}},
      {"http://kolv.example@evil.example/", Source::own, {}},
      // The service's support, bot and channel: https, a Telegram name, a mail.
      {"https://t.me/kolv_support", Source::contact, "https://t.me/kolv_support"},
      {"https://kolv.example@t.me/", Source::contact, {}},
      {"tg://resolve?domain=kolv_support", Source::contact, "tg://resolve?domain=kolv_support"},
      {"TG://resolve?domain=Kolv2", Source::contact, "tg://resolve?domain=Kolv2"},
      {"tg://resolve?domain=kolv&start=x", Source::contact, {}},
      {"tg://resolve?domain=kolv&domain=evil", Source::contact, {}},
      {"tg://resolve?domain=ko%2Flv", Source::contact, {}},
      {"tg://resolve?domain=", Source::contact, {}},
      {"tg://resolve", Source::contact, {}},
      {"tg://resolve/x?domain=kolv", Source::contact, {}},
      {"tg://join?invite=abc", Source::contact, {}},
      {"tg://proxy?server=evil.example&port=443&secret=ab", Source::contact, {}},
      {"tg://msg?text=hi&to=kolv", Source::contact, {}},
      {"mailto:help@kolv.example?subject=x&attach=/etc/passwd&body=y", Source::contact,
       "mailto:help@kolv.example?subject=x&body=y"},
      {"mailto:help@kolv.example%3Fattach=/etc/passwd", Source::contact, {}},
      // A contact's mail: one address, at most a subject and a body, no line
      // break in them.
      {"mailto:support@kolv.example", Source::contact, "mailto:support@kolv.example"},
      {"mailto:support@kolv.example?Subject=Hi&BODY=a%20b", Source::contact,
       "mailto:support@kolv.example?subject=Hi&body=a%20b"},
      {"mailto:support@kolv.example?subject=Hi%0d%0aBcc:%20evil@evil.example", Source::contact, {}},
      {"mailto:support@kolv.example?body=a%0Ab", Source::contact, {}},
      {"mailto:support@kolv.example?body=a%0Db", Source::contact, {}},
      {"mailto:support@kolv.example?subject=100%250D%250A", Source::contact,
       "mailto:support@kolv.example?subject=100%250D%250A"},
      {"mailto:support@kolv.example%0d%0aBcc:evil@evil.example", Source::contact, {}},
      {"mailto:support@kolv.example?to=evil@evil.example", Source::contact, "mailto:support@kolv.example"},
      {"mailto:support@kolv.example?cc=evil@evil.example&bcc=evil@evil.example&subject=x", Source::contact,
       "mailto:support@kolv.example?subject=x"},
      {"mailto:support@kolv.example,evil@evil.example", Source::contact, {}},
      {"mailto:support@kolv.example;evil@evil.example", Source::contact, {}},
      {"mailto:support@kolv.example%2Cevil@evil.example", Source::contact, {}},
      {"mailto:support@kolv.example?subject=a&subject=b", Source::contact, {}},
      {"mailto:?to=support@kolv.example", Source::contact, {}},
      {"mailto:support", Source::contact, {}},
      {"mailto:support@@kolv.example", Source::contact, {}},
      {"mailto:support@kolv..example", Source::contact, {}},
      {"mailto:<support@kolv.example>", Source::contact, {}},
      {"mailto:support@kolv.example#x", Source::contact, {}},
      {"mailto:Olga%20<support@kolv.example>", Source::contact, {}},
      {"http://kolv.example/help", Source::contact, {}},
      {"market://details?id=kolv", Source::contact, {}},
      {"file:///etc/passwd", Source::contact, {}},
      {"kolv://paid", Source::contact, {}},
      // The program's own addresses: the outside-link schemes.
      {"https://kolv.example/privacy", Source::own, "https://kolv.example/privacy"},
      {"http://kolv.example/", Source::own, "http://kolv.example/"},
      {"tg://resolve?domain=kolv", Source::own, "tg://resolve?domain=kolv"},
      {"TG://resolve?domain=kolv", Source::own, "tg://resolve?domain=kolv"},
      {"market://details?id=kolv", Source::own, "market://details?id=kolv"},
      {"ftp://kolv.example/", Source::own, {}},
      {"file:///etc/passwd", Source::own, {}},
      {"kolv://paid", Source::own, {}},
      {"not an address", Source::own, {}},
      // A mail keeps its recipients, to, subject and body; nothing else.
      {"mailto:help@kolv.example", Source::own, "mailto:help@kolv.example"},
      {"mailto:help@kolv.example?subject=%D0%92%D0%BE%D0%BF%D1%80%D0%BE%D1%81&body=Hi%20there",
       Source::own,
       "mailto:help@kolv.example?subject=%D0%92%D0%BE%D0%BF%D1%80%D0%BE%D1%81&body=Hi%20there"},
      {"mailto:help@kolv.example?attach=file:///root/.ssh/id_rsa", Source::own, "mailto:help@kolv.example"},
      {"mailto:help@kolv.example?subject=x&ATTACH=/etc/passwd&Attachment=/etc/shadow&body=y", Source::own,
       "mailto:help@kolv.example?subject=x&body=y"},
      {"mailto:help@kolv.example?%61ttach=/etc/passwd", Source::own, "mailto:help@kolv.example"},
      {"mailto:help@kolv.example?cc=a@b.example&bcc=c@d.example&to=e@f.example", Source::own,
       "mailto:help@kolv.example?to=e@f.example"},
      {"mailto:help@kolv.example%3Fattach=/etc/passwd", Source::own, {}},
      {"mailto:help@kolv.example%26attach=/etc/passwd", Source::own, {}},
      // A key URI: otpauth for a time or counter code, nothing else.
      {"otpauth://totp/KOLV:olga?secret=JBSWY3DP&issuer=KOLV", Source::key,
       "otpauth://totp/KOLV:olga?secret=JBSWY3DP&issuer=KOLV"},
      {"otpauth://hotp/KOLV:olga?secret=JBSWY3DP&counter=1", Source::key,
       "otpauth://hotp/KOLV:olga?secret=JBSWY3DP&counter=1"},
      {"OTPAUTH://TOTP/x?secret=AB", Source::key, "otpauth://totp/x?secret=AB"},
      {"otpauth://evil/x?secret=AB", Source::key, {}},
      {"otpauth:totp", Source::key, {}},
      {"https://kolv.example/", Source::key, {}},
  };
  // An address longer than a browser takes (8 KiB): refused before
  // xdg-open, from every source.
  const QString base = "https://kolv.example/";
  const std::string longest = (base + QString(8192 - base.size(), u'a')).toStdString();
  const std::string past = longest + "a";
  EXPECT_EQ(longest.size(), 8192u);
  EXPECT_EQ(past.size(), 8193u);
  const std::string longMail = "mailto:help@kolv.example?body=" + std::string(8192, 'a');
  // Within the bound as written, past it once encoded.
  const std::string longEncoded = (base + QString(3000, QChar(0x0436))).toStdString();
  // A contact's mail is written anew, each "!" as "%21": 33 + 3 * 2719 + 2
  // is 8192 units.
  const std::string mailPrefix = "mailto:support@kolv.example?body=";
  const std::string bangs = mailPrefix + std::string(2719, '!') + "ab";
  std::string bangsEncoded = mailPrefix;
  for (int i = 0; i < 2719; ++i) bangsEncoded += "%21";
  bangsEncoded += "ab";
  EXPECT_EQ(bangsEncoded.size(), 8192u);
  const std::string bangsPast = bangs + "c";
  const Case lengths[] = {
      {bangs.c_str(), Source::contact, bangsEncoded.c_str()},
      {bangsPast.c_str(), Source::contact, {}},
      {longest.c_str(), Source::service, longest.c_str()},
      {past.c_str(), Source::service, {}},
      {past.c_str(), Source::own, {}},
      {past.c_str(), Source::contact, {}},
      {longMail.c_str(), Source::own, {}},
      {longEncoded.c_str(), Source::service, {}},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.insert(all.end(), std::begin(lengths), std::end(lengths));
  for (const Case& c : all) {
    SCOPED_TRACE(std::string(c.text).substr(0, 80));
    const std::optional<QUrl> got = opener::allowed(QString::fromUtf8(c.text), c.source);
    if (!c.opens) {
      EXPECT_FALSE(got.has_value()) << got->toString(QUrl::FullyEncoded).toStdString();
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->toString(QUrl::FullyEncoded), QString::fromUtf8(*c.opens));
  }
}

// An xdg-open of the test's own first on PATH: it writes its arguments and
// its process id, then runs body.
class Handler {
 public:
  explicit Handler(const QString& body) {
    QFile f(dir_.filePath("xdg-open"));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '%1.new'\n"
                           "echo $$ > '%2'\nmv '%1.new' '%1'\n%3\n")
                .arg(dir_.filePath("args"), dir_.filePath("pid"), body)
                .toUtf8());
    f.close();
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    path_ = qEnvironmentVariable("PATH");
    qputenv("PATH", (dir_.path() + ':' + path_).toUtf8());
  }
  ~Handler() {
    qputenv("PATH", path_.toUtf8());
  }
  // The arguments it was given; empty before it ran.
  QStringList args() const {
    QFile f(dir_.filePath("args"));
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
  }
  qint64 pid() const {
    QFile f(dir_.filePath("pid"));
    return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed().toLongLong() : 0;
  }
  QString dir() const { return dir_.path(); }

 private:
  QTemporaryDir dir_;
  QString path_;
};

QCoro::Task<> into(QCoro::Task<bool> task, std::optional<bool>* out) { *out = co_await std::move(task); }

TEST(Opener, TheHandlersExitSaysWhetherItOpened) {
  struct Case {
    const char* name;
    QString body;
    bool opened;
  } cases[] = {
      {"opened", "exit 0", true},
      {"no program for it", "exit 3", false},
      {"the program failed", "exit 4", false},
      {"a wrong command line", "exit 1", false},
      {"killed", "kill -9 $$", false},
  };
  // An address that a shell would act on reaches the handler as one word.
  const QUrl url("https://kolv.example/$(touch%20pwned);`id`?a=1&b=2");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Handler handler(c.body);
    ManualClock clock;
    std::optional<bool> opened;
    auto task = into(opener::open(url, clock), &opened);
    // Settled by the exit, whatever the machine's load: the clock stands.
    ASSERT_TRUE(waitUntil([&] { return opened.has_value(); }, std::chrono::seconds(120)));
    EXPECT_EQ(*opened, c.opened);
    EXPECT_EQ(handler.args(), (QStringList{"1", url.toString(QUrl::FullyEncoded)}));
    EXPECT_FALSE(QFile::exists(QDir(handler.dir()).filePath("pwned")));
  }
}

TEST(Opener, NoHandlerOnPathOpensNothing) {
  QTemporaryDir empty;
  const QString path = qEnvironmentVariable("PATH");
  qputenv("PATH", empty.path().toUtf8());
  ManualClock clock;
  std::optional<bool> opened;
  auto task = into(opener::open(QUrl("https://kolv.example/"), clock), &opened);
  ASSERT_TRUE(waitUntil([&] { return opened.has_value(); }));
  EXPECT_FALSE(*opened);
  qputenv("PATH", path.toUtf8());
}

TEST(Opener, AHandlerStillAtItAfterTheBoundCountsAsOpenedAndKeepsRunning) {
  // A browser that xdg-open runs in front keeps it until the browser ends.
  Handler handler("exec sleep 600");
  ManualClock clock;
  std::optional<bool> opened;
  auto task = into(opener::open(QUrl("https://kolv.example/pay/1"), clock), &opened);
  ASSERT_TRUE(waitUntil([&] { return handler.pid() != 0; }, std::chrono::seconds(120)));
  // The event loop runs while it waits: the window answers.
  bool answered = false;
  QTimer::singleShot(0, [&] { answered = true; });
  ASSERT_TRUE(waitUntil([&] { return answered; }));
  clock.advance(opener::kBound - std::chrono::milliseconds(1));
  EXPECT_FALSE(opened.has_value());
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(*opened);
  // Not killed: the browser is the person's.
  EXPECT_EQ(::kill(pid_t(handler.pid()), 0), 0);
  ::kill(pid_t(handler.pid()), SIGTERM);
}

}  // namespace
}  // namespace kolv

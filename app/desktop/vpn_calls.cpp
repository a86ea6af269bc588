// The host's calls into the application, handed-over links and sharing.
#include <QClipboard>
#include <QGuiApplication>
#include <QHash>
#include <QMetaMethod>
#include <QPointer>
#include <QTimer>

#include "app/desktop/channel.h"
#include "app/service/task.h"
#include "app/service/log.h"
#include "app/link/vpn.h"

namespace kolv {

namespace {

using CallHandler = std::function<QCoro::Task<>(QVariant)>;

QHash<QString, CallHandler>& calls() {
  static QHash<QString, CallHandler> table;
  return table;
}

QCoro::Task<QVariant> dispatch(QString method, QVariant argument) {
  // A copy: the handler may register another one for its name while it runs.
  const CallHandler handler = calls().value(method);
  if (handler) co_await handler(std::move(argument));
  co_return QVariant();
}

QCoro::Task<> takeLink(QPointer<LinkStream> stream) {
  if (!stream) co_return;
  Channel* channel = Channel::find();
  if (!channel) co_return;
  QVariant answer;
  try {
    answer = co_await channel->call(Channel::End::app, QStringLiteral("takeLink"));
  } catch (const ChannelError& e) {
    qCWarning(logDesktop).noquote() << "link: " + e.message;
    co_return;
  }
  if (answer.typeId() != QMetaType::QString) co_return;
  const QUrl url(answer.toString(), QUrl::StrictMode);
  if (!url.isValid() || url.isEmpty()) co_return;
  // A stream dropped meanwhile has no listener left to give the link to.
  if (stream) stream->add(url);
}

}  // namespace

void LinkStream::add(const QUrl& url) {
  held_.append(url);
  if (listened_) QTimer::singleShot(0, this, &LinkStream::flush);
}

void LinkStream::connectNotify(const QMetaMethod& signal) {
  if (signal != QMetaMethod::fromSignal(&LinkStream::link) || listened_) return;
  listened_ = true;
  // After the connect returns, so the new receiver gets the held links.
  QTimer::singleShot(0, this, &LinkStream::flush);
}

void LinkStream::flush() {
  while (!held_.isEmpty()) emit link(held_.takeFirst());
}

void Vpn::on(QString method, std::function<QCoro::Task<>(QVariant)> handler) {
  calls().insert(std::move(method), std::move(handler));
  if (Channel* channel = Channel::find()) channel->setHandler(Channel::End::app, dispatch);
}

std::unique_ptr<LinkStream> Vpn::links() {
  auto stream = std::make_unique<LinkStream>();
  QPointer<LinkStream> weak(stream.get());
  on(QStringLiteral("link"), [weak](QVariant) -> QCoro::Task<> { co_await takeLink(weak); });
  unawaited(takeLink(weak), logDesktop(), "link");
  return stream;
}

QCoro::Task<bool> Vpn::share(QString text) {
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) co_return false;
  QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard);
  co_return true;
}

}  // namespace kolv

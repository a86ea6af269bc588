/*
 * Carries the page's requests to the model and turns each reply into what the script gets. ask()
 * starts the coroutine run(), which waits for the model and, if the page object still exists,
 * passes the reply through take() before it emits answered. Devices and pairs are therefore
 * current by the time the script hears of the reply. take() stores the full lists, while head()
 * makes a shortened copy.
 */
#include "app/ui/sub_page.h"
#include "app/service/log.h"
#include "app/service/task.h"

#include <QJsonArray>

#include <limits>

#include "app/model/model.h"

namespace kolv {

namespace {

const QString kSubPath = QStringLiteral("/api/app/sub");

// The [count, price] pairs of "slots"' "options", at most n, as the script's
// pairs() reads them: lists of at least two numbers, their first two whole.
std::vector<std::pair<qint64, qint64>> pairsOf(const QJsonObject& reply, qsizetype n) {
  std::vector<std::pair<qint64, qint64>> out;
  const QJsonValue options = reply.value(QLatin1String("slots")).toObject().value(QLatin1String("options"));
  for (const QJsonValue& e : options.toArray()) {
    // Only accepted pairs count towards n: with n = 2, [[1], [1, 100], [3, 250], [6, 450]] yields
    // [1, 100] and [3, 250].
    if (qsizetype(out.size()) >= n) break;
    const QJsonArray p = e.toArray();
    if (!e.isArray() || p.size() < 2 || !p.at(0).isDouble() || !p.at(1).isDouble()) continue;
    out.emplace_back(qint64(p.at(0).toDouble()), qint64(p.at(1).toDouble()));
  }
  return out;
}

}  // namespace

// Runs on its own: nothing awaits it, so it ends every way itself.
QCoro::Task<> SubPage::run(QPointer<SubPage> self, QString tag, QJsonObject body, bool whole) {
  // The arguments came by value, so they last through the wait in the coroutine's frame. The page
  // is held weakly, as it may go meanwhile, and is tested after the wait.
  AppModel::Asked answer;
  try {
    answer = co_await AppModel::instance()->addonAsk(kSubPath, body);
  } catch (const std::exception& e) {
    // An exception becomes an answer with an error and no reply, so the script still gets its
    // signal.
    qCWarning(logUi).noquote() << "sub: not asked:" << e.what();
    answer.error = QStringLiteral("Не получилось. Попробуйте через минуту или напишите в поддержку.");
  }
  if (!self) co_return;
  const QVariant head = answer.reply ? QVariant(self->take(*answer.reply, whole)) : QVariant::fromValue(nullptr);
  emit self->answered(tag, head, answer.error ? QVariant(*answer.error) : QVariant::fromValue(nullptr));
}

SubPage::SubPage(QObject* parent) : QObject(parent), devices_({}, true) {}

void SubPage::setChoices(int n) {
  if (n == choices_) return;
  choices_ = n;
  emit choicesChanged();
}

void SubPage::ask(const QString& tag, const QVariantMap& body, bool whole) {
  // With no model nothing is sent, and no answered follows.
  if (!AppModel::instance()) return;
  unawaited(run(this, tag, QJsonObject::fromVariantMap(body), whole), logUi(), "sub");
}

QVariant SubPage::pairOf(double count) const {
  // Compared as doubles, the form a script's number arrives in, so 2.5 matches no pair instead of
  // being cut to 2.
  for (const auto& [n, price] : pairs_)
    if (double(n) == count) return QVariantList{n, price};
  // A nullptr variant reaches the script as null; an empty QVariant would be undefined.
  return QVariant::fromValue(nullptr);
}

bool SubPage::isPage(const QJsonObject& reply) { return reply.value(QLatin1String("sub")).isObject(); }

QVariantMap SubPage::head(const QJsonObject& reply, int choices) {
  QJsonObject out = reply;
  out.remove(QLatin1String("devices"));
  const QJsonValue methods = reply.value(QLatin1String("methods"));
  // Only a value that is a list gets cut; anything else under the key passes on as it came.
  if (methods.isArray()) {
    QJsonArray first;
    for (const QJsonValue& m : methods.toArray()) {
      if (first.size() >= choices) break;
      if (m.isObject() || m.isArray()) first.append(m);
    }
    out.insert(QLatin1String("methods"), first);
  }
  QJsonObject places = out.value(QLatin1String("slots")).toObject();
  if (places.value(QLatin1String("options")).isArray()) {
    QJsonArray first;
    for (const auto& [count, price] : pairsOf(reply, choices)) first.append(QJsonArray{count, price});
    places.insert(QLatin1String("options"), first);
    out.insert(QLatin1String("slots"), places);
  }
  return out.toVariantMap();
}

QVariantMap SubPage::take(const QJsonObject& reply, bool whole) {
  if (whole || isPage(reply)) {
    const QJsonValue devices = reply.value(QLatin1String("devices"));
    // A page without a device list empties the rows, so none of the previous page's devices
    // linger.
    devices_.setList(devices.isArray() ? devices.toArray() : QJsonArray());
    pairs_ = pairsOf(reply, std::numeric_limits<qsizetype>::max());
  }
  return head(reply, choices_);
}

}  // namespace kolv

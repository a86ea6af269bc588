/*
 * Mirrors the model's help data into the lists that QML shows, once at construction and again on
 * each change signal of the model; without a model the lists stay empty until take is called
 * directly.
 */
#include "app/ui/help_lists.h"

#include <QJsonArray>

#include "app/model/model.h"

namespace kolv {

HelpLists::HelpLists(QObject* parent) : QObject(parent), guides_({}, false) {
  AppModel* model = AppModel::instance();
  if (!model) return;
  take(model->help);
  connect(model, &AppModel::changed, this, [this, model] { take(model->help); });
}

// The outer optional says whether anything was taken yet and the inner one is the help itself, so
// the first call goes through even when there is no help.
void HelpLists::take(const std::optional<QJsonObject>& help) {
  // The same data (shared, so compared at once) changes nothing.
  if (taken_ && *taken_ == help) return;
  taken_ = help;
  const QJsonObject data = help.value_or(QJsonObject());
  const QJsonValue guides = data.value(QLatin1String("guides"));
  guides_.setList(guides.isArray() ? guides.toArray() : QJsonArray());
  blog_.clear();
  for (const QJsonValue& entry : data.value(QLatin1String("blog")).toArray()) {
    // The limit counts accepted objects, so entries of another type don't use up one of the six
    // places.
    if (blog_.size() >= kBlog) break;
    if (entry.isObject()) blog_ << entry.toObject().toVariantMap();
  }
  blogUrl_ = data.contains(QLatin1String("blog_url")) ? data.value(QLatin1String("blog_url")).toVariant() : QVariant();
  emit changed();
}

}  // namespace kolv

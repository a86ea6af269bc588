// The help page's lists from the model's help data: the guides as rows read
// where they stand, the blog's first entries and its address. The data is
// read again only when the model's help changed, never copied whole into
// the page's script.
#pragma once

#include <QJsonObject>
#include <QObject>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <optional>

#include "app/ui/reply_rows.h"

namespace kolv {

class HelpLists : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(kolv::ReplyRows* guides READ guides CONSTANT)
  // The blog's first kBlog objects.
  Q_PROPERTY(QVariantList blog READ blog NOTIFY changed)
  // "blog_url" as the data has it (none: nothing).
  Q_PROPERTY(QVariant blogUrl READ blogUrl NOTIFY changed)

 public:
  static constexpr int kBlog = 6;
  explicit HelpLists(QObject* parent = nullptr);

  ReplyRows* guides() { return &guides_; }
  QVariantList blog() const { return blog_; }
  QVariant blogUrl() const { return blogUrl_; }

  // The help data to show (none: empty lists).
  void take(const std::optional<QJsonObject>& help);

 signals:
  void changed();

 private:
  std::optional<std::optional<QJsonObject>> taken_;
  ReplyRows guides_;
  QVariantList blog_;
  QVariant blogUrl_;
};

}  // namespace kolv

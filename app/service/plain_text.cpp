#include "app/service/plain_text.h"

#include <QJsonArray>

namespace kolv::plain {

namespace {

bool clean(QJsonValue& v);

bool cleanObject(QJsonObject& o) {
  bool changed = false;
  for (auto it = o.begin(); it != o.end(); ++it) {
    QJsonValue child = it.value();
    if (clean(child)) {
      it.value() = child;
      changed = true;
    }
  }
  return changed;
}

bool cleanArray(QJsonArray& a) {
  bool changed = false;
  for (qsizetype i = 0; i < a.size(); ++i) {
    QJsonValue child = a.at(i);
    if (clean(child)) {
      a.replace(i, child);
      changed = true;
    }
  }
  return changed;
}

bool clean(QJsonValue& v) {
  if (v.isString()) {
    const QString s = v.toString();
    QString t = text(s);
    if (t.size() == s.size()) return false;
    v = std::move(t);
    return true;
  }
  if (v.isObject()) {
    QJsonObject o = v.toObject();
    if (!cleanObject(o)) return false;
    v = o;
    return true;
  }
  if (v.isArray()) {
    QJsonArray a = v.toArray();
    if (!cleanArray(a)) return false;
    v = a;
    return true;
  }
  return false;
}

}  // namespace

bool hides(char16_t u) {
  // Marks, embeddings, overrides and isolates: they make a text read as
  // another ("exe.jpg" for "gpj.exe").
  if (u == 0x061C || u == 0x200E || u == 0x200F) return true;
  if ((u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069)) return true;
  if (u == u'\n' || u == u'\t') return false;
  return u < 0x20 || (u >= 0x7F && u <= 0x9F);
}

QString text(const QString& s) {
  qsizetype first = 0;
  while (first < s.size() && !hides(s.at(first).unicode())) ++first;
  if (first == s.size()) return s;
  QString out = s.left(first);
  out.reserve(s.size());
  for (qsizetype i = first; i < s.size(); ++i)
    if (!hides(s.at(i).unicode())) out += s.at(i);
  return out;
}

QJsonValue json(const QJsonValue& v) {
  QJsonValue out = v;
  clean(out);
  return out;
}

QJsonObject json(const QJsonObject& o) {
  QJsonObject out = o;
  cleanObject(out);
  return out;
}

}  // namespace kolv::plain

#include "app/service/plain_text.h"

#include <QJsonArray>
#include <QTextBoundaryFinder>

#include <algorithm>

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

bool hides(char32_t u) {
  // Marks, embeddings, overrides and isolates: they make a text read as
  // another ("exe.jpg" for "gpj.exe").
  if (u == 0x061C || u == 0x200E || u == 0x200F) return true;
  if ((u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069)) return true;
  // Invisible: zero-width spaces and joiners, the word joiner, the byte
  // order mark, the soft hyphen, the Hangul filler and the tags. They hide
  // text inside text or make two names look alike.
  if ((u >= 0x200B && u <= 0x200D) || u == 0x2060 || u == 0xFEFF || u == 0x00AD || u == 0x3164) return true;
  if (u >= 0xE0000 && u <= 0xE007F) return true;
  if (u == u'\n' || u == u'\t') return false;
  return u < 0x20 || (u >= 0x7F && u <= 0x9F);
}

namespace {

// What an emoji sequence joins: pictographs, and the variation selector and
// skin tones that end one.
bool pictograph(char32_t c) {
  return (c >= 0x1F000 && c <= 0x1FAFF) || (c >= 0x2190 && c <= 0x2BFF) || c == 0xFE0F;
}

// The code point at i of s and its length in units; a lone surrogate is
// itself.
char32_t pointAt(const QString& s, qsizetype i, int* length) {
  const char16_t u = s.at(i).unicode();
  if (QChar::isHighSurrogate(u) && i + 1 < s.size() && QChar::isLowSurrogate(s.at(i + 1).unicode())) {
    *length = 2;
    return QChar::surrogateToUcs4(u, s.at(i + 1).unicode());
  }
  *length = 1;
  return u;
}

}  // namespace

QString text(const QString& s) {
  QString out;
  bool changed = false;
  char32_t kept = 0;  // the last code point kept
  for (qsizetype i = 0; i < s.size();) {
    int length = 1;
    const char32_t c = pointAt(s, i, &length);
    bool drop = hides(c);
    if (c == 0x200D && pictograph(kept) && i + 1 < s.size()) {
      int next = 1;
      drop = !pictograph(pointAt(s, i + 1, &next));
    }
    if (drop && !changed) {
      out = s.left(i);
      out.reserve(s.size());
      changed = true;
    }
    if (!drop) {
      if (changed) out.append(s.constData() + i, length);
      kept = c;
    }
    i += length;
  }
  return changed ? out : s;
}

QString bounded(const QString& s, qsizetype max) {
  QString out;
  bool changed = false;
  int marks = 0;
  for (qsizetype i = 0; i < s.size();) {
    int length = 1;
    const char32_t c = pointAt(s, i, &length);
    const bool mark = QChar::isMark(c);
    marks = mark ? marks + 1 : 0;
    const bool drop = mark && marks > kMarksKept;
    if (drop && !changed) {
      out = s.left(i);
      changed = true;
    }
    if (!drop && changed) out.append(s.constData() + i, length);
    i += length;
    // Far past the bound: what follows is cut anyway.
    if ((changed ? out.size() : i) > max + 64) {
      if (!changed) out = s.left(i);
      changed = true;
      break;
    }
  }
  if (!changed) out = s;
  if (out.size() <= max) return out;
  // The last whole character that leaves room for the ellipsis.
  const qsizetype room = std::max<qsizetype>(0, max - 1);
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, out);
  graphemes.setPosition(room);
  const qsizetype end = graphemes.isAtBoundary() ? room : std::max<qsizetype>(0, graphemes.toPreviousBoundary());
  return out.left(end) + QChar(0x2026);
}

bool mayHide(QByteArrayView utf8) {
  const auto* b = reinterpret_cast<const unsigned char*>(utf8.data());
  const qsizetype n = utf8.size();
  // The byte k places after i, or 0 past the end.
  const auto at = [&](qsizetype i, qsizetype k) -> unsigned char { return i + k < n ? b[i + k] : 0; };
  for (qsizetype i = 0; i < n; ++i) {
    const unsigned char c = b[i];
    if (c < 0x80) {
      // Controls but tab and line feed; an escape other than \", \\, \/,
      // \n, \t (\u can write anything, \b, \f and \r are controls).
      if (c == '\\') {
        const unsigned char e = at(i, 1);
        if (e == 'u' || e == 'b' || e == 'f' || e == 'r') return true;
        ++i;
      } else if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) {
        return true;
      }
      continue;
    }
    const unsigned char c1 = at(i, 1), c2 = at(i, 2);
    switch (c) {
      case 0xC2:  // U+0080..U+009F, U+00AD
        if ((c1 >= 0x80 && c1 <= 0x9F) || c1 == 0xAD) return true;
        break;
      case 0xD8:  // U+061C
        if (c1 == 0x9C) return true;
        break;
      case 0xE2:  // U+200B..U+200F, U+202A..U+202E, U+2060, U+2066..U+2069
        if (c1 == 0x80 && ((c2 >= 0x8B && c2 <= 0x8F) || (c2 >= 0xAA && c2 <= 0xAE))) return true;
        if (c1 == 0x81 && (c2 == 0xA0 || (c2 >= 0xA6 && c2 <= 0xA9))) return true;
        break;
      case 0xE3:  // U+3164
        if (c1 == 0x85 && c2 == 0xA4) return true;
        break;
      case 0xEF:  // U+FEFF
        if (c1 == 0xBB && c2 == 0xBF) return true;
        break;
      case 0xF3:  // U+E0000..U+E007F
        if (c1 == 0xA0 && (c2 == 0x80 || c2 == 0x81)) return true;
        break;
      default:
        break;
    }
  }
  return false;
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

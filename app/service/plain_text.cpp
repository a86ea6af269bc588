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

namespace {

// Variation selectors: they choose a form of the character before them and
// show nothing themselves.
bool selector(char32_t u) {
  return (u >= 0xFE00 && u <= 0xFE0F) || (u >= 0xE0100 && u <= 0xE01EF) || (u >= 0x180B && u <= 0x180D) ||
         u == 0x180F;
}

}  // namespace

bool hides(char32_t u) {
  if (u < 0x80) return (u < 0x20 && u != u'\n' && u != u'\t') || u == 0x7F;
  if (u <= 0x9F) return true;
  // Format characters: the bidirectional marks, embeddings, overrides and
  // isolates (they make "gpj.exe" read as "exe.jpg"), the zero-width spaces
  // and joiners, the soft hyphen, invisible operators, tags. They reorder
  // text, hide text inside text or make two names look alike.
  if (QChar::category(u) == QChar::Other_Format) return true;
  // Letters and marks that show nothing: the Hangul fillers, the grapheme
  // joiner, the Khmer inherent vowels; and the code points Unicode keeps
  // invisible for what it assigns later.
  switch (u) {
    case 0x034F:
    case 0x115F:
    case 0x1160:
    case 0x17B4:
    case 0x17B5:
    case 0x3164:
    case 0xFFA0:
    case 0x2065:
      return true;
    default:
      break;
  }
  return selector(u) || (u >= 0xFFF0 && u <= 0xFFF8) || (u >= 0xE0000 && u <= 0xE0FFF);
}

namespace {

// What an emoji sequence joins: pictographs, and the variation selector and
// skin tones that end one.
bool pictograph(char32_t c) {
  return (c >= 0x1F000 && c <= 0x1FAFF) || (c >= 0x2190 && c <= 0x2BFF) || c == 0xFE0F;
}

// Whether base has forms that the selector chooses from: emoji and their
// text forms (keycaps among them), the standardised forms of mathematical
// symbols and of a few scripts, and the ideographs' variants.
bool takes(char32_t base, char32_t vs) {
  if (vs == 0xFE0E || vs == 0xFE0F) {
    if (base == 0xFE0F) return false;
    if (pictograph(base) || base == u'#' || base == u'*' || (base >= u'0' && base <= u'9')) return true;
    switch (base) {
      case 0x00A9: case 0x00AE: case 0x203C: case 0x2049: case 0x2122:
      case 0x2139: case 0x3030: case 0x303D: case 0x3297: case 0x3299:
        return true;
      default:
        return false;
    }
  }
  const QChar::Script script = QChar::script(base);
  if (vs >= 0xE0100) return script == QChar::Script_Han;
  if (vs < 0xFE00) return script == QChar::Script_Mongolian && QChar::isLetter(base);
  switch (base) {
    case u'0': case 0x2018: case 0x2019: case 0x201C: case 0x201D:
      return true;
    default:
      break;
  }
  return QChar::category(base) == QChar::Symbol_Math || script == QChar::Script_Han ||
         script == QChar::Script_Myanmar || script == QChar::Script_PhagsPa || script == QChar::Script_Manichaean;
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

// Where a subdivision flag's tags that begin at i end (past the cancel
// tag), or -1 when they are not one: a region of two letters or three
// digits and one to four letters or digits, in tag characters
// ("gbeng" makes England's flag of the black flag before it).
qsizetype subdivisionEnd(const QString& s, qsizetype i) {
  QByteArray spec;
  for (int length = 1; i < s.size() && spec.size() <= 7; i += length) {
    const char32_t c = pointAt(s, i, &length);
    if (c == 0xE007F) {
      const auto letters = [&](int from, int to) {
        for (int k = from; k < to; ++k)
          if (spec.at(k) < 'a' || spec.at(k) > 'z') return false;
        return true;
      };
      const auto digits = [&](int from, int to) {
        for (int k = from; k < to; ++k)
          if (spec.at(k) < '0' || spec.at(k) > '9') return false;
        return true;
      };
      const int region = spec.size() >= 2 && letters(0, 2) ? 2 : spec.size() >= 3 && digits(0, 3) ? 3 : 0;
      const qsizetype suffix = spec.size() - region;
      if (region == 0 || suffix < 1 || suffix > 4) return -1;
      return i + length;
    }
    const char32_t t = c - 0xE0000;
    if (c < 0xE0000 || !((t >= u'0' && t <= u'9') || (t >= u'a' && t <= u'z'))) return -1;
    spec += char(t);
  }
  return -1;
}

}  // namespace

QString text(const QString& s) {
  QString out;
  bool changed = false;
  char32_t kept = 0;       // the last code point kept
  bool keptLast = false;   // whether the code point before was kept
  qsizetype flagEnd = -1;  // the end of a subdivision flag's tags
  for (qsizetype i = 0; i < s.size();) {
    int length = 1;
    const char32_t c = pointAt(s, i, &length);
    bool drop = hides(c);
    if (i < flagEnd) {
      drop = false;
    } else if (c == 0x200D && pictograph(kept) && i + 1 < s.size()) {
      int next = 1;
      drop = !pictograph(pointAt(s, i + 1, &next));
    } else if (selector(c)) {
      drop = !keptLast || !takes(kept, c);
    } else if (c == 0x1F3F4) {
      flagEnd = subdivisionEnd(s, i + length);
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
    keptLast = !drop;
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
    // A written character: its code point decides. The bytes were checked
    // as UTF-8 before; a stray one is passed over.
    int more = 0;
    char32_t u = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      more = 1;
      u = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2;
      u = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3;
      u = c & 0x07;
    } else {
      continue;
    }
    for (int k = 1; k <= more; ++k) u = (u << 6) | (at(i, k) & 0x3F);
    if (hides(u)) return true;
    i += more;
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

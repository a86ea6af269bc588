/*
 * Compares the domain of a typed address with fixed tables of mail domains and offers a
 * replacement when it is one slip away. mailTypo cuts the address at its last "@" and hands the
 * lower-cased domain to rightDomain. That tries the exact tables first and the looser one-slip
 * comparison last, so a listed domain is never corrected.
 */
#include "app/ui/mail_typo.h"

#include <array>
#include <string_view>
#include <utility>

namespace kolv::mail_typo {

namespace {

// Right as they stand; several lie one slip away from a popular domain.
constexpr std::array<std::string_view, 18> kAccepted = {
    "ymail.com",  "email.com", "yandex.com", "yandex.ua",   "yandex.by", "yandex.kz",
    "list.ru",    "internet.ru", "live.com", "live.ru",     "me.com",    "mac.com",
    "msn.com",    "gmx.com",   "proton.me",  "protonmail.com", "ukr.net", "tut.by",
};

// Tried in this order: an earlier pair wins.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kPopular = {{
    {"gmail", "com"},
    {"yandex", "ru"},
    {"mail", "ru"},
    {"icloud", "com"},
    {"rambler", "ru"},
    {"outlook", "com"},
    {"hotmail", "com"},
    {"yahoo", "com"},
    {"inbox", "ru"},
    {"bk", "ru"},
    {"ya", "ru"},
}};

// Common slips, some out of the one-slip rules' reach.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kCorrections = {{
    {"maill.ru", "mail.ru"},
    {"mial.ru", "mail.ru"},
    {"nail.ru", "mail.ru"},
    {"gmail.ru", "gmail.com"},
    {"gmail.c", "gmail.com"},
    {"yandex.r", "yandex.ru"},
    {"gmail.com.com", "gmail.com"},
}};

QString q(std::string_view s) { return QString::fromLatin1(s.data(), qsizetype(s.size())); }

}  // namespace

QString mailDomain(const QString& address) {
  const qsizetype at = address.lastIndexOf('@');
  return at < 0 ? address : address.mid(at + 1);
}

std::optional<QString> mailTypo(const QString& address) {
  const qsizetype at = address.lastIndexOf('@');
  if (at <= 0) return std::nullopt;
  // The tables are lower-case and compared exactly, so the domain is lowered here; the part before
  // "@" keeps its typed case.
  const std::optional<QString> right = rightDomain(address.mid(at + 1).toLower());
  if (!right) return std::nullopt;
  return address.left(at) + "@" + *right;
}

std::optional<QString> rightDomain(const QString& domain) {
  // Must precede the slip rules: "ymail.com" is one letter from "gmail.com".
  for (std::string_view a : kAccepted)
    if (domain == q(a)) return std::nullopt;
  for (const auto& [name, top] : kPopular)
    if (domain == q(name) + "." + q(top)) return std::nullopt;
  for (const auto& [wrong, right] : kCorrections)
    if (domain == q(wrong)) return q(right);
  const qsizetype dot = domain.lastIndexOf('.');
  // No dot, or nothing before it, leaves no name to compare.
  if (dot <= 0) return std::nullopt;
  const QString name = domain.left(dot);
  const QString top = domain.mid(dot + 1);
  for (const auto& [pName, pTop] : kPopular) {
    const QString n = q(pName);
    const QString t = q(pTop);
    // Only one half may be wrong. Names under five letters need an exact match, as too many short
    // names lie one slip from "mail" or "ya".
    if (top == t && n.size() >= 5 && oneSlip(name, n)) return n + "." + t;
    if (name == n && oneSlip(top, t)) return n + "." + t;
  }
  return std::nullopt;
}

// One letter added, dropped, replaced or swapped with its neighbour; equal texts are no slip.
bool oneSlip(const QString& a, const QString& b) {
  if (a == b) return false;
  if (qAbs(a.size() - b.size()) > 1) return false;
  qsizetype i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  // Past the common start, "gmial" and "gmail" leave "ial" and "ail": the first two letters cross
  // and "l" matches, a swap.
  const QStringView ra = QStringView(a).mid(i);
  const QStringView rb = QStringView(b).mid(i);
  if (ra.size() > rb.size()) return ra.mid(1) == rb;
  if (rb.size() > ra.size()) return rb.mid(1) == ra;
  if (ra.mid(1) == rb.mid(1)) return true;
  if (ra.size() < 2) return false;
  if (ra[0] == rb[1] && ra[1] == rb[0]) return ra.mid(2) == rb.mid(2);
  return false;
}

}  // namespace kolv::mail_typo

// The e-mail typo hint: one-slip rule, the three tables and their order.
#include "app/ui/mail_typo.h"

#include <gtest/gtest.h>

namespace mt = kolv::mail_typo;

namespace {

TEST(MailTypo, OneSlipIsOneReplacementAdditionRemovalOrSwap) {
  struct Case {
    const char* a;
    const char* b;
    bool slip;
  } cases[] = {
      {"abcde", "abxde", true},   // replacement
      {"abcde", "abdce", true},   // swap
      {"abcde", "abde", true},    // removal
      {"abcde", "abcdef", true},  // addition at the end
      {"abcde", "xabcde", true},  // addition at the start
      {"abcde", "abcde", false},
      {"abcde", "axcdy", false},  // two replacements
      {"abcde", "abc", false},    // two removals
      {"abcde", "badce", false},  // two swaps
      {"ab", "ba", true},
      {"a", "b", true},
      {"", "a", true},
      {"abc", "acb", true},
      {"abc", "cba", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(mt::oneSlip(c.a, c.b), c.slip) << c.a << " / " << c.b;
}

TEST(MailTypo, SuggestsTheRightAddressOrNone) {
  struct Case {
    const char* address;
    const char* suggestion;  // "" for none
  } cases[] = {
      // popular domains and the accepted set stand as they are
      {"ivan@gmail.com", ""},
      {"ivan@mail.ru", ""},
      {"ivan@ymail.com", ""},  // one slip from gmail.com, accepted
      {"ivan@email.com", ""},
      {"ivan@yandex.ua", ""},
      {"ivan@list.ru", ""},
      // the name rule, for names of five letters or more
      {"ivan@gmial.com", "ivan@gmail.com"},
      {"ivan@gmal.com", "ivan@gmail.com"},
      {"ivan@yandeks.ru", ""},  // two slips
      {"ivan@yandx.ru", "ivan@yandex.ru"},
      {"ivan@rambler.ru", ""},
      {"ivan@ramblr.ru", "ivan@rambler.ru"},
      {"ivan@outlok.com", "ivan@outlook.com"},
      {"ivan@iclod.com", "ivan@icloud.com"},
      // short names are not corrected by the name rule
      {"ivan@mali.ru", ""},
      {"ivan@bj.ru", ""},
      // ... unless the corrections map has them
      {"ivan@maill.ru", "ivan@mail.ru"},
      {"ivan@mial.ru", "ivan@mail.ru"},
      {"ivan@nail.ru", "ivan@mail.ru"},
      {"ivan@gmail.ru", "ivan@gmail.com"},
      {"ivan@gmail.c", "ivan@gmail.com"},
      {"ivan@gmail.com.com", "ivan@gmail.com"},
      // the top-level rule, for every name length
      {"ivan@mail.ry", "ivan@mail.ru"},
      {"ivan@bk.r", "ivan@bk.ru"},
      {"ivan@gmail.cmo", "ivan@gmail.com"},
      {"ivan@gmail.con", "ivan@gmail.com"},
      {"ivan@yahoo.co", "ivan@yahoo.com"},
      // slips in both parts give none
      {"ivan@gmial.con", ""},
      // cannot be judged
      {"ivan", ""},
      {"@gmial.com", ""},
      {"ivan@localhost", ""},
      {"ivan@.com", ""},
      // the part before "@" stays as typed; the domain is lowered
      {"Ivan.Petrov@GMIAL.COM", "Ivan.Petrov@gmail.com"},
      {"a@b@gmial.com", "a@b@gmail.com"},
  };
  for (const Case& c : cases) {
    const std::optional<QString> got = mt::mailTypo(c.address);
    EXPECT_EQ(got.value_or(QString()), QString(c.suggestion)) << c.address;
  }
}

TEST(MailTypo, DomainIsThePartAfterTheLastAt) {
  EXPECT_EQ(mt::mailDomain("ivan@gmail.com"), "gmail.com");
  EXPECT_EQ(mt::mailDomain("a@b@mail.ru"), "mail.ru");
  EXPECT_EQ(mt::mailDomain("no-at"), "no-at");
}

}  // namespace

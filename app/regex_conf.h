// A small regular-expression matcher for the cost patterns that the service
// puts into balancers. Patterns come from outside, so matching must stay
// linear in the text: the pattern is compiled to an automaton and run as a
// set of states, never by backtracking.
//
// Syntax: literals, ".", "[...]" and "[^...]" with ranges, "\d \w \s" and
// their negations, "\t \n \r \f \v \xHH \x{H...}", escaped punctuation,
// groups "(...)", "(?:...)", "(?P<name>...)", "(?<name>...)", "|", "*", "+",
// "?", "{n}", "{n,}", "{n,m}" (n, m up to 1000, an optional "?" after any of
// them), and the assertions "^", "$", "\A", "\z", "\b", "\B". Matching is by
// code point and case-sensitive; "." does not match a newline.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace kolv::conf {

class Pattern {
 public:
  // Throws std::invalid_argument with the reason when the pattern cannot be
  // read, is longer than 4096 characters or would compile to an automaton
  // that is too large.
  static Pattern compile(std::string_view pattern);

  // Whether the pattern matches somewhere in text.
  bool search(std::string_view text) const;

  enum class Op : uint8_t { Set, Any, Split, Jump, Begin, End, WordEdge, NotWordEdge, Match };
  struct Inst {
    Op op;
    uint32_t x = 0;  // Set: index of the range set; Split, Jump: target
    uint32_t y = 0;  // Split: second target
  };
  using Ranges = std::vector<std::pair<char32_t, char32_t>>;

 private:
  std::vector<Inst> prog_;
  std::vector<Ranges> sets_;
  friend class PatternCompiler;
};

}  // namespace kolv::conf

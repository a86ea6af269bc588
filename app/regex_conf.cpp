/*
 * Parses a pattern text by recursive descent into a tree of nodes, flattens that tree into a
 * program of small instructions, and runs the program over a text as a set of live states.
 * PatternCompiler fills a Pattern's instructions and its range sets; once compiled, a search only
 * reads them. Character sets are stored while parsing and instructions are written afterwards, so
 * copies made by a repetition share one set. Pattern and text are decoded by the same function, so
 * a broken byte reads alike in both. Parse errors and exceeded bounds leave as
 * std::invalid_argument.
 */
#include "regex_conf.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace kolv::conf {

namespace {

// Bounds that keep a hostile pattern from costing much memory or time.
constexpr int kMaxRepeat = 1000;
// Counts instructions after repetitions are written out: a{1000} alone takes 1000 of them, and
// nested counts multiply.
constexpr size_t kMaxProgram = 20000;
// Parsing and emitting both recurse once or more per group, so this bounds the stack they use.
constexpr int kMaxNesting = 200;
constexpr size_t kMaxLength = 4096;  // code points
constexpr char32_t kMaxCodePoint = 0x10FFFF;

// The code point at s[i] and its length in bytes; a byte that does not begin
// a valid UTF-8 sequence reads as U+FFFD of length 1.
char32_t codePointAt(std::string_view s, size_t i, size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length, and 0 marks a byte that cannot lead. For C3 A9 the
  // length is 2, c starts as 3, and the second byte makes it (3 << 6) | 0x29 = 0xE9.
  len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  // Checked before the loop, so a sequence cut off by the end of the text is not read past it.
  bool ok = len > 0 && i + len <= s.size();
  for (size_t k = 1; ok && k < len; ++k) {
    auto t = static_cast<unsigned char>(s[i + k]);
    if ((t & 0xC0) != 0x80) ok = false;
    c = (c << 6) | (t & 0x3F);
  }
  if (!ok) {
    len = 1;
    return 0xFFFD;
  }
  return c;
}

std::vector<char32_t> codePoints(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  // The call sets len before the loop adds it to i; it is at least 1, so the loop moves on even
  // over broken bytes.
  for (size_t i = 0, len = 0; i < s.size(); i += len) out.push_back(codePointAt(s, i, len));
  return out;
}

bool isWord(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// Sorts the ranges and joins those that overlap or touch, then returns them or their complement up
// to kMaxCodePoint. For example a-c and d-f become a-f, whose complement is 0 to '`' and 'g' to
// 0x10FFFF. No ranges at all, negated, give the whole span.
Pattern::Ranges normalized(Pattern::Ranges r, bool negate) {
  std::sort(r.begin(), r.end());
  Pattern::Ranges merged;
  for (const auto& x : r) {
    if (!merged.empty() && x.first <= merged.back().second + 1) {
      merged.back().second = std::max(merged.back().second, x.second);
    } else {
      merged.push_back(x);
    }
  }
  if (!negate) return merged;
  Pattern::Ranges out;
  char32_t next = 0;
  for (const auto& x : merged) {
    if (x.first > next) out.emplace_back(next, x.first - 1);
    next = x.second + 1;
  }
  if (next <= kMaxCodePoint) out.emplace_back(next, kMaxCodePoint);
  return out;
}

// Adds the ranges of \d \w \s (or their negations) for letter; false when
// letter names no such class.
bool classEscape(char32_t letter, Pattern::Ranges& into) {
  Pattern::Ranges r;
  switch (letter) {
    case 'd':
    case 'D':
      r = {{'0', '9'}};
      break;
    case 'w':
    case 'W':
      r = {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};
      break;
    case 's':
    case 'S':
      // Tab and newline, form feed and carriage return, and space; the vertical tab between the
      // two pairs is left out.
      r = {{'\t', '\n'}, {'\f', '\r'}, {' ', ' '}};
      break;
    default:
      return false;
  }
  // The complement is taken per escape, before it joins the others, so [\D5] is the union of all
  // non-digits and 5.
  bool negate = letter == 'D' || letter == 'W' || letter == 'S';
  for (const auto& x : normalized(std::move(r), negate)) into.push_back(x);
  return true;
}

// One node of the parsed pattern. A Set holds an index into the pattern's sets_, Cat and Alt use
// all their kids, and Repeat uses only the first.
struct Node {
  enum class Kind { Empty, Set, Any, Assert, Cat, Alt, Repeat } kind = Kind::Empty;
  std::vector<Node> kids;
  uint32_t set = 0;
  Pattern::Op assertion = Pattern::Op::Begin;
  int min = 0, max = 0;  // max < 0: no upper bound

  static Node of(Kind k) {
    Node n;
    n.kind = k;
    return n;
  }
};

}  // namespace

// Turns one pattern text into a Pattern; good for a single run(), which moves the result out. i_
// is the next unread code point, and the parsing methods leave it just past what they took.
class PatternCompiler {
 public:
  explicit PatternCompiler(std::string_view text) : s_(codePoints(text)) {}

  Pattern run() {
    if (s_.size() > kMaxLength) fail("pattern too long");
    Node root = alternation(0);
    // alternation() stops only at the end or at a ")" that no open group claims, so anything left
    // over is such a parenthesis.
    if (i_ < s_.size()) fail("unmatched )");
    emit(root);
    // Comes last, so that a jump patched to "just after" the final piece still lands on an
    // instruction.
    push({Pattern::Op::Match});
    return std::move(p_);
  }

 private:
  [[noreturn]] static void fail(const std::string& why) { throw std::invalid_argument(why); }

  bool more() const { return i_ < s_.size(); }
  bool peek(char32_t c) const { return more() && s_[i_] == c; }

  // Reads branches up to ")" or the end. An empty branch, as in "a|", becomes an empty Cat and
  // matches the empty text.
  Node alternation(int depth) {
    if (depth > kMaxNesting) fail("groups nested too deep");
    Node alt = Node::of(Node::Kind::Alt);
    alt.kids.push_back(concatenation(depth));
    while (peek('|')) {
      ++i_;
      alt.kids.push_back(concatenation(depth));
    }
    if (alt.kids.size() == 1) return std::move(alt.kids.front());
    return alt;
  }

  Node concatenation(int depth) {
    Node cat = Node::of(Node::Kind::Cat);
    while (more() && !peek('|') && !peek(')')) {
      Node atom = this->atom(depth);
      quantifiers(atom);
      cat.kids.push_back(std::move(atom));
    }
    return cat;
  }

  // Wraps atom in a Repeat when a quantifier follows. The loop then looks once more only to refuse
  // a second one: "a+?" passes, since its "?" is taken as the lazy mark, but "a**" and "a{2}{3}"
  // fail.
  void quantifiers(Node& atom) {
    bool repeated = false;
    while (more()) {
      int min = 0, max = 0;
      char32_t c = s_[i_];
      if (c == '*') {
        min = 0, max = -1, ++i_;
      } else if (c == '+') {
        min = 1, max = -1, ++i_;
      } else if (c == '?') {
        min = 0, max = 1, ++i_;
      } else if (c != '{' || !counted(min, max)) {
        return;
      }
      if (repeated) fail("bad repetition operator");
      repeated = true;
      if (peek('?')) ++i_;  // lazy: matches the same texts
      Node r = Node::of(Node::Kind::Repeat);
      r.min = min;
      r.max = max;
      r.kids.push_back(std::move(atom));
      atom = std::move(r);
    }
  }

  // {n}, {n,} or {n,m} at i_; anything else leaves i_ and is a literal "{".
  bool counted(int& min, int& max) {
    // Reads ahead with j and moves i_ only on success, so that a "{" that starts no count can
    // still be read as a literal.
    size_t j = i_ + 1;
    auto number = [&](int& out) {
      size_t start = j;
      long v = 0;
      while (j < s_.size() && s_[j] >= '0' && s_[j] <= '9') {
        // Stops growing at kMaxRepeat + 1, so a long run of digits cannot overflow and is still
        // seen as too large below.
        v = std::min<long>(v * 10 + (s_[j] - '0'), kMaxRepeat + 1L);
        ++j;
      }
      out = static_cast<int>(v);
      return j > start;
    };
    // A lower bound is required: "{,5}" is literal text.
    if (!number(min)) return false;
    max = min;
    if (j < s_.size() && s_[j] == ',') {
      ++j;
      // "{2,}" leaves max at -1, no upper bound, while "{2}" keeps max equal to min.
      if (!number(max)) max = -1;
    }
    if (j >= s_.size() || s_[j] != '}') return false;
    if (min > kMaxRepeat || max > kMaxRepeat) fail("repetition count too large");
    if (max >= 0 && max < min) fail("bad repetition count");
    i_ = j + 1;
    return true;
  }

  // Reads one item without its quantifier. The caller has checked that a character is there and
  // that it is neither "|" nor ")".
  Node atom(int depth) {
    char32_t c = s_[i_++];
    switch (c) {
      case '*':
      case '+':
      case '?':
        fail("repetition operator without an argument");
      case '(': {
        if (peek('?')) groupPrefix();
        Node inner = alternation(depth + 1);
        if (!peek(')')) fail("missing )");
        ++i_;
        // The group leaves no node of its own: nothing is captured, it only binds what it
        // encloses.
        return inner;
      }
      case '[':
        return set(charClass());
      case '.':
        return set(normalized({{'\n', '\n'}}, true));
      case '^':
        return assertion(Pattern::Op::Begin);
      case '$':
        return assertion(Pattern::Op::End);
      case '\\':
        return escape();
      default:
        return set({{c, c}});
    }
  }

  // After "(?": only a plain or a named group is read.
  void groupPrefix() {
    ++i_;
    if (peek(':')) {
      ++i_;
      return;
    }
    if (peek('P')) ++i_;
    if (!peek('<')) fail("unsupported group flags");
    ++i_;
    size_t start = i_;
    while (more() && isWord(s_[i_])) ++i_;
    // The name is checked and then dropped. Lookbehind such as "(?<=a)" ends here too, as "=" is
    // no name.
    if (i_ == start || !peek('>')) fail("bad group name");
    ++i_;
  }

  // Assertions are tried here and not in escapedChar(), so inside a class "\b" is an unknown
  // escape.
  Node escape() {
    if (!more()) fail("trailing \\");
    char32_t c = s_[i_];
    switch (c) {
      case 'A':
        ++i_;
        return assertion(Pattern::Op::Begin);
      case 'z':
        ++i_;
        return assertion(Pattern::Op::End);
      case 'b':
        ++i_;
        return assertion(Pattern::Op::WordEdge);
      case 'B':
        ++i_;
        return assertion(Pattern::Op::NotWordEdge);
      default:
        break;
    }
    Pattern::Ranges r;
    if (classEscape(c, r)) {
      ++i_;
      return set(std::move(r));
    }
    char32_t lit = escapedChar();
    return set({{lit, lit}});
  }

  // The character of an escape at i_ (after the backslash).
  char32_t escapedChar() {
    char32_t c = s_[i_++];
    switch (c) {
      case 't':
        return '\t';
      case 'n':
        return '\n';
      case 'r':
        return '\r';
      case 'f':
        return '\f';
      case 'v':
        return '\v';
      case 'x':
        return hex();
      default:
        break;
    }
    // Only ASCII characters other than letters, digits and "_" may stand for themselves, so "\."
    // is a dot while "\1" and "\q" are refused.
    if (c < 0x80 && !isWord(c)) return c;
    fail("unknown escape");
  }

  char32_t hex() {
    auto digit = [&](char32_t d) -> int {
      if (d >= '0' && d <= '9') return static_cast<int>(d - '0');
      if (d >= 'a' && d <= 'f') return static_cast<int>(d - 'a' + 10);
      if (d >= 'A' && d <= 'F') return static_cast<int>(d - 'A' + 10);
      return -1;
    };
    char32_t v = 0;
    if (peek('{')) {
      ++i_;
      size_t start = i_;
      while (more() && digit(s_[i_]) >= 0) {
        v = v * 16 + digit(s_[i_++]);
        // Tested after each digit, so v cannot overflow however many digits follow.
        if (v > kMaxCodePoint) fail("bad \\x escape");
      }
      if (i_ == start || !peek('}')) fail("bad \\x escape");
      ++i_;
      return v;
    }
    for (int k = 0; k < 2; ++k) {
      if (!more() || digit(s_[i_]) < 0) fail("bad \\x escape");
      v = v * 16 + digit(s_[i_++]);
    }
    return v;
  }

  // After "[": the ranges of the class up to its "]".
  Pattern::Ranges charClass() {
    bool negate = peek('^');
    if (negate) ++i_;
    Pattern::Ranges r;
    bool first = true;
    for (;;) {
      if (!more()) fail("missing ]");
      char32_t c = s_[i_++];
      // A "]" straight after "[" or "[^" is a member: "[]a]" holds "]" and "a".
      if (c == ']' && !first) break;
      first = false;
      char32_t lo = c;
      if (c == '\\') {
        if (!more()) fail("missing ]");
        if (classEscape(s_[i_], r)) {
          ++i_;
          continue;
        }
        lo = escapedChar();
      }
      char32_t hi = lo;
      // A "-" makes a range only when something other than "]" follows; in "[a-]" it is a plain
      // member.
      if (peek('-') && i_ + 1 < s_.size() && s_[i_ + 1] != ']') {
        ++i_;
        hi = s_[i_++];
        if (hi == '\\') {
          if (!more()) fail("missing ]");
          hi = escapedChar();
        }
        if (hi < lo) fail("bad character class range");
      }
      r.emplace_back(lo, hi);
    }
    return normalized(std::move(r), negate);
  }

  // Normalizes once more because classEscape() may hand over unsorted ranges, and inRanges() needs
  // them sorted and apart.
  Node set(Pattern::Ranges r) {
    Node n = Node::of(Node::Kind::Set);
    n.set = static_cast<uint32_t>(p_.sets_.size());
    p_.sets_.push_back(normalized(std::move(r), false));
    return n;
  }

  static Node assertion(Pattern::Op op) {
    Node n = Node::of(Node::Kind::Assert);
    n.assertion = op;
    return n;
  }

  // Returns the index of the new instruction, so that its targets can be patched once they are
  // known.
  size_t push(Pattern::Inst in) {
    if (p_.prog_.size() >= kMaxProgram) fail("pattern too large");
    p_.prog_.push_back(in);
    return p_.prog_.size() - 1;
  }
  uint32_t pc() const { return static_cast<uint32_t>(p_.prog_.size()); }

  void emit(const Node& n) {
    using Op = Pattern::Op;
    switch (n.kind) {
      case Node::Kind::Empty:
        break;
      case Node::Kind::Set:
        push({Op::Set, n.set});
        break;
      case Node::Kind::Any:
        push({Op::Any});
        break;
      case Node::Kind::Assert:
        push({n.assertion});
        break;
      case Node::Kind::Cat:
        for (const Node& k : n.kids) emit(k);
        break;
      // Each branch but the last gets a Split before it and a Jump after it. "a|b" becomes 0:
      // Split 1,3; 1: a; 2: Jump 4; 3: b, with 4 the next instruction.
      case Node::Kind::Alt: {
        std::vector<size_t> ends;
        for (size_t k = 0; k < n.kids.size(); ++k) {
          if (k + 1 == n.kids.size()) {
            emit(n.kids[k]);
            break;
          }
          size_t split = push({Op::Split, pc() + 1});
          emit(n.kids[k]);
          ends.push_back(push({Op::Jump}));
          p_.prog_[split].y = pc();
        }
        for (size_t e : ends) p_.prog_[e].x = pc();
        break;
      }
      case Node::Kind::Repeat: {
        const Node& kid = n.kids.front();
        // The required copies are written out one by one; "a+" is thus one "a" followed by the
        // loop of "a*".
        for (int k = 0; k < n.min; ++k) emit(kid);
        // "a*" becomes 0: Split 1,3; 1: a; 2: Jump 0, with 3 the way out.
        if (n.max < 0) {
          uint32_t loop = pc();
          size_t split = push({Op::Split, loop + 1});
          emit(kid);
          push({Op::Jump, loop});
          p_.prog_[split].y = pc();
        } else {
          // Each optional copy has its own Split to the common end: "a{2,4}" is a, a, Split, a,
          // Split, a, and both Splits skip to what follows.
          std::vector<size_t> skips;
          for (int k = n.min; k < n.max; ++k) {
            skips.push_back(push({Op::Split, pc() + 1}));
            emit(kid);
          }
          for (size_t s : skips) p_.prog_[s].y = pc();
        }
        break;
      }
    }
  }

  std::vector<char32_t> s_;
  size_t i_ = 0;
  Pattern p_;
};

Pattern Pattern::compile(std::string_view pattern) { return PatternCompiler(pattern).run(); }

namespace {

// The states of the automaton at one text position, without repeats.
class StateSet {
 public:
  // Room for states 0..n-1, empty.
  void reset(size_t n) {
    // Only grows, as one thread's sets serve patterns of different sizes. Old contents may stay,
    // because has() does not trust them.
    if (sparse_.size() < n) {
      sparse_.resize(n);
      dense_.resize(n);
    }
    size_ = 0;
  }
  bool insert(uint32_t s) {
    if (has(s)) return false;
    sparse_[s] = size_;
    dense_[size_++] = s;
    return true;
  }
  // A state is in the set only if both arrays agree within size_, so leftover entries do no harm
  // and clear() need only reset the count.
  bool has(uint32_t s) const { return sparse_[s] < size_ && dense_[sparse_[s]] == s; }
  void clear() { size_ = 0; }
  const uint32_t* begin() const { return dense_.data(); }
  const uint32_t* end() const { return dense_.data() + size_; }

 private:
  std::vector<uint32_t> sparse_, dense_;
  uint32_t size_ = 0;
};

// Only the last range starting at or before c can hold it. With 0-9 and a-f, "=" finds 0-9 and
// fails, as it lies above "9".
bool inRanges(const Pattern::Ranges& r, char32_t c) {
  auto it = std::upper_bound(r.begin(), r.end(), c,
                             [](char32_t v, const auto& x) { return v < x.first; });
  return it != r.begin() && c <= std::prev(it)->second;
}

}  // namespace

bool Pattern::search(std::string_view text) const {
  // Scratch space reused between searches of this thread.
  thread_local StateSet now, next;
  thread_local std::vector<uint32_t> stack;
  now.reset(prog_.size());
  next.reset(prog_.size());

  // Follows every step that consumes nothing from start; true when the match
  // state is reached. before/after: the characters around the position.
  auto add = [&](StateSet& set, uint32_t start, bool atStart, bool atEnd, bool before, bool after) {
    stack.clear();
    stack.push_back(start);
    while (!stack.empty()) {
      uint32_t pc = stack.back();
      stack.pop_back();
      // Skipping states already present keeps the work per position within the program's length
      // and ends loops that consume nothing, as in "(a*)*".
      if (!set.insert(pc)) continue;
      const Inst& in = prog_[pc];
      switch (in.op) {
        case Op::Match:
          return true;
        case Op::Jump:
          stack.push_back(in.x);
          break;
        case Op::Split:
          stack.push_back(in.y);
          stack.push_back(in.x);
          break;
        case Op::Begin:
          if (atStart) stack.push_back(pc + 1);
          break;
        case Op::End:
          if (atEnd) stack.push_back(pc + 1);
          break;
        case Op::WordEdge:
          if (before != after) stack.push_back(pc + 1);
          break;
        case Op::NotWordEdge:
          if (before == after) stack.push_back(pc + 1);
          break;
        case Op::Set:
        case Op::Any:
          break;
      }
    }
    return false;
  };

  size_t pos = 0;
  bool before = false;
  for (;;) {
    const bool atEnd = pos == text.size();
    size_t len = 0;
    char32_t c = atEnd ? 0 : codePointAt(text, pos, len);
    const bool after = !atEnd && isWord(c);
    // now already holds the states carried over by the previous character; adding state 0 starts a
    // new attempt here. For "ab" in "xab", the position of "b" holds state 1 from "a" as well as
    // state 0.
    if (add(now, 0, pos == 0, atEnd, before, after)) return true;  // a match may begin anywhere
    // Checked after the add, so "^$" or "a*" can match an empty text.
    if (atEnd) return false;
    next.clear();
    const size_t to = pos + len;
    // The states added to next belong to position to, so they need the same end and word facts the
    // next round will work out for it; a state is not looked at twice there.
    const bool afterNext = to < text.size() && isWord(static_cast<unsigned char>(text[to]));
    for (uint32_t pc : now) {
      const Inst& in = prog_[pc];
      bool step = (in.op == Op::Set && inRanges(sets_[in.x], c)) || (in.op == Op::Any && c != '\n');
      if (!step) continue;
      // Word characters are ASCII, so one byte tells what follows.
      if (add(next, pc + 1, false, to == text.size(), after, afterNext)) return true;
    }
    std::swap(now, next);
    before = after;
    pos = to;
  }
}

}  // namespace kolv::conf

/*
 * Implements a JSON value tree whose arrays and objects live in counted nodes, together with its
 * decoder and encoder. Copying a container adds a reference to its node, unless that node is
 * pinned, in which case Impl::clone builds a fresh one; Ref::mut splits off a private node before
 * a write. For decoding, the RapidJSON reader drives Builder, which keeps one frame per open
 * container and hands each finished value to the frame below it. The encoder and the walks in Impl
 * keep pending work in vectors, so nesting costs heap and not call stack.
 */
#include "json.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

namespace kolv::json {

// The container walks, each with an explicit stack.
struct Impl {
  template <class T>
  using Node = Value::Node<T>;
  using ArrayNode = Node<Array>;
  using ObjectNode = Node<Object>;

  // A container node of either kind, as the walks keep them.
  struct Any {
    // At most one of the two is set. Both are null for a scalar and for an array or object whose
    // handle was moved from.
    ArrayNode* a = nullptr;
    ObjectNode* o = nullptr;
  };

  static Any nodeOf(const Value& v) {
    if (auto* r = std::get_if<Value::Ref<Array>>(&v.v_)) return {r->n_, nullptr};
    if (auto* r = std::get_if<Value::Ref<Object>>(&v.v_)) return {nullptr, r->n_};
    return {};
  }

  // Looks at this one node and not below it. That is enough because a container that takes in a
  // pinned value, through a constructor or a mutable accessor, is pinned itself.
  static bool pinned(const Value& v) {
    Any n = nodeOf(v);
    return (n.a && n.a->pinned) || (n.o && n.o->pinned);
  }

  template <class T>
  static T& raw(Value::Ref<T>& r) {
    // Still splits a shared node and creates one for an empty handle, but leaves the pinned flag
    // alone. The reference must not be kept once the value can be copied, since the copy would
    // share the node it points into.
    return r.mut(false);
  }
  static Array& rawItems(Value& v) { return raw(std::get<Value::Ref<Array>>(v.v_)); }
  static Object& rawMembers(Value& v) { return raw(std::get<Value::Ref<Object>>(v.v_)); }

  // Takes the container out of v (leaving v an empty handle) and drops one
  // reference; a node whose last reference goes is queued for freeing.
  static void unhook(Value& v, std::vector<Any>& work) {
    if (auto* r = std::get_if<Value::Ref<Array>>(&v.v_)) {
      // The handle is emptied even when other holders remain, so its destructor later finds null
      // and does not count down twice. fetch_sub returns the old count, so 1 means this was the
      // last reference.
      if (ArrayNode* n = std::exchange(r->n_, nullptr); n && n->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        work.push_back({n, nullptr});
    } else if (auto* r = std::get_if<Value::Ref<Object>>(&v.v_)) {
      if (ObjectNode* n = std::exchange(r->n_, nullptr); n && n->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        work.push_back({nullptr, n});
    }
  }

  // Frees a node whose last reference is gone, and every node below it that
  // only it held.
  static void free(Any first) {
    std::vector<Any> work{first};
    while (!work.empty()) {
      Any n = work.back();
      work.pop_back();
      if (n.a) {
        // Children are detached before the delete, so destroying the vector meets only empty
        // handles and does not re-enter free. For [[[]]] the queue holds one node at a time, where
        // plain destructors would nest three deep.
        for (Value& e : n.a->data) unhook(e, work);
        delete n.a;
      } else {
        for (Member& m : n.o->data) unhook(m.second, work);
        delete n.o;
      }
    }
  }

  // A copy of one element: shared, unless its container is pinned; then a
  // fresh node is made and queued for filling.
  struct Fill {
    // Neither pointer carries a reference: the source tree keeps "from" alive, and the new tree
    // owns "to". Nodes sit on the heap, so "to" stays valid when the Value holding it moves into
    // its parent.
    Any from;
    Any to;
  };
  static Value share(const Value& e, std::vector<Fill>& work) {
    Any n = nodeOf(e);
    if (n.a && n.a->pinned) {
      auto* fresh = new ArrayNode;
      Value out;
      out.v_.emplace<Value::Ref<Array>>(fresh);
      // out already owns fresh, so a push that throws frees it. The new node stays empty until the
      // loop in clone reaches this entry.
      work.push_back({n, {fresh, nullptr}});
      return out;
    }
    if (n.o && n.o->pinned) {
      auto* fresh = new ObjectNode;
      Value out;
      out.v_.emplace<Value::Ref<Object>>(fresh);
      work.push_back({n, {nullptr, fresh}});
      return out;
    }
    Value out;
    if (n.a) {
      n.a->refs.fetch_add(1, std::memory_order_relaxed);
      out.v_.emplace<Value::Ref<Array>>(n.a);
    } else if (n.o) {
      n.o->refs.fetch_add(1, std::memory_order_relaxed);
      out.v_.emplace<Value::Ref<Object>>(n.o);
    } else {
      // An empty container handle lands here too, and its Ref copy stops at the null check. Pinned
      // nodes were handled above, so this assignment cannot start a nested clone.
      out.v_ = e.v_;  // a scalar
    }
    return out;
  }

  // A fresh, unpinned copy of a node's level; pinned nodes below are copied
  // too, everything else below is shared.
  template <class T>
  static Node<T>* clone(const Node<T>* src) {
    auto* top = new Node<T>;
    Value owner;  // frees the partial copy if an allocation fails
    owner.v_.emplace<Value::Ref<T>>(top);
    std::vector<Fill> work;
    if constexpr (std::is_same_v<T, Array>) {
      // The const_cast only makes src fit into Any; the loop reads "from" and writes "to".
      work.push_back({{const_cast<ArrayNode*>(src), nullptr}, {top, nullptr}});
    } else {
      work.push_back({{nullptr, const_cast<ObjectNode*>(src)}, {nullptr, top}});
    }
    while (!work.empty()) {
      Fill f = work.back();
      work.pop_back();
      if (f.from.a) {
        f.to.a->data.reserve(f.from.a->data.size());
        for (const Value& e : f.from.a->data) f.to.a->data.push_back(share(e, work));
      } else {
        f.to.o->data.reserve(f.from.o->data.size());
        for (const Member& m : f.from.o->data) f.to.o->data.emplace_back(m.first, share(m.second, work));
      }
    }
    // Takes the node back from owner without lowering its count, so the caller receives the one
    // reference the node was created with.
    std::get<Value::Ref<T>>(owner.v_).n_ = nullptr;
    return top;
  }

  // Works through pairs on a stack and stops at the first difference. Member order counts, so
  // {"a":1,"b":2} differs from {"b":2,"a":1}, and numbers compare by text, so 1.0 differs from 1.
  static bool equal(const Value& x, const Value& y) {
    std::vector<std::pair<const Value*, const Value*>> work{{&x, &y}};
    while (!work.empty()) {
      auto [a, b] = work.back();
      work.pop_back();
      if (a->type() != b->type()) return false;
      switch (a->type()) {
        case Type::Array: {
          // One node on both sides needs no walk. Two moved-from handles match here as well, both
          // being null.
          if (nodeOf(*a).a == nodeOf(*b).a) break;
          const Array& l = a->items();
          const Array& r = b->items();
          if (l.size() != r.size()) return false;
          for (size_t i = 0; i < l.size(); ++i) work.emplace_back(&l[i], &r[i]);
          break;
        }
        case Type::Object: {
          if (nodeOf(*a).o == nodeOf(*b).o) break;
          const Object& l = a->members();
          const Object& r = b->members();
          if (l.size() != r.size()) return false;
          for (size_t i = 0; i < l.size(); ++i) {
            if (l[i].first != r[i].first) return false;
            work.emplace_back(&l[i].second, &r[i].second);
          }
          break;
        }
        case Type::Null:
          break;
        case Type::Bool:
          if (a->boolean() != b->boolean()) return false;
          break;
        case Type::Number:
          if (a->numberText() != b->numberText()) return false;
          break;
        case Type::String:
          if (a->str() != b->str()) return false;
          break;
      }
    }
    return true;
  }
};

// Sharing is one relaxed increment, which suffices because o already keeps the node alive. A
// pinned node is cloned instead, so the copy cannot see writes made through a reference handed out
// earlier.
template <class T>
Value::Ref<T>::Ref(const Ref& o) : n_(nullptr) {
  if (!o.n_) return;
  if (o.n_->pinned) {
    n_ = Impl::clone(o.n_);
    return;
  }
  o.n_->refs.fetch_add(1, std::memory_order_relaxed);
  n_ = o.n_;
}

template <class T>
Value::Ref<T>::~Ref() {
  // The release half publishes this holder's use of the node, and the acquire half lets the last
  // holder see the others' before it frees.
  if (!n_ || n_->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if constexpr (std::is_same_v<T, Array>) {
    Impl::free({n_, nullptr});
  } else {
    Impl::free({nullptr, n_});
  }
}

template <class T>
const T& Value::Ref<T>::get() const {
  // One empty container per type lasts for the rest of the program, so reading a moved-from handle
  // allocates nothing and the returned reference does not dangle.
  static const T kEmpty;
  return n_ ? n_->data : kEmpty;
}

// Gives the data of a node that this handle alone holds. With a count of 2, the clone starts at 1
// and the old node drops to 1 for the other holder. The clone is made before n_ changes, so a
// failed allocation leaves the handle as it was.
template <class T>
T& Value::Ref<T>::mut(bool pin) {
  if (!n_) {
    n_ = new Node<T>;
  } else if (n_->refs.load(std::memory_order_acquire) != 1) {
    Node<T>* own = Impl::clone(n_);
    Ref old(std::exchange(n_, own));  // drops our share of the old node
  }
  // Set only once the node is ours alone. Since the copy paths clone a pinned node, its count
  // stays at 1 from here on.
  if (pin) n_->pinned = true;
  return n_->data;
}

// The header only declares these members, so other source files link against the two instances
// made here.
template class Value::Ref<Array>;
template class Value::Ref<Object>;

// A container that holds a pinned one is pinned too: sharing it would share
// what a mutable reference may still reach.
Value::Value(Array a) {
  auto* n = new Node<Array>;
  n->data = std::move(a);
  // Checking the direct elements is enough, since each of them was pinned by the same rule if it
  // holds a pinned container.
  n->pinned = std::any_of(n->data.begin(), n->data.end(), Impl::pinned);
  v_.emplace<Ref<Array>>(n);
}

Value::Value(Object o) {
  auto* n = new Node<Object>;
  n->data = std::move(o);
  n->pinned = std::any_of(n->data.begin(), n->data.end(), [](const Member& m) { return Impl::pinned(m.second); });
  v_.emplace<Ref<Object>>(n);
}

Value Value::number(std::string text) {
  Value v;
  v.v_ = Num{std::move(text)};
  return v;
}

std::optional<int64_t> Value::asInt64() const {
  if (!isNumber()) return std::nullopt;
  const std::string& t = numberText();
  int64_t out = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  // The whole text must be consumed: "5.0" stops at the point and "5e2" at the e, so both give
  // nullopt, as does a value outside 64 bits.
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return out;
}

std::optional<int64_t> Value::asInteger() const {
  // The exact path goes first. "9223372036854775807" passes here, but as a double it would round
  // to 2^63 and be refused below.
  if (auto i = asInt64()) return i;
  auto d = asDouble();
  // 2^63 is exactly representable; anything at or past it is out of range.
  if (!d || std::floor(*d) != *d || *d >= 9223372036854775808.0 || *d < -9223372036854775808.0)
    return std::nullopt;
  // The checks above keep this cast defined. "5e2" arrives as 500.0 and gives 500, while "5.5"
  // fails the floor test, and so would a NaN.
  return static_cast<int64_t>(*d);
}

std::optional<double> Value::asDouble() const {
  if (!isNumber()) return std::nullopt;
  const std::string& t = numberText();
  double out = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  // A magnitude beyond double, such as "1e400", gives nullopt and not infinity.
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return out;
}

const Value* Value::find(std::string_view key) const {
  if (!isObject()) return nullptr;
  for (const auto& m : members())
    if (m.first == key) return &m.second;
  return nullptr;
}

// Goes through the mutable members(), so it splits and pins the object even when the key is
// absent. The pointer lasts until members are added or removed.
Value* Value::find(std::string_view key) {
  if (!isObject()) return nullptr;
  for (auto& m : members())
    if (m.first == key) return &m.second;
  return nullptr;
}

// On a value that is not an object, members() throws std::bad_variant_access. Appending may move
// the other members, so pointers from an earlier find must be fetched again.
Value& Value::set(std::string_view key, Value v) {
  if (Value* old = find(key)) {
    *old = std::move(v);
    return *old;
  }
  auto& ms = members();
  ms.emplace_back(std::string(key), std::move(v));
  return ms.back().second;
}

// Pins the object even if nothing matches. Removal shifts later members down, so earlier pointers
// into the object no longer hold.
bool Value::erase(std::string_view key) {
  if (!isObject()) return false;
  auto& ms = members();
  auto n = std::erase_if(ms, [&](const Member& m) { return m.first == key; });
  return n > 0;
}

// Throws std::bad_variant_access unless this is an array. Growth may move the elements, which ends
// earlier references to them.
Value& Value::push(Value v) {
  auto& a = items();
  a.push_back(std::move(v));
  return a.back();
}

size_t Value::size() const {
  if (isArray()) return items().size();
  if (isObject()) return members().size();
  // Scalars count as 0, and so does a string of whatever length.
  return 0;
}

bool Value::operator==(const Value& o) const { return Impl::equal(*this, o); }

namespace {

// SAX handler that builds Values on an explicit stack, so deep input cannot
// exhaust the call stack while building (the reader itself is iterative).
constexpr size_t kMaxDepth = 10000;

// Escapes of a lone surrogate ("\udc00") reach us as the three bytes ED A0..BF
// xx, which are not UTF-8; a pair comes already joined into four bytes.
bool surrogate(const char* s, size_t n) {
  // ED never occurs as a continuation byte, so each hit starts a character. The second byte
  // decides: U+D55C is ED 95 9C and passes, while U+DC00 is ED B0 80 and is caught.
  for (const char* p = s; (p = static_cast<const char*>(std::memchr(p, '\xed', n - (p - s)))) != nullptr; ++p) {
    if (p + 1 < s + n && static_cast<unsigned char>(p[1]) >= 0xa0) return true;
  }
  return false;
}

// Receives the reader's events in document order. A handler that returns false makes the reader
// stop with a termination error, and decode then asks why() for the reason.
class Builder {
 public:
  bool Null() { return put(Value()); }
  bool Bool(bool b) { return put(Value(b)); }
  bool Int(int) { return false; }  // numbers arrive as text only
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    return put(Value::number(std::string(s, n)));
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    if (!text(s, n)) return false;
    return put(Value(std::string(s, n)));
  }
  bool StartObject() {
    if (!room()) return false;
    stack_.push_back(Frame{Value::object(), {}, {}});
    return true;
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (!text(s, n)) return false;
    // The key waits in the object's own frame while a nested value is built in frames above it;
    // put uses it when that value is complete.
    stack_.back().key.assign(s, n);
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() {
    if (!room()) return false;
    stack_.push_back(Frame{Value::array(), {}, {}});
    return true;
  }
  bool EndArray(rapidjson::SizeType) { return close(); }

  // Moves the root out, so it is meant to be called once, after a successful parse.
  Value take() { return std::move(root_); }
  // Why the builder stopped the reader.
  const char* why() const { return why_; }

 private:
  struct Frame {
    Value v;
    std::string key;
    // Key positions, once an object is large enough that a linear search
    // for duplicates would make decoding quadratic.
    std::unordered_map<std::string, size_t> index;
  };
  static constexpr size_t kIndexFrom = 16;
  bool room() {
    // Checked before the push, so 10000 containers may be open at once and the next one is
    // refused.
    if (stack_.size() < kMaxDepth) return true;
    why_ = "nesting too deep";
    return false;
  }
  bool text(const char* s, size_t n) {
    if (!surrogate(s, n)) return true;
    why_ = "a lone surrogate in a string";
    return false;
  }
  bool close() {
    // The value leaves its frame before the pop destroys it. put then sees the parent on top, or
    // an empty stack when this was the root.
    Value v = std::move(stack_.back().v);
    stack_.pop_back();
    return put(std::move(v));
  }
  // The values are new and ours alone, so they are filled without pinning.
  bool put(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    if (f.v.isArray()) {
      Impl::rawItems(f.v).push_back(std::move(v));
      return true;
    }
    Object& ms = Impl::rawMembers(f.v);
    if (ms.size() < kIndexFrom) {
      // For {"a":1,"b":2,"a":3} the third value replaces the first in place, giving {"a":3,"b":2}.
      auto old = std::find_if(ms.begin(), ms.end(), [&](const Member& m) { return m.first == f.key; });
      if (old != ms.end()) {
        old->second = std::move(v);
      } else {
        ms.emplace_back(std::move(f.key), std::move(v));
      }
      return true;
    }
    // Built once, when a key arrives with 16 members present, and it records positions 0 to 15.
    // Members are only appended during decoding, so stored positions stay right.
    if (f.index.empty()) {
      for (size_t i = 0; i < ms.size(); ++i) f.index.emplace(ms[i].first, i);
    }
    // The key is copied into the index because the member below takes the original. The position
    // offered is the one the append will fill: 16 for the first new key after the index is built.
    auto [at, fresh] = f.index.emplace(f.key, ms.size());
    if (fresh) {
      ms.emplace_back(std::move(f.key), std::move(v));
    } else {
      ms[at->second].second = std::move(v);
    }
    return true;
  }
  std::vector<Frame> stack_;
  Value root_;
  const char* why_ = "stopped";
};

// Numbers arrive through RawNumber with their text, parsing ends after the first value, and the
// reader keeps its nesting off the call stack. Encoding validation covers raw bytes, while
// surrogate() covers escapes.
constexpr unsigned kParseFlags = rapidjson::kParseNumbersAsStringsFlag |
                                 rapidjson::kParseStopWhenDoneFlag |
                                 rapidjson::kParseValidateEncodingFlag |
                                 rapidjson::kParseIterativeFlag;

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

void scalar(Writer& w, const Value& v) {
  switch (v.type()) {
    case Type::Null:
      w.Null();
      break;
    case Type::Bool:
      w.Bool(v.boolean());
      break;
    case Type::Number:
      // Written verbatim, so a text given to Value::number reaches the output unchecked.
      w.RawValue(v.numberText().data(), v.numberText().size(), rapidjson::kNumberType);
      break;
    case Type::String:
      w.String(v.str().data(), static_cast<rapidjson::SizeType>(v.str().size()));
      break;
    case Type::Array:
    case Type::Object:
      break;
  }
}

// Depth first with an explicit stack; each open container is a frame.
void write(Writer& w, const Value& root, bool sortKeys) {
  struct Frame {
    // Points into the tree being written, which must not change until write returns. Access is
    // const, so encoding pins nothing.
    const Value* v;
    size_t next;
    std::vector<const Member*> order;  // members in key order, when sorting
  };
  std::vector<Frame> stack;
  auto open = [&](const Value& v) {
    if (v.isArray()) {
      w.StartArray();
      stack.push_back(Frame{&v, 0, {}});
    } else if (v.isObject()) {
      w.StartObject();
      Frame f{&v, 0, {}};
      if (sortKeys) {
        f.order.reserve(v.members().size());
        for (const auto& m : v.members()) f.order.push_back(&m);
        // A stable sort keeps members with equal keys in their stored order; an object built from
        // a member list can hold such duplicates.
        std::stable_sort(f.order.begin(), f.order.end(),
                         [](const Member* a, const Member* b) { return a->first < b->first; });
      }
      stack.push_back(std::move(f));
    } else {
      scalar(w, v);
    }
  };
  open(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.v->isArray()) {
      if (f.next == f.v->items().size()) {
        w.EndArray();
        stack.pop_back();
        continue;
      }
      open(f.v->items()[f.next++]);  // may grow the stack: f is not used after
      continue;
    }
    if (f.next == f.v->members().size()) {
      w.EndObject();
      stack.pop_back();
      continue;
    }
    // Refers to the member in the tree, not to the frame, so it stays valid when open grows the
    // stack. next is advanced first because f may not survive that call.
    const Member& m = sortKeys ? *f.order[f.next] : f.v->members()[f.next];
    ++f.next;
    w.Key(m.first.data(), static_cast<rapidjson::SizeType>(m.first.size()));
    open(m.second);
  }
}

}  // namespace

// The stream is bounded by the length, so text needs no terminating null. A failed parse discards
// whatever Builder had built so far.
std::optional<Value> decode(std::string_view text, std::string* error) {
  rapidjson::MemoryStream ms(text.data(), text.size());
  rapidjson::Reader reader;
  Builder b;
  rapidjson::ParseResult r = reader.Parse<kParseFlags>(ms, b);
  if (r.IsError()) {
    // Termination means a Builder handler refused the input, so its reason is reported; other
    // codes take the RapidJSON message.
    if (error && r.Code() == rapidjson::kParseErrorTermination) {
      *error = std::string(b.why()) + " at offset " + std::to_string(r.Offset());
    } else if (error) {
      *error = std::string(rapidjson::GetParseError_En(r.Code())) + " at offset " +
               std::to_string(r.Offset());
    }
    return std::nullopt;
  }
  return b.take();
}

std::string encode(const Value& v, bool sortKeys) {
  rapidjson::StringBuffer buf;
  Writer w(buf);
  write(w, v, sortKeys);
  return std::string(buf.GetString(), buf.GetSize());
}

// Uses the same writer as encode, so the escaping matches that of strings inside a document.
std::string quote(std::string_view s) {
  rapidjson::StringBuffer buf;
  Writer w(buf);
  w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
  return std::string(buf.GetString(), buf.GetSize());
}

const char* typeName(Type t) {
  switch (t) {
    case Type::Null: return "null";
    case Type::Bool: return "boolean";
    case Type::Number: return "number";
    case Type::String: return "string";
    case Type::Array: return "array";
    case Type::Object: return "object";
  }
  // Reached only for a value outside the enumeration.
  return "?";
}

}  // namespace kolv::json

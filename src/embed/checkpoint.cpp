/*
 * Reads the float weights of a torch.save zip archive into a map from name to tensor, without
 * running anything the pickle names. The two read_checkpoint functions open the archive and hand
 * it to read_zip, which finds data.pkl and wraps the archive in a ZipStorage. Machine interprets
 * the pickle and yields mere descriptions of tensors (storage key, offset, shape, stride);
 * materialize then checks each one against its storage and fetches the numbers, in place from a
 * mapped file where it can. Failures travel as Result errors, and one bad tensor refuses the whole
 * checkpoint.
 */
#include "embed/checkpoint.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "utils/fs.hpp"

namespace velkor::embed {
namespace {

// Bounds of what a state dict needs; past them the input is refused instead of filling memory.
constexpr std::size_t kMaxStack = 1 << 16;
// memo_put grows the memo to index + 1 slots, so without this bound a single four-byte index could
// ask for billions of pointers.
constexpr std::size_t kMaxMemo = 1 << 20;
constexpr std::size_t kMaxDims = 8;
// Applies to a tensor's element count, a storage's element count and each stride; as floats it is
// 8 GiB.
constexpr std::int64_t kMaxElements = std::int64_t{1} << 31;

VelkorError checkpoint_error(std::string what) { return VelkorError::io("checkpoint: " + std::move(what)); }

// Int64 is known so that a pickle with integer tensors still parses; read_state_dict_pickle then
// leaves those tensors out.
enum class DType { Float32, Float16, Int64 };

struct Value;
using Ptr = std::shared_ptr<Value>;
struct Global {
  std::string module;
  std::string name;
};
// Names an archive entry without holding its bytes. numel counts elements, not bytes, and is the
// pickle's own claim, which materialize compares with the entry.
struct Storage {
  DType dtype;
  std::string key;
  std::int64_t numel;
};
// offset and stride count elements of the storage. Several tensors may name one storage, and each
// becomes its own FloatTensor.
struct Tensor {
  Storage storage;
  std::int64_t offset;
  std::vector<std::int64_t> shape;
  std::vector<std::int64_t> stride;
};
// Lies on the same stack as the values and shows where a run of items starts. pop and tuple_of
// refuse it, so it cannot end up inside a container.
struct Mark {};
struct None {};
struct Tuple {
  std::vector<Ptr> items;
};
struct List {
  std::vector<Ptr> items;
};
// Pairs in the order they were set, repeated keys included; the later one wins when the tensor map
// is filled.
struct Dict {
  std::vector<std::pair<Ptr, Ptr>> items;
};
// One pickle object. Objects are shared by pointer, so an item added through the stack is also
// seen through the memo and through each container holding the same object.
struct Value {
  std::variant<None, Mark, bool, std::int64_t, double, std::string, Tuple, List, Dict, Global, Storage, Tensor> v;
};

// T has to be one of the variant's types; callers cast numbers to std::int64_t first, because an
// unsigned 64-bit value fits no alternative without narrowing.
template <typename T>
Ptr make(T value) {
  return std::make_shared<Value>(Value{std::move(value)});
}

// Any other storage class, DoubleStorage for example, gives nothing, and allowed_global then
// refuses it and with it the checkpoint.
std::optional<DType> storage_type(const Global& g) {
  if (g.module != "torch") return std::nullopt;
  if (g.name == "FloatStorage") return DType::Float32;
  if (g.name == "HalfStorage") return DType::Float16;
  if (g.name == "LongStorage") return DType::Int64;
  return std::nullopt;
}

// The complete list of names a pickle may mention. Nothing is imported: a Global is just two
// strings that reduce and persistent_id compare, so a new name here also needs handling there.
bool allowed_global(const Global& g) {
  return (g.module == "collections" && g.name == "OrderedDict") ||
         (g.module == "torch._utils" && g.name == "_rebuild_tensor_v2") || storage_type(g).has_value();
}

std::size_t elem_size(DType t) { return t == DType::Float32 ? 4 : t == DType::Float16 ? 2 : 8; }

// Widens a 16-bit float exactly: the exponent bias goes from 15 to 127 and the mantissa moves up
// 13 bits. 0xC000 has exponent 16, which becomes 128, giving -2.
float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = (h & 0x8000u) << 16;
  std::uint32_t exp = (h >> 10) & 0x1F;
  std::uint32_t mant = h & 0x3FF;
  std::uint32_t bits;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {
      // A subnormal half is a normal float, so the mantissa is shifted until its leading bit
      // reaches bit 10, lowering the exponent each time. 0x0001 takes ten shifts, from 113 to 103,
      // which is 2^-24.
      exp = 127 - 15 + 1;
      while ((mant & 0x400) == 0) {
        mant <<= 1;
        --exp;
      }
      mant &= 0x3FF;
      bits = sign | (exp << 23) | (mant << 13);
    }
  } else if (exp == 31) {
    // Infinity stays infinity, and a NaN keeps its mantissa bits.
    bits = sign | 0x7F800000u | (mant << 13);
  } else {
    bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
  }
  return std::bit_cast<float>(bits);
}

// The unsigned number in the n (at most 8) little-endian bytes at p.
std::uint64_t little_endian(const char* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(p[i])) << (8 * i);
  return v;
}

// A cursor over the pickle bytes, which it views and does not copy: they must outlive it. A read
// that does not fit fails and leaves the position where it was.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  // pos_ stays within the data, so the subtraction cannot wrap, whereas pos_ + n could for a huge
  // n.
  bool has(std::size_t n) const { return data_.size() - pos_ >= n; }
  Result<std::uint8_t> byte() {
    if (!has(1)) return fail(checkpoint_error("pickle ends early"));
    return static_cast<std::uint8_t>(data_[pos_++]);
  }
  Result<std::string_view> bytes(std::size_t n) {
    if (!has(n)) return fail(checkpoint_error("pickle ends early"));
    auto out = data_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  Result<std::uint64_t> little(std::size_t n) {
    auto b = bytes(n);
    if (!b) return fail(b.error());
    return little_endian(b->data(), n);
  }
  // The newline is consumed but not returned.
  Result<std::string_view> line() {
    const auto end = data_.find('\n', pos_);
    if (end == std::string_view::npos) return fail(checkpoint_error("pickle ends early"));
    auto out = data_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return out;
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

// A stack machine for the pickle opcodes a state dict uses. stack_ holds the operands and memo_
// the objects that later opcodes fetch again by number; tensor bytes are not read here.
class Machine {
 public:
  Machine(std::string_view pickle, StorageSource& storage) : in_(pickle), storage_(storage) {}
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;
  // A container can only come to hold itself through the memo: emptying the memoized containers breaks
  // every cycle a crafted pickle made, so nothing outlives the machine.
  ~Machine() {
    for (auto& p : memo_) {
      if (!p) continue;
      if (auto* t = std::get_if<Tuple>(&p->v)) t->items.clear();
      if (auto* l = std::get_if<List>(&p->v)) l->items.clear();
      if (auto* d = std::get_if<Dict>(&p->v)) d->items.clear();
    }
  }

  // Runs until the stop opcode, which must find exactly one object, the result. A step pushes at
  // most one object, so checking the depth after it lets the stack pass the limit by no more than
  // one.
  Result<Ptr> run() {
    while (true) {
      auto op = in_.byte();
      if (!op) return fail(op.error());
      if (*op == '.') {
        if (stack_.size() != 1) return fail(checkpoint_error("pickle stops with a stack of " + std::to_string(stack_.size())));
        return stack_.back();
      }
      if (auto st = step(*op); !st) return fail(st.error());
      if (stack_.size() > kMaxStack) return fail(checkpoint_error("pickle stack too deep"));
    }
  }

 private:
  Status push(Ptr p) {
    stack_.push_back(std::move(p));
    return {};
  }
  Result<Ptr> pop() {
    if (stack_.empty()) return fail(checkpoint_error("pickle pops an empty stack"));
    auto p = std::move(stack_.back());
    stack_.pop_back();
    if (std::holds_alternative<Mark>(p->v)) return fail(checkpoint_error("pickle uses a mark as a value"));
    return p;
  }
  // Takes the items above the nearest mark and removes the mark too. They come off last first, so
  // the copy is made in reverse to restore the order they were pushed in.
  Result<std::vector<Ptr>> pop_to_mark() {
    std::vector<Ptr> items;
    while (true) {
      if (stack_.empty()) return fail(checkpoint_error("pickle has no mark"));
      auto p = std::move(stack_.back());
      stack_.pop_back();
      if (std::holds_alternative<Mark>(p->v)) break;
      items.push_back(std::move(p));
    }
    return std::vector<Ptr>(items.rbegin(), items.rend());
  }
  // Stores the top object and leaves it on the stack; a used index is overwritten.
  Status memo_put(std::uint64_t index) {
    if (stack_.empty()) return fail(checkpoint_error("pickle memoizes an empty stack"));
    if (index >= kMaxMemo) return fail(checkpoint_error("pickle memo index too large"));
    if (memo_.size() <= index) memo_.resize(index + 1);
    memo_[index] = stack_.back();
    return {};
  }
  Status memo_get(std::uint64_t index) {
    if (index >= memo_.size() || !memo_[index]) return fail(checkpoint_error("pickle reads an unset memo slot"));
    return push(memo_[index]);
  }
  // Checks all n items before shrinking the stack; the top one becomes the last of the tuple.
  Status tuple_of(std::size_t n) {
    if (stack_.size() < n) return fail(checkpoint_error("pickle tuple needs more values"));
    Tuple t;
    for (std::size_t i = stack_.size() - n; i < stack_.size(); ++i) {
      if (std::holds_alternative<Mark>(stack_[i]->v)) return fail(checkpoint_error("pickle uses a mark as a value"));
      t.items.push_back(stack_[i]);
    }
    stack_.resize(stack_.size() - n);
    return push(make(std::move(t)));
  }
  Status global(std::string module, std::string name) {
    Global g{std::move(module), std::move(name)};
    if (!allowed_global(g)) return fail(checkpoint_error(fmt::format("refused global {}.{}", g.module, g.name)));
    return push(make(std::move(g)));
  }
  // items alternates key and value, so an odd count is refused as well as a target that is not a
  // Dict. Changing the object in place makes the new entries visible to all its holders.
  Status set_items(Ptr target, std::vector<Ptr> items) {
    auto* dict = std::get_if<Dict>(&target->v);
    if (dict == nullptr || items.size() % 2 != 0) return fail(checkpoint_error("pickle sets items on a non-dictionary"));
    for (std::size_t i = 0; i < items.size(); i += 2) dict->items.emplace_back(items[i], items[i + 1]);
    return {};
  }

  static Result<std::int64_t> as_int(const Ptr& p) {
    if (const auto* i = std::get_if<std::int64_t>(&p->v)) return *i;
    return fail(checkpoint_error("expected an integer"));
  }
  // The bound on the rank also bounds the per-dimension loops in materialize.
  static Result<std::vector<std::int64_t>> as_ints(const Ptr& p) {
    const auto* t = std::get_if<Tuple>(&p->v);
    if (t == nullptr || t->items.size() > kMaxDims) return fail(checkpoint_error("expected a tuple of at most 8 integers"));
    std::vector<std::int64_t> out;
    for (const auto& item : t->items) {
      auto v = as_int(item);
      if (!v) return fail(v.error());
      out.push_back(*v);
    }
    return out;
  }

  // The arguments lie on top of the callable, so they are popped first. Comparing the name alone
  // is enough, since global() is the one place that creates a Global and it has already checked
  // the module.
  Status reduce() {
    auto args = pop();
    if (!args) return fail(args.error());
    auto callable = pop();
    if (!callable) return fail(callable.error());
    const auto* g = std::get_if<Global>(&(*callable)->v);
    const auto* t = std::get_if<Tuple>(&(*args)->v);
    if (g == nullptr || t == nullptr) return fail(checkpoint_error("pickle calls something that is not a known global"));
    if (g->name == "OrderedDict") {
      if (!t->items.empty()) return fail(checkpoint_error("OrderedDict with arguments"));
      return push(make(Dict{}));
    }
    // A storage class may be named but not called, so it ends here. Tensor arguments after the
    // fourth are accepted and ignored.
    if (g->name != "_rebuild_tensor_v2" || t->items.size() < 4) return fail(checkpoint_error("pickle calls " + g->name));
    const auto* storage = std::get_if<Storage>(&t->items[0]->v);
    if (storage == nullptr) return fail(checkpoint_error("tensor without a storage"));
    auto offset = as_int(t->items[1]);
    auto shape = as_ints(t->items[2]);
    auto stride = as_ints(t->items[3]);
    if (!offset || !shape || !stride) return fail(checkpoint_error("tensor with a bad offset, shape or stride"));
    // materialize and is_row_major index stride by the dimensions of shape, so both need the same
    // length.
    if (shape->size() != stride->size()) return fail(checkpoint_error("tensor shape and stride differ in rank"));
    return push(make(Tensor{*storage, *offset, std::move(*shape), std::move(*stride)}));
  }

  // Turns the five-part record ("storage", type, key, fourth item, element count) into a Storage.
  // The fourth item is not looked at, so any value there is accepted.
  Status persistent_id() {
    auto pid = pop();
    if (!pid) return fail(pid.error());
    const auto* t = std::get_if<Tuple>(&(*pid)->v);
    if (t == nullptr || t->items.size() != 5) return fail(checkpoint_error("persistent id is not a storage record"));
    const auto* tag = std::get_if<std::string>(&t->items[0]->v);
    const auto* type = std::get_if<Global>(&t->items[1]->v);
    const auto* key = std::get_if<std::string>(&t->items[2]->v);
    auto numel = as_int(t->items[4]);
    if (tag == nullptr || *tag != "storage" || type == nullptr || key == nullptr || !numel || *numel < 0) {
      return fail(checkpoint_error("persistent id is not a storage record"));
    }
    auto dtype = storage_type(*type);
    if (!dtype) return fail(checkpoint_error("persistent id names " + type->name));
    return push(make(Storage{*dtype, *key, *numel}));
  }

  Status step(std::uint8_t op) {
    switch (op) {
      // The protocol number is skipped, not checked; a pickle is refused by the first opcode that
      // is not handled.
      case 0x80: return in_.byte() ? Status{} : fail(checkpoint_error("pickle ends early"));  // PROTO
      // The frame length is skipped as well, since the whole pickle is already in memory.
      case 0x95: return in_.bytes(8) ? Status{} : fail(checkpoint_error("pickle ends early"));  // FRAME
      case 'c': {
        auto module = in_.line();
        if (!module) return fail(module.error());
        auto name = in_.line();
        if (!name) return fail(name.error());
        return global(std::string(*module), std::string(*name));
      }
      // The name was pushed after the module and so comes off first.
      case 0x93: {  // STACK_GLOBAL
        auto name = pop();
        if (!name) return fail(name.error());
        auto module = pop();
        if (!module) return fail(module.error());
        const auto* n = std::get_if<std::string>(&(*name)->v);
        const auto* m = std::get_if<std::string>(&(*module)->v);
        if (n == nullptr || m == nullptr) return fail(checkpoint_error("STACK_GLOBAL of non-texts"));
        return global(*m, *n);
      }
      case '}': return push(make(Dict{}));
      case ']': return push(make(List{}));
      case ')': return push(make(Tuple{}));
      case '(': return push(make(Mark{}));
      case 'N': return push(make(None{}));
      case 0x88: return push(make(true));
      case 0x89: return push(make(false));
      case 'q': {
        auto i = in_.little(1);
        return i ? memo_put(*i) : fail(i.error());
      }
      case 'r': {
        auto i = in_.little(4);
        return i ? memo_put(*i) : fail(i.error());
      }
      // Uses the slot after the last one, so a pickle that memoizes this way throughout numbers
      // its objects 0, 1, 2.
      case 0x94: return memo_put(memo_.size());  // MEMOIZE
      case 'h': {
        auto i = in_.little(1);
        return i ? memo_get(*i) : fail(i.error());
      }
      case 'j': {
        auto i = in_.little(4);
        return i ? memo_get(*i) : fail(i.error());
      }
      case 'X':
      case 0x8c: {
        // The length takes four bytes for X and one for the short form. bytes() checks it against
        // what is left before the string is allocated.
        auto n = in_.little(op == 'X' ? 4 : 1);
        if (!n) return fail(n.error());
        auto s = in_.bytes(*n);
        if (!s) return fail(s.error());
        return push(make(std::string(*s)));
      }
      case 'K': {
        auto v = in_.little(1);
        return v ? push(make(static_cast<std::int64_t>(*v))) : fail(v.error());
      }
      case 'M': {
        auto v = in_.little(2);
        return v ? push(make(static_cast<std::int64_t>(*v))) : fail(v.error());
      }
      // The one fixed-width signed integer: FF FF FF FF must become -1, hence the cast through
      // int32 before widening.
      case 'J': {
        auto v = in_.little(4);
        return v ? push(make(static_cast<std::int64_t>(static_cast<std::int32_t>(*v)))) : fail(v.error());
      }
      case 0x8a: {  // LONG1
        auto n = in_.byte();
        if (!n) return fail(n.error());
        if (*n > 8) return fail(checkpoint_error("integer too large"));
        // Zero is stored as no bytes at all; it returns early because the sign test below would
        // shift by 8 * 0 - 1.
        if (*n == 0) return push(make(std::int64_t{0}));
        auto v = in_.little(*n);
        if (!v) return fail(v.error());
        std::uint64_t u = *v;
        // The single byte FF has its top bit set, so the upper 56 bits are filled and the result
        // is -1. Eight bytes need no filling, and a shift by 64 would be undefined.
        if (*n < 8 && (u >> (8 * *n - 1)) & 1) u |= ~std::uint64_t{0} << (8 * *n);  // sign-extend
        return push(make(static_cast<std::int64_t>(u)));
      }
      case 'G': {
        auto b = in_.bytes(8);
        if (!b) return fail(b.error());
        std::uint64_t u = 0;
        // Pickle stores this double big-endian, unlike its integers, so the bytes are gathered
        // from the most significant down.
        for (char c : *b) u = (u << 8) | static_cast<std::uint8_t>(c);
        return push(make(std::bit_cast<double>(u)));
      }
      case 't': {
        auto items = pop_to_mark();
        if (!items) return fail(items.error());
        return push(make(Tuple{std::move(*items)}));
      }
      case 0x85: return tuple_of(1);
      case 0x86: return tuple_of(2);
      case 0x87: return tuple_of(3);
      // The list stays on the stack after the append, as the dictionary does for the item opcodes,
      // so further items can follow.
      case 'a': {
        auto v = pop();
        if (!v) return fail(v.error());
        if (stack_.empty()) return fail(checkpoint_error("APPEND to nothing"));
        auto* list = std::get_if<List>(&stack_.back()->v);
        if (list == nullptr) return fail(checkpoint_error("APPEND to a non-list"));
        list->items.push_back(std::move(*v));
        return {};
      }
      case 'e': {
        auto items = pop_to_mark();
        if (!items) return fail(items.error());
        if (stack_.empty()) return fail(checkpoint_error("APPENDS to nothing"));
        auto* list = std::get_if<List>(&stack_.back()->v);
        if (list == nullptr) return fail(checkpoint_error("APPENDS to a non-list"));
        for (auto& i : *items) list->items.push_back(std::move(i));
        return {};
      }
      case 's': {
        auto value = pop();
        if (!value) return fail(value.error());
        auto key = pop();
        if (!key) return fail(key.error());
        if (stack_.empty()) return fail(checkpoint_error("SETITEM on nothing"));
        return set_items(stack_.back(), {*key, *value});
      }
      case 'u': {
        auto items = pop_to_mark();
        if (!items) return fail(items.error());
        if (stack_.empty()) return fail(checkpoint_error("SETITEMS on nothing"));
        return set_items(stack_.back(), std::move(*items));
      }
      case 'Q': return persistent_id();
      case 'R': return reduce();
      case 'b': {  // BUILD: a state dict's metadata attribute; nothing the weights need.
        auto state = pop();
        if (!state) return fail(state.error());
        if (stack_.empty() || !std::holds_alternative<Dict>(stack_.back()->v)) return fail(checkpoint_error("BUILD on a non-dictionary"));
        return {};
      }
      default: return fail(checkpoint_error(fmt::format("unsupported pickle opcode 0x{:02x}", op)));
    }
  }

  Reader in_;
  [[maybe_unused]] StorageSource& storage_;
  std::vector<Ptr> stack_;
  std::vector<Ptr> memo_;
};

// Strides of a dense row-major layout (a dimension of extent 1 may carry any stride).
bool is_row_major(const Tensor& t) {
  std::int64_t expected = 1;
  // Walks from the last dimension, which must have stride 1. For shape [2, 3] the expected strides
  // are 1, then 3, so [3, 1] passes and the transposed layout [1, 2] does not.
  for (std::size_t d = t.shape.size(); d-- > 0;) {
    if (t.shape[d] != 1 && t.stride[d] != expected) return false;
    expected *= t.shape[d];
  }
  return true;
}

// Checks sizes before anything is allocated or read, then takes the cheapest of three ways: point
// into the mapped file, read straight into the array, or gather element by element.
Result<FloatTensor> materialize(const Tensor& t, StorageSource& source) {
  std::int64_t numel = 1;
  for (std::size_t i = 0; i < t.shape.size(); ++i) {
    if (t.shape[i] < 0 || t.stride[i] < 0) return fail(checkpoint_error("negative size or stride"));
    // Dividing the limit instead of multiplying first keeps the product from overflowing. A zero
    // extent is left out of the division and makes numel 0; a scalar, with no dimensions, keeps 1.
    if (t.shape[i] != 0 && numel > kMaxElements / t.shape[i]) return fail(checkpoint_error("tensor too large"));
    numel *= t.shape[i];
  }
  if (t.offset < 0 || t.storage.numel > kMaxElements) return fail(checkpoint_error("bad storage offset or size"));
  if (numel > 0) {
    // The highest element the tensor touches. Shape [2, 3] with strides [3, 1] and offset 4
    // reaches 4 + 3 + 2 = 9, so its storage must hold at least 10 elements.
    std::int64_t last = t.offset;
    for (std::size_t i = 0; i < t.shape.size(); ++i) {
      if (t.stride[i] > kMaxElements) return fail(checkpoint_error("stride too large"));
      last += (t.shape[i] - 1) * t.stride[i];
    }
    if (last >= t.storage.numel) return fail(checkpoint_error("tensor reaches past its storage"));
  }
  FloatTensor out;
  out.shape = t.shape;
  // The usual case, a float tensor that is its whole storage in row-major order, is used where it lies,
  // or else read straight into its own array: no copy of the storage, no walk element by element.
  if (std::endian::native == std::endian::little && t.storage.dtype == DType::Float32 && t.offset == 0 &&
      numel == t.storage.numel && is_row_major(t)) {
    const std::size_t bytes = static_cast<std::size_t>(numel) * sizeof(float);
    // The entry must have exactly the expected length and start at an address a float may have;
    // otherwise the numbers are read into the tensor's own array.
    if (auto placed = source.in_place(t.storage.key);
        placed && placed->bytes.size() == bytes && reinterpret_cast<std::uintptr_t>(placed->bytes.data()) % alignof(float) == 0) {
      out.in_file = std::span<const float>(reinterpret_cast<const float*>(placed->bytes.data()), static_cast<std::size_t>(numel));
      // The tensor shares ownership of the mapping, so its span stays valid after the archive is
      // closed.
      out.mapping = std::move(placed->owner);
      return out;
    }
    if (auto read = source.read_floats(t.storage.key, static_cast<std::size_t>(numel), out.data); !read) return fail(read.error());
    return out;
  }
  auto bytes = source.storage_bytes(t.storage.key);
  if (!bytes) return fail(bytes.error());
  const std::size_t width = elem_size(t.storage.dtype);
  // The pickle's element count is checked against the real bytes, because the bound on last relied
  // on that count alone.
  if (bytes->size() < static_cast<std::size_t>(t.storage.numel) * width) return fail(checkpoint_error("storage " + t.storage.key + " is short"));
  out.data.resize(static_cast<std::size_t>(numel));
  std::vector<std::int64_t> index(t.shape.size(), 0);
  for (std::int64_t n = 0; n < numel; ++n) {
    std::int64_t at = t.offset;
    // With shape [2, 3] and strides [1, 2], index [1, 2] reads element 1 + 4 = 5 of the storage,
    // though it is the last in row-major order as well; index [0, 1] reads element 2 but is
    // written second.
    for (std::size_t d = 0; d < index.size(); ++d) at += index[d] * t.stride[d];
    const char* p = bytes->data() + static_cast<std::size_t>(at) * width;
    float v;
    if (t.storage.dtype == DType::Float32) {
      std::uint32_t u;
      std::memcpy(&u, p, 4);
      v = std::bit_cast<float>(u);
    } else {
      // Here the type is Float16, because the caller skips Int64 tensors; memcpy avoids reading
      // through a pointer that may be unaligned.
      std::uint16_t h;
      std::memcpy(&h, p, 2);
      v = half_to_float(h);
    }
    out.data[static_cast<std::size_t>(n)] = v;
    // Counts like an odometer, last dimension fastest. For shape [2, 3], [0, 2] overflows its last
    // place, which resets to 0 and carries, giving [1, 0].
    for (std::size_t d = index.size(); d-- > 0;) {
      if (++index[d] < t.shape[d]) break;
      index[d] = 0;
    }
  }
  return out;
}

struct ZipCloser {
  // Closes the archive without writing anything back.
  void operator()(zip_t* z) const { zip_discard(z); }
};

// A file mapped for reading, unmapped when the last tensor that points into it goes.
struct Mapping {
  const char* data = nullptr;
  std::size_t size = 0;
  Mapping(const char* d, std::size_t n) : data(d), size(n) {}
  // A copy would unmap the same range twice.
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() { ::munmap(const_cast<char*>(data), size); }
};

// Gives null on any failure, and read_checkpoint then opens the path through the zip library
// instead.
std::shared_ptr<const Mapping> map_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  std::shared_ptr<const Mapping> out;
  // Pipes and devices have no usable size, and mapping zero bytes fails, so both are left to the
  // other route.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (p != MAP_FAILED) out = std::make_shared<const Mapping>(static_cast<const char*>(p), static_cast<std::size_t>(st.st_size));
  }
  ::close(fd);
  // The mapping stays valid after its descriptor is closed.
  return out;
}

std::uint64_t le16(const char* p) { return little_endian(p, 2); }
std::uint64_t le32(const char* p) { return little_endian(p, 4); }

// The length of the data descriptor that follows an entry written with its sizes after its data: an
// optional signature, the CRC and the two sizes (4 bytes each, or 8 in a zip64 archive), all of which
// must match the directory; 0 when the bytes are not that.
std::size_t descriptor_length(std::span<const char> rest, const zip_stat_t& st) {
  // A result counts from the start of rest: with the signature and 4-byte sizes it is 4 + 4 + 8 =
  // 16, with 8-byte sizes 24, and 4 less in both cases without the signature.
  std::size_t at = rest.size() >= 4 && le32(rest.data()) == 0x08074b50 ? 4 : 0;
  if (rest.size() - at < 4 || le32(rest.data() + at) != st.crc) return 0;
  at += 4;
  const char* p = rest.data() + at;
  // For 24 data bytes, 8-byte sizes show 24 and then 0 when read as two 4-byte numbers, so this
  // test fails and the next one matches.
  if (rest.size() - at >= 8 && le32(p) == st.comp_size && le32(p + 4) == st.size) return at + 8;
  if (rest.size() - at >= 16 && little_endian(p, 8) == st.comp_size && little_endian(p + 8, 8) == st.size) return at + 16;
  return 0;
}

// Where the stored (uncompressed) entries' bytes lie in the archive's file. torch.save writes each entry
// as a local header and its data, in the order of the central directory; the walk checks every header
// against the directory the archive library read (signature, name, method, sizes, and the descriptor that
// carries CRC and sizes after the data) and stops at the first that does not fit. Entries it did not place
// are read through the library.
std::map<std::string, std::span<const char>, std::less<>> stored_entries(zip_t* zip, std::span<const char> file) {
  constexpr std::size_t kLocalHeader = 30;
  std::map<std::string, std::span<const char>, std::less<>> out;
  std::size_t pos = 0;
  const zip_int64_t entries = zip_get_num_entries(zip, 0);
  for (zip_int64_t i = 0; i < entries; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    constexpr auto kNeeded = ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC;
    // Raw names are asked for because they are compared with the header's bytes below.
    if (zip_stat_index(zip, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st) != 0 || (st.valid & kNeeded) != kNeeded) break;
    if (file.size() - pos < kLocalHeader) break;
    const char* h = file.data() + pos;
    const std::uint64_t flags = le16(h + 6);
    const std::size_t name_len = le16(h + 26);
    // Taken from the local header, since its extra field can differ in length from the
    // directory's. At pos 0, a name of 15 bytes and an extra field of 19 put the data at 30 + 15 +
    // 19 = 64.
    const std::size_t extra_len = le16(h + 28);
    const std::string_view name(st.name);
    // Encrypted or compressed bytes cannot be used in place, so flag bit 0 or another method ends
    // the walk.
    if (le32(h) != 0x04034b50 || (flags & 0x1) != 0 || le16(h + 8) != ZIP_CM_STORE) break;
    if (name_len != name.size() || file.size() - pos - kLocalHeader < name_len + extra_len) break;
    if (std::string_view(h + kLocalHeader, name_len) != name) break;
    const std::size_t data = pos + kLocalHeader + name_len + extra_len;
    // The check on name and extra field above keeps data within the file, so this subtraction
    // cannot wrap.
    if (st.comp_method != ZIP_CM_STORE || st.comp_size != st.size || st.size > file.size() - data) break;
    // Recorded before the descriptor is looked at: a descriptor that does not match just prevents
    // finding the entries after this one.
    out.emplace(name, file.subspan(data, static_cast<std::size_t>(st.size)));
    pos = data + static_cast<std::size_t>(st.size);
    // Flag bit 3 says a descriptor follows the data. It has to be stepped over exactly, or the
    // next header would be sought in the wrong place.
    if ((flags & 0x8) != 0) {
      const std::size_t descriptor = descriptor_length(file.subspan(pos), st);
      if (descriptor == 0) break;
      pos += descriptor;
    }
  }
  return out;
}

// Serves storages by key from an open archive. It borrows the zip handle, which read_zip owns and
// must keep open while this object is in use, and shares the mapping, if there is one.
class ZipStorage final : public StorageSource {
 public:
  ZipStorage(zip_t* zip, std::string prefix, std::uint64_t archive_size, std::shared_ptr<const Mapping> file)
      : zip_(zip), prefix_(std::move(prefix)), archive_size_(archive_size), file_(std::move(file)) {
    // Without a mapping placed_ stays empty, so in_place finds nothing and all storages are read
    // through the library.
    if (file_) placed_ = stored_entries(zip_, std::span<const char>(file_->data, file_->size));
  }
  Result<std::string> storage_bytes(std::string_view key) override { return entry(entry_name(key)); }

  std::optional<InPlace> in_place(std::string_view key) override {
    const auto it = placed_.find(entry_name(key));
    if (it == placed_.end()) return std::nullopt;
    return InPlace{it->second, file_};
  }

  // A storage of exactly the wanted size is read into place; any other goes the general way.
  Status read_floats(std::string_view key, std::size_t count, std::vector<float>& out) override {
    // The size is known once the entry is opened, before any of it is read, so a mismatch costs no
    // wasted read. The base version calls back into storage_bytes.
    const std::string name = entry_name(key);
    auto opened = open(name);
    if (!opened) return fail(opened.error());
    if (opened->size != count * sizeof(float)) return StorageSource::read_floats(key, count, out);
    out.resize(count);
    return read_all(*opened, name, std::span<char>(reinterpret_cast<char*>(out.data()), count * sizeof(float)));
  }

  // Takes the full entry name, as data.pkl lies outside the data/ folder that entry_name adds.
  Result<std::string> entry(const std::string& name) {
    auto opened = open(name);
    if (!opened) return fail(opened.error());
    std::string out(opened->size, '\0');
    if (auto read = read_all(*opened, name, out); !read) return fail(read.error());
    return out;
  }

 private:
  std::string entry_name(std::string_view key) const { return prefix_ + "data/" + std::string(key); }

  struct Open {
    // The deleter closes the entry on each way out, failed reads included; a null handle is not
    // closed.
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file;
    std::size_t size;
  };

  Result<Open> open(const std::string& name) {
    const zip_int64_t index = zip_name_locate(zip_, name.c_str(), ZIP_FL_ENC_RAW);
    if (index < 0) return fail(checkpoint_error("no entry " + name));
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip_, static_cast<zip_uint64_t>(index), 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) {
      return fail(checkpoint_error("cannot read entry " + name));
    }
    // The limit is 2^31 elements of 8 bytes, the widest type known here, or 16 GiB.
    if (st.size > static_cast<zip_uint64_t>(kMaxElements) * 8) return fail(checkpoint_error("entry too large: " + name));
    // Nothing is allocated for more than the archive's bytes can hold: a stored entry is no larger than
    // the archive, a compressed one at most deflate's greatest ratio (about 1032 to 1) of its own bytes.
    if ((st.valid & ZIP_STAT_COMP_SIZE) == 0 || st.comp_size > archive_size_ ||
        st.size > st.comp_size * kMaxInflation + 1024) {
      return fail(checkpoint_error("entry larger than the archive can hold: " + name));
    }
    Open opened{{zip_fopen_index(zip_, static_cast<zip_uint64_t>(index), 0), zip_fclose}, static_cast<std::size_t>(st.size)};
    if (!opened.file) return fail(checkpoint_error("cannot open entry " + name));
    return opened;
  }

  static Status read_all(Open& opened, const std::string& name, std::span<char> out) {
    std::size_t got = 0;
    // One call may return fewer bytes than asked, so the loop goes on until out is full. An early
    // end (0) and an error (negative) both fail.
    while (got < out.size()) {
      const zip_int64_t n = zip_fread(opened.file.get(), out.data() + got, out.size() - got);
      if (n <= 0) return fail(checkpoint_error("entry " + name + " is cut short"));
      got += static_cast<std::size_t>(n);
    }
    return {};
  }

  // An entry of 100 compressed bytes may claim at most 100 * 1032 + 1024 = 104224 bytes.
  static constexpr std::uint64_t kMaxInflation = 1032;
  zip_t* zip_;
  std::string prefix_;
  std::uint64_t archive_size_;
  std::shared_ptr<const Mapping> file_;
  std::map<std::string, std::span<const char>, std::less<>> placed_;
};

Result<TensorMap> read_zip(zip_t* raw, std::uint64_t archive_size, std::shared_ptr<const Mapping> file = nullptr) {
  // Takes ownership at once, so each return below closes the archive.
  std::unique_ptr<zip_t, ZipCloser> zip(raw);
  // The archive's folder name varies ("archive/", the file's stem): find the one data.pkl.
  std::optional<std::string> pickle_name;
  const zip_int64_t entries = zip_get_num_entries(zip.get(), 0);
  for (zip_int64_t i = 0; i < entries; ++i) {
    const char* name = zip_get_name(zip.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name == nullptr) continue;
    std::string_view n(name);
    // Accepts the file at the root or one folder deep: in "archive/data.pkl", 16 characters long,
    // the first slash is at 7 = 16 - 9. Deeper paths do not match.
    if (n == "data.pkl" || (n.ends_with("/data.pkl") && n.find('/') == n.size() - 9)) {
      if (pickle_name) return fail(checkpoint_error("more than one data.pkl"));
      pickle_name = std::string(n);
    }
  }
  if (!pickle_name) return fail(checkpoint_error("no data.pkl: not a zip checkpoint of torch.save"));
  // Cutting the 8 characters of data.pkl leaves the folder with its slash, "archive/", or nothing
  // when the file is at the root.
  ZipStorage storage(zip.get(), pickle_name->substr(0, pickle_name->size() - 8), archive_size, std::move(file));
  auto pickle = storage.entry(*pickle_name);
  if (!pickle) return fail(pickle.error());
  return read_state_dict_pickle(*pickle, storage);
}

}  // namespace

// The general way for a source that can only give whole storages: it copies the first count floats
// and ignores the rest. The bytes are taken as they are, and materialize calls this just on
// little-endian machines.
Status StorageSource::read_floats(std::string_view key, std::size_t count, std::vector<float>& out) {
  auto bytes = storage_bytes(key);
  if (!bytes) return fail(bytes.error());
  // Dividing the size avoids the overflow that multiplying count could bring.
  if (bytes->size() / sizeof(float) < count) return fail(checkpoint_error("storage " + std::string(key) + " is short"));
  out.resize(count);
  std::memcpy(out.data(), bytes->data(), count * sizeof(float));
  return {};
}

std::int64_t FloatTensor::numel() const {
  // A scalar has an empty shape and counts as 1 element; any zero extent gives 0.
  std::int64_t n = 1;
  for (auto d : shape) n *= d;
  return n;
}

Result<TensorMap> read_state_dict_pickle(std::string_view pickle, StorageSource& storage) {
  // The machine has to outlive the loop below: its destructor empties the memoized containers, and
  // the root dictionary is usually one of them.
  Machine machine(pickle, storage);
  auto root = machine.run();
  if (!root) return fail(root.error());
  const auto* dict = std::get_if<Dict>(&(*root)->v);
  if (dict == nullptr) return fail(checkpoint_error("the pickle is not a state dict"));
  TensorMap out;
  for (const auto& [key, value] : dict->items) {
    const auto* name = std::get_if<std::string>(&key->v);
    const auto* tensor = std::get_if<Tensor>(&value->v);
    if (name == nullptr || tensor == nullptr) return fail(checkpoint_error("state dict entry is not a named tensor"));
    // Skipped before materialize, which has no conversion for integers; their storages are not
    // read.
    if (tensor->storage.dtype == DType::Int64) continue;
    auto t = materialize(*tensor, storage);
    if (!t) return fail(t.error());
    // A repeated name replaces the earlier tensor, as it would in a Python dictionary.
    out.insert_or_assign(*name, std::move(*t));
  }
  return out;
}

Result<TensorMap> read_checkpoint(const std::filesystem::path& path) {
  if (auto file = map_file(path)) {
    zip_error_t ze;
    zip_error_init(&ze);
    // The library reads straight from the mapping; the 0 tells it not to free that memory.
    if (zip_source_t* src = zip_source_buffer_create(file->data, file->size, 0, &ze); src != nullptr) {
      if (zip_t* zip = zip_open_from_source(src, ZIP_RDONLY, &ze); zip != nullptr) {
        zip_error_fini(&ze);
        // Read beforehand, because file is moved in the same call and the order in which arguments
        // are evaluated is not fixed.
        const std::uint64_t size = file->size;
        return read_zip(zip, size, std::move(file));
      }
      // An opened archive takes over the source; when opening fails it still belongs to this
      // function.
      zip_source_free(src);
    }
    // Copied into a string first, since zip_error_fini frees the text.
    std::string text = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return fail(checkpoint_error(path.string() + ": " + text));
  }
  int error = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (zip == nullptr) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, error);
    std::string text = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return fail(checkpoint_error(path.string() + ": " + text));
  }
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // With an unknown size the archive counts as 0 bytes, and open then refuses any entry that has
  // compressed bytes.
  return read_zip(zip, ec ? 0 : size);
}

// No mapping is passed on, so each tensor gets its own copy and the caller may release bytes after
// the return.
Result<TensorMap> read_checkpoint_bytes(std::string_view bytes) {
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &ze);
  if (src == nullptr) {
    zip_error_fini(&ze);
    return fail(checkpoint_error("cannot read the bytes"));
  }
  zip_t* zip = zip_open_from_source(src, ZIP_RDONLY, &ze);
  if (zip == nullptr) {
    std::string text = zip_error_strerror(&ze);
    zip_source_free(src);
    zip_error_fini(&ze);
    return fail(checkpoint_error(text));
  }
  zip_error_fini(&ze);
  return read_zip(zip, bytes.size());
}

}  // namespace velkor::embed

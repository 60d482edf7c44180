// The workflow records from a tree: an in-memory JSON value (command arguments) or the buffered value
// of a step's action. Both follow the rules of the text reader; they differ from it (and slightly from
// each other) only where a tree cannot carry what text can: no positions, no repeated key in a value,
// and the form of an over-long array's error.
#include "workflow/json_records.hpp"

namespace velkor::workflow {
namespace detail {

namespace {

constexpr std::string_view kTimestampExpected = "an RFC 3339 formatted date and time string";

// A cheap, copyable view of one borrowed Node, which must outlive it. Scalar methods check the
// node's type and fill `out` only on success. Composite methods hand a callback a child reader
// made by sub(), so the error style chosen by from_value_ travels down with the walk.
class TreeReader {
 public:
  // `from_value`: an in-memory JSON value; otherwise the buffered copy of an action.
  TreeReader(const Node& n, bool from_value) : n_(&n), from_value_(from_value) {}

  TreeReader sub(const Node& n) const { return TreeReader(n, from_value_); }
  const Node& node() const { return *n_; }

  Status type_error(std::string_view expected) const { return fail(invalid_type(n_->found(), expected)); }

  Status str(std::string& out) {
    if (n_->type != Node::Type::Str) return type_error("a string");
    out = n_->s;
    return {};
  }

  Status boolean(bool& out) {
    if (n_->type != Node::Type::Bool) return type_error("a boolean");
    out = n_->b;
    return {};
  }

  // A wrong type and an unusable number give different errors: an I64 node is an invalid value,
  // while a string or float node is an invalid type. No I64 value is converted, so this relies on
  // non-negative integers arriving as U64 nodes.
  Status u64(std::uint64_t& out, std::string_view expected) {
    switch (n_->type) {
      case Node::Type::U64: out = n_->u; return {};
      case Node::Type::I64: return fail(invalid_value(n_->found(), expected));
      default: return type_error(expected);
    }
  }

  Status u32(std::uint32_t& out) {
    switch (n_->type) {
      case Node::Type::U64:
        // The range check comes before the cast, which would otherwise wrap: 4294967296 would turn
        // into 0 instead of being refused.
        if (n_->u > UINT32_MAX) return fail(invalid_value(n_->found(), "u32"));
        out = static_cast<std::uint32_t>(n_->u);
        return {};
      case Node::Type::I64: return fail(invalid_value(n_->found(), "u32"));
      default: return type_error("u32");
    }
  }

  Status i32(std::int32_t& out) {
    switch (n_->type) {
      case Node::Type::U64:
        // INT32_MAX is widened to unsigned so that both sides compare as 64-bit unsigned:
        // 2147483647 passes and 2147483648 is refused.
        if (n_->u > static_cast<std::uint64_t>(INT32_MAX)) return fail(invalid_value(n_->found(), "i32"));
        out = static_cast<std::int32_t>(n_->u);
        return {};
      case Node::Type::I64:
        // Only the lower bound is checked, which is enough as long as I64 nodes hold negative
        // numbers and larger values come as U64.
        if (n_->i < INT32_MIN) return fail(invalid_value(n_->found(), "i32"));
        out = static_cast<std::int32_t>(n_->i);
        return {};
      default: return type_error("i32");
    }
  }

  // Integer nodes are accepted too, so 3 reads as 3.0. Beyond 2^53 the conversion rounds:
  // 9007199254740993 becomes 9007199254740992.
  Status f64(double& out) {
    switch (n_->type) {
      case Node::Type::U64: out = static_cast<double>(n_->u); return {};
      case Node::Type::I64: out = static_cast<double>(n_->i); return {};
      case Node::Type::F64: out = n_->d; return {};
      default: return type_error("f64");
    }
  }

  Status timestamp(Timestamp& out) {
    if (n_->type != Node::Type::Str) return type_error(kTimestampExpected);
    auto t = parse_timestamp(n_->s);
    if (!t) return fail(t.error());
    out = *t;
    return {};
  }

  // Null succeeds without calling `inner`, so the caller's target keeps whatever it held before.
  // For any other node `inner` gets this same reader, not a child.
  template <typename F>
  Status opt(F&& inner) {
    if (n_->type == Node::Type::Null) return {};
    return inner(*this);
  }

  Status json(Json& out) {
    out = n_->to_json();
    return {};
  }

  // Has no failing path: read_action_node falls back to a Custom action that keeps the JSON.
  // Readers made inside it start with from_value_ false, even when this reader came from an
  // in-memory value.
  Status action(Action& out) {
    out = read_action_node(*n_, false);
    return {};
  }

  Status var_ref(VarRef& out) {
    auto v = read_var_ref_node(*n_, false);
    if (!v) return std::unexpected(v.error());
    out = std::move(*v);
    return {};
  }

  Status condition(Condition& out) {
    auto c = read_condition_node(*n_, false);
    if (!c) return std::unexpected(c.error());
    out = std::move(*c);
    return {};
  }

  // Visits elements in order and stops at the first error. Whatever `elem` stored for earlier
  // elements stays in the caller's target, so the target must be dropped on failure.
  template <typename F>
  Status seq(F&& elem) {
    if (n_->type != Node::Type::Arr) return type_error("a sequence");
    for (const auto& e : n_->arr) {
      TreeReader r = sub(e);
      VK_TRY(elem(r));
    }
    return {};
  }

  template <typename F>
  Status map(F&& kv) {
    if (n_->type != Node::Type::Obj) return type_error("a map");
    for (const auto& [k, v] : n_->obj) {
      TreeReader r = sub(v);
      VK_TRY(kv(k, r));
    }
    return {};
  }

  // Reads a record from an object by key or, if the descriptor allows it, from an array by
  // position. `field` gets the field's index in d.fields and a reader on its value, and must store
  // the result itself.
  template <typename F>
  Status structure(const StructDesc& d, F&& field) {
    if (n_->type == Node::Type::Obj) {
      // Indexed by field number, so a descriptor may hold at most 16 fields; raise the size before
      // adding a seventeenth.
      std::array<bool, 16> seen{};
      for (const auto& [k, v] : n_->obj) {
        const std::size_t idx = find_field(d, k);
        // Unknown keys are skipped, not refused. The untagged readers below depend on this: extra
        // keys do not stop a match.
        if (idx == npos) continue;
        if (seen[idx]) return fail(duplicate_field(d.fields[idx].key));
        TreeReader r = sub(v);
        VK_TRY(field(idx, r));
        seen[idx] = true;
      }
      // Missing fields are looked for only after every entry has been read, so a badly typed field
      // is reported ahead of an absent one. Among several absent fields the first in descriptor
      // order is named.
      for (std::size_t idx = 0; idx < d.fields.size(); ++idx)
        if (!seen[idx] && d.fields[idx].required_in_map) return fail(missing_field(d.fields[idx].key));
      return {};
    }
    if (n_->type == Node::Type::Arr && d.allow_seq) {
      const auto& a = n_->arr;
      for (std::size_t idx = 0; idx < d.fields.size(); ++idx) {
        // For a short array the walk goes on through the remaining fields, since a later one may
        // lack a default. With three fields and two elements, the third field either is left to
        // its default or fails with length 2.
        if (idx >= a.size()) {
          if (d.fields[idx].seq_default) continue;
          return fail(invalid_length(idx, d.seq_expecting));
        }
        TreeReader r = sub(a[idx]);
        VK_TRY(field(idx, r));
      }
      // Surplus elements are reported only after the known positions were read, so a bad element
      // wins over a bad length. For two fields and three elements the buffered form reports length
      // 3 against "2 elements in sequence".
      if (a.size() > d.fields.size()) {
        if (from_value_) return fail(invalid_length(a.size(), "fewer elements in array"));
        const std::size_t n = d.fields.size();
        return fail(invalid_length(a.size(), n == 1 ? std::string("1 element in sequence")
                                                    : std::to_string(n) + " elements in sequence"));
      }
      return {};
    }
    return type_error(d.expecting);
  }

  // Accepts a bare string or an object with exactly one key, the key being the variant name.
  // d.payload then decides the content: 0 takes none, 1 passes any value on to `payload`, and
  // other codes need a struct body. `unit` is called only for code 0.
  template <typename P, typename U>
  Status enumeration(const EnumDesc& d, P&& payload, U&& unit) {
    const Node* content = nullptr;
    std::string_view name;
    if (n_->type == Node::Type::Str) {
      name = n_->s;
    } else if (n_->type == Node::Type::Obj) {
      if (n_->obj.size() != 1) return fail(invalid_value("map", "map with a single key"));
      name = n_->obj.front().first;
      content = &n_->obj.front().second;
    } else {
      return type_error("string or map");
    }
    std::size_t variant = npos;
    for (std::size_t k = 0; k < d.names.size(); ++k)
      if (d.names[k] == name) variant = k;
    if (variant == npos) return fail(unknown_variant(name, d.names));
    switch (d.payload[variant]) {
      case 0:
        // A unit variant may also be written as an object whose value is null; any other content
        // is refused.
        if (content && content->type != Node::Type::Null) return fail(invalid_type(content->found(), "unit"));
        unit(variant);
        return {};
      case 1: {
        if (!content) return fail(invalid_type("unit variant", "newtype variant"));
        TreeReader r = sub(*content);
        return payload(variant, r);
      }
      default: {
        if (!content) return fail(invalid_type("unit variant", "struct variant"));
        // A struct body given as an array is let through only for buffered nodes; for an in-memory
        // value it must be an object.
        const bool shape_ok = content->type == Node::Type::Obj || (!from_value_ && content->type == Node::Type::Arr);
        if (!shape_ok) return fail(invalid_type(content->found(), "struct variant"));
        TreeReader r = sub(*content);
        return payload(variant, r);
      }
    }
  }

 private:
  const Node* n_;
  bool from_value_;
};

// ---- actions -----------------------------------------------------------------------------------------

bool has_key(const Node& n, std::string_view key) {
  for (const auto& [k, v] : n.obj)
    if (k == key) return true;
  return false;
}

}  // namespace

// Tries each action kind in index order and returns the first that reads, so the order of
// ActionKinds decides between kinds that would both accept a node. If none does, Custom keeps the
// whole JSON plus the error of the first kind whose key is present. An object with no known key
// gets no such note, which tells a broken known action from a foreign one.
Action read_action_node(const Node& n, bool) {
  std::optional<std::string> unread;
  for (std::size_t kind = 0; kind < ActionKinds::size; ++kind) {
    TreeReader r(n, false);
    auto a = ActionKinds::read(kind, r);
    if (a) return std::move(*a);
    if (!unread && n.type == Node::Type::Obj && has_key(n, ActionKinds::keys[kind]))
      unread = std::string(ActionKinds::keys[kind]) + ": " + a.error().message;
  }
  return action::Custom{n.to_json(), std::move(unread)};
}

// The node's type decides the meaning: a string is a literal, and an object with a string under
// "var" is a variable. An object that fails the struct read falls through to the general message,
// so the detailed reason is lost.
Res<VarRef> read_var_ref_node(const Node& n, bool) {
  if (n.type == Node::Type::Obj) {
    static constexpr std::array<FieldDesc, 1> fields = {{{"var", true, false}}};
    static constexpr StructDesc desc{"struct variant VarRef::Var", "struct variant VarRef::Var", fields, false};
    TreeReader r(n, false);
    std::string name;
    if (r.structure(desc, [&](std::size_t, TreeReader& v) { return v.str(name); })) return VarRef::var(std::move(name));
  }
  if (n.type == Node::Type::Str) return VarRef::lit(n.s);
  return fail("data did not match any variant of untagged enum VarRef");
}

Res<Condition> read_condition_node(const Node& n, bool) {
  // Indexed by the numeric value of Condition::Op, so its order must follow that enum.
  static constexpr std::array<std::string_view, kConditionOpCount> expecting = {
      "struct variant Condition::Equals", "struct variant Condition::NotEquals",
      "struct variant Condition::Contains", "struct variant Condition::StartsWith",
      "struct variant Condition::Regex", "struct variant Condition::NotEmpty",
      "struct variant Condition::Empty", "struct variant Condition::Gt",
      "struct variant Condition::Lt", "struct variant Condition::Gte",
      "struct variant Condition::Lte", "struct variant Condition::Always"};
  if (n.type == Node::Type::Obj) {
    // Ops are tried in numeric order and the first whose key and operands both read wins. For an
    // object carrying two op keys the lower-numbered op is therefore taken, whatever order the
    // keys are written in.
    for (int k = 0; k < kConditionOpCount; ++k) {
      const auto op = static_cast<Condition::Op>(k);
      const std::array<FieldDesc, 1> fields = {{{condition_key(op), true, false}}};
      const StructDesc desc{expecting[static_cast<std::size_t>(k)], expecting[static_cast<std::size_t>(k)], fields,
                            false};
      TreeReader r(n, false);
      // Made anew for each attempt, so operands collected before a failed read cannot leak into
      // the next op's result.
      Condition c;
      c.op = op;
      const Status st = r.structure(desc, [&](std::size_t, TreeReader& v) -> Status {
        if (op == Condition::Op::Always) return v.boolean(c.always);
        if (condition_has_single_operand(op)) {
          VarRef one;
          VK_TRY(v.var_ref(one));
          c.operands.push_back(std::move(one));
          return {};
        }
        // The remaining ops take a list, and one bad operand fails the whole attempt. An empty
        // list reads as a condition without operands.
        return v.seq([&](TreeReader& e) -> Status {
          VarRef operand;
          VK_TRY(e.var_ref(operand));
          c.operands.push_back(std::move(operand));
          return {};
        });
      });
      if (st) return c;
    }
  }
  return fail("data did not match any variant of untagged enum Condition");
}

namespace {

// A value from outside (a command argument) may nest without bound; the readers recurse, so a value
// deeper than any workflow needs is refused before it is walked.
constexpr std::size_t kValueDepthLimit = 512;

// Walks with its own stack instead of recursing, so the check itself cannot exhaust the call
// stack. The root counts as level 1 and scalars are not counted: with a limit of 512, 512 nested
// arrays pass and 513 are refused.
bool deeper_than(const Json& value, std::size_t limit) {
  std::vector<std::pair<const Json*, std::size_t>> stack = {{&value, 1}};
  while (!stack.empty()) {
    // Copied out, not bound by reference, because pop_back() destroys the entry.
    auto [v, depth] = stack.back();
    stack.pop_back();
    if (!v->is_structured()) continue;
    if (depth > limit) return true;
    for (const auto& e : *v) stack.emplace_back(&e, depth + 1);
  }
  return false;
}

// The depth check must stay ahead of Node::from_json and `read`. `n` owns the tree that `r` points
// into, so both live until `read` is done; on failure the partly filled `out` is discarded.
template <typename T, typename F>
ReadResult<T> read_value(const Json& value, F&& read) {
  if (deeper_than(value, kValueDepthLimit)) return fail("recursion limit exceeded");
  const Node n = Node::from_json(value);
  TreeReader r(n, true);
  T out{};
  if (auto st = read(r, out); !st) return std::unexpected(st.error());
  return out;
}

}  // namespace
}  // namespace detail

namespace {
// A whole value as one value of codec C.
template <typename C>
ReadResult<typename C::V> read_tree(const Json& value) {
  // C supplies the result type V and a static read(reader, V&), so a new record needs only a codec
  // to get an entry point.
  return detail::read_value<typename C::V>(value, [](detail::TreeReader& r, typename C::V& v) { return C::read(r, v); });
}
}  // namespace

using detail::RecC;
using detail::ListC;
using detail::kWorkflowRec;
using detail::kRunRec;
using detail::kStepRunRec;
using detail::kInputRec;
using detail::kScheduleRec;
using detail::WorkflowStatusC;
using detail::RunStatusC;
using detail::StepRunStatusC;
using detail::OnErrorC;
using detail::InputKindC;
using detail::kStepRec;
using detail::StepsC;
using detail::VarRefC;
using detail::deeper_than;
using detail::fail;
using detail::kValueDepthLimit;
using detail::read_action_node;
using detail::read_condition_node;
using detail::read_var_ref_node;

// From here to read_input_kind the functions differ only in the codec they name; depth limit,
// conversion and error passing come from read_value.
ReadResult<Workflow> read_workflow(const Json& v) { return read_tree<RecC<kWorkflowRec>>(v); }
ReadResult<Step> read_step(const Json& v) { return read_tree<RecC<kStepRec>>(v); }
ReadResult<std::vector<Step>> read_steps(const Json& v) { return read_tree<StepsC>(v); }
ReadResult<InputSpec> read_input_spec(const Json& v) { return read_tree<RecC<kInputRec>>(v); }
ReadResult<std::vector<InputSpec>> read_input_specs(const Json& v) { return read_tree<ListC<RecC<kInputRec>>>(v); }
ReadResult<ScheduleConfig> read_schedule(const Json& v) { return read_tree<RecC<kScheduleRec>>(v); }
ReadResult<RunRecord> read_run_record(const Json& v) { return read_tree<RecC<kRunRec>>(v); }
ReadResult<StepRunRecord> read_step_run_record(const Json& v) { return read_tree<RecC<kStepRunRec>>(v); }
ReadResult<WorkflowStatus> read_workflow_status(const Json& v) { return read_tree<WorkflowStatusC>(v); }
ReadResult<RunStatus> read_run_status(const Json& v) { return read_tree<RunStatusC>(v); }
ReadResult<StepRunStatus> read_step_run_status(const Json& v) { return read_tree<StepRunStatusC>(v); }
ReadResult<OnError> read_on_error(const Json& v) { return read_tree<OnErrorC>(v); }
ReadResult<InputKind> read_input_kind(const Json& v) { return read_tree<InputKindC>(v); }

// Returns a plain Action because it cannot report failure: an unreadable value comes back as
// Custom, so callers must look for that alternative.
Action read_action(const Json& value) {
  // Too deep to copy safely either: the action keeps only the reason, which the compiler reports.
  if (deeper_than(value, kValueDepthLimit)) return action::Custom{nullptr, "recursion limit exceeded"};
  return read_action_node(detail::Node::from_json(value), false);
}

// Bypasses read_value, so it needs its own depth check before the conversion; read_var_ref does
// the same.
ReadResult<Condition> read_condition(const Json& value) {
  if (deeper_than(value, kValueDepthLimit)) return fail("recursion limit exceeded");
  return read_condition_node(detail::Node::from_json(value), false);
}

ReadResult<VarRef> read_var_ref(const Json& value) {
  if (deeper_than(value, kValueDepthLimit)) return fail("recursion limit exceeded");
  return read_var_ref_node(detail::Node::from_json(value), false);
}

ReadResult<std::vector<VarRef>> read_var_refs(const Json& value) { return read_tree<ListC<VarRefC>>(value); }

}  // namespace velkor::workflow

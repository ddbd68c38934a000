/*
 * Checks a compiled projection program against the call's shape before any work, and builds the
 * Struct type of its results. validate_program matches the input column count, then the output
 * references and their names, then walks each stage's code in order. While walking, it tracks
 * which slots the stage has written, so every read follows a write in the same stage and no slot
 * is written twice. Failures throw with the stage and code position.
 */
#include "projection/program.h"

#include <unordered_set>

#include "support/error.h"
#include "support/fmt.h"

namespace qv::projection {
namespace {

// Shifts and reduction periods beyond this are no period of any policy.
constexpr int64_t kShiftLimit = int64_t{1} << 40;

// Every instruction-level failure funnels through here, so each message carries the same
// "stages[s].code[i]" prefix.
[[noreturn]] void bad(size_t stage, size_t i, const std::string& what) {
  throw_compute(format("projection: malformed program: stages[{}].code[{}]: {}", stage, i, what));
}

bool is_unary(int64_t op) { return op >= kNeg && op <= kNot; }
bool is_binary(int64_t op) { return op >= kAdd && op <= kMax; }
bool is_reduction(int64_t op) { return op >= kSum && op <= kIrrFrom; }

// The number of slot arguments an operation reads (after its leading index,
// for the operations that take one), or -1 for an unknown operation.
int64_t slot_arity(int64_t op) {
  // kRound reads one slot, and its decimals travel in k. The store operations read one slot and
  // put their target index in dst, not in args.
  if (is_unary(op) || op == kRound || op == kStoreVar || op == kStoreScalar) return 1;
  if (is_binary(op)) return 2;
  switch (op) {
    case kWhere: return 3;
    case kConst:
    case kT: return 0;
    default: return -1;
  }
}

}  // namespace

void validate_program(const ProjectionKwargs& kw, size_t n_inputs) {
  // A negative n_periods means the periods vary per policy and arrive as one extra leading column.
  // With n_periods -1 and three input names, the call expects 1 + 3 = 4 columns.
  const size_t per_policy = kw.n_periods < 0 ? 1 : 0;
  // A row carrier stands in for all named inputs as one column.
  const size_t columns = kw.row_carrier ? 1 : kw.input_names.size();
  if (n_inputs != per_policy + columns) {
    throw_compute(format("projection: expected {} input columns ({} period counts + {} inputs), got {}",
                         per_policy + columns, per_policy, columns, n_inputs));
  }
  if (kw.var_names.size() != kw.n_vars) throw_compute("projection: malformed program: var_names");
  for (const OutputRef& o : kw.outputs) {
    // Kind 0 indexes variables and kind 1 indexes scalars; any other kind fails on the next line
    // whatever its index.
    const uint64_t limit = o.kind == 0 ? kw.n_vars : kw.n_scalars;
    if ((o.kind != 0 && o.kind != 1) || o.index >= limit) {
      throw_compute(format("projection: malformed program: output '{}'", o.name));
    }
  }
  // A repeated output name would give the result Struct two fields with one name, so it is
  // rejected here rather than when the type is built.
  std::unordered_set<std::string> names;
  for (const OutputRef& o : kw.outputs) {
    if (!names.insert(o.name).second) {
      throw_error(ErrorKind::Duplicate, format("multiple fields with name '{}' found", o.name));
    }
  }
  std::vector<bool> written(kw.n_slots, false);
  for (size_t s = 0; s < kw.stages.size(); ++s) {
    const Stage& stage = kw.stages[s];
    if (stage.kind != kForward && stage.kind != kBackward && stage.kind != kScalars) {
      throw_compute(format("projection: malformed program: stages[{}] has kind {}", s, stage.kind));
    }
    const bool pass = stage.kind != kScalars;
    // Slots live within their stage: a stage reads only what it wrote itself.
    written.assign(kw.n_slots, false);
    for (size_t i = 0; i < stage.code.size(); ++i) {
      const Instr& in = stage.code[i];
      const int64_t op = in.op;
      // A leading index (input, vector, variable, scalar, table, curve) and the slots read.
      size_t first_slot = 0;
      // Besides checking the leading index, this marks args[0] as not a slot, so the slot checks
      // below start at args[1].
      auto index_below = [&](uint64_t limit, const char* what) {
        if (in.args.empty() || in.args[0] < 0 || static_cast<uint64_t>(in.args[0]) >= limit) {
          bad(s, i, format("{} index out of range", what));
        }
        first_slot = 1;
      };
      int64_t arity = slot_arity(op);
      switch (op) {
        case kInput: index_below(kw.input_names.size(), "input"), arity = 0; break;
        case kByPeriod: index_below(kw.by_period.size(), "vector"), arity = 0; break;
        case kVar:
          index_below(kw.n_vars, "variable");
          arity = 0;
          // For kVar, k is the period shift and must lie strictly within ±2^40.
          if (in.k <= -kShiftLimit || in.k >= kShiftLimit) bad(s, i, "shift out of range");
          break;
        case kScalar: index_below(kw.n_scalars, "scalar"), arity = 0; break;
        case kLookup:
          index_below(kw.tables.size(), "table");
          // A lookup reads one key slot per key of its table, so a two-key table needs three args
          // in all.
          arity = static_cast<int64_t>(kw.tables[static_cast<size_t>(in.args[0])].n_keys);
          break;
        case kDiscount:
        case kRate: index_below(kw.curves.size(), "curve"), arity = 1; break;
        default: break;
      }
      if (is_reduction(op)) {
        if (pass) bad(s, i, "a reduction outside a scalar stage");
        // kPv names two variables and every other reduction names one. Those indices take the
        // place of slots at the front of args.
        const size_t n_vars = op == kPv ? 2u : 1u;
        if (in.args.size() < n_vars) bad(s, i, "wrong number of variables");
        for (size_t a = 0; a < n_vars; ++a) {
          const int64_t v = in.args[a];
          if (v < 0 || static_cast<uint64_t>(v) >= kw.n_vars) bad(s, i, "variable index out of range");
        }
        if (op == kAt && (in.k < 0 || in.k >= kShiftLimit)) bad(s, i, "period out of range");
        arity = op == kIrrFrom ? 1 : 0;  // the flow before period 0
        first_slot = n_vars;
      }
      if (arity < 0) bad(s, i, format("unknown operation {}", op));
      // The count must be exact. For example, kAdd has two args and kConst has none.
      if (in.args.size() != first_slot + static_cast<size_t>(arity)) bad(s, i, "wrong number of arguments");
      if (!pass && (op == kT || op == kByPeriod || op == kVar || op == kStoreVar)) {
        bad(s, i, "a period operation in a scalar stage");
      }
      if (pass && op == kStoreScalar) bad(s, i, "a scalar store in a pass");
      for (size_t a = first_slot; a < in.args.size(); ++a) {
        const int64_t slot = in.args[a];
        // Reads are checked before dst is marked, so an instruction cannot read the slot it
        // writes.
        if (slot < 0 || static_cast<uint64_t>(slot) >= kw.n_slots || !written[static_cast<size_t>(slot)]) {
          bad(s, i, "reads a slot not written before");
        }
      }
      if (op == kStoreVar || op == kStoreScalar) {
        const uint64_t limit = op == kStoreVar ? kw.n_vars : kw.n_scalars;
        if (in.dst < 0 || static_cast<uint64_t>(in.dst) >= limit) bad(s, i, "store index out of range");
      } else {
        // Stores write a variable or scalar rather than a slot, so they leave the written set
        // untouched.
        if (in.dst < 0 || static_cast<uint64_t>(in.dst) >= kw.n_slots || written[static_cast<size_t>(in.dst)]) {
          bad(s, i, "writes a slot out of range or twice");
        }
        written[static_cast<size_t>(in.dst)] = true;
      }
      if (op == kRound && (in.k < -22 || in.k > 22)) bad(s, i, "decimals out of range");
    }
  }
}

// The input fields are ignored; the type depends only on the outputs, in their order. Variable
// outputs become lists of Float64 and scalar outputs become Float64.
Field projection_output_type(const std::vector<Field>&, const ProjectionKwargs& kw) {
  std::vector<Field> fields;
  for (const OutputRef& o : kw.outputs) {
    fields.push_back(Field{o.name, o.kind == 0 ? DataType::list(kFloat64) : kFloat64});
  }
  return Field{"projection", DataType::structure(std::move(fields))};
}

}  // namespace qv::projection

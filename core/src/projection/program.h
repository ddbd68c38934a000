// The projection program: the keyword record the Python compiler
// (python/quorvane/projection/compiler.py) sends, its operation codes, the
// one-time check of every index it holds, and the output-type rules.
//
// A program is a list of stages run in order for every block of policies:
// passes over the periods (forward or backward), each computing some
// variables period by period, and scalar stages computing per-policy values
// once. A stage's code is a list of register instructions: each writes one
// slot (a lane vector) from the slots, inputs, variables and scalars it names.
//
// Inputs reach the call in this order: the per-policy period counts (when
// n_periods is -1), then one column per entry of `input_names` (or, with
// `row_carrier`, one column that only gives the row count).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/dtype.h"
#include "kwargs/record.h"
#include "curves/curve_eval.h"

namespace qv::projection {

// Operation codes, shared with the compiler.
enum Op : int64_t {
  kConst = 0,        // x
  kT = 1,            // the period index
  kInput = 2,        // args[0]: input column
  kByPeriod = 3,     // args[0]: shared vector
  kVar = 4,          // args[0]: variable; k: shift (< 0 lag, > 0 lead); x: fill
  kScalar = 5,       // args[0]: scalar
  kStoreVar = 6,     // dst: variable; args[0]: slot
  kStoreScalar = 7,  // dst: scalar; args[0]: slot
  kNeg = 10,
  kAbs = 11,
  kExp = 12,
  kLog = 13,
  kSqrt = 14,
  kFloor = 15,
  kNot = 16,
  kAdd = 20,
  kSub = 21,
  kMul = 22,
  kDiv = 23,
  kPow = 24,
  kFloorDiv = 25,
  kMod = 26,
  kLt = 27,
  kLe = 28,
  kGt = 29,
  kGe = 30,
  kEq = 31,
  kNe = 32,
  kAnd = 33,
  kOr = 34,
  kMin = 35,
  kMax = 36,
  kWhere = 40,     // args: condition, then, otherwise
  kRound = 41,     // k: decimals
  kLookup = 50,    // args[0]: table, then one slot per key
  kDiscount = 51,  // args[0]: curve, args[1]: time slot
  kRate = 52,
  kSum = 60,  // reductions over variables, in scalar stages: args are variables
  kPv = 61,   // args: values, discount factors
  kFirst = 62,
  kLast = 63,
  kAt = 64,  // k: period
  kIrr = 65,
  kIrrFrom = 66,  // args[0]: variable, args[1]: slot of the flow before period 0
};

enum StageKind : int64_t { kForward = 0, kBackward = 1, kScalars = 2 };

struct Instr {
  int64_t op = 0;
  int64_t dst = 0;
  std::vector<int64_t> args;
  int64_t k = 0;
  double x = 0.0;
};

struct Stage {
  int64_t kind = 0;
  std::vector<Instr> code;
};

// A pinned table and its missing-key rule ("raise", "nan", "null" or "fill").
// A select-and-ultimate table (`select_ultimate`) names its two parts: `name`
// and `version` the select grid, `ultimate_name` and `ultimate_version` the
// ultimate column, with the attained-age offset; `label` is the table's own
// name, for messages.
struct TableRef {
  std::string name;
  std::optional<uint64_t> version;
  std::string on_missing;
  std::optional<double> fill_value;
  uint64_t n_keys = 0;
  bool select_ultimate = false;
  std::string label;
  std::string ultimate_name;
  std::optional<uint64_t> ultimate_version;
  int64_t age_offset = 0;
};

struct OutputRef {
  std::string name;
  int64_t kind = 0;  // 0: a variable (List per policy), 1: a scalar (Float64)
  uint64_t index = 0;
  bool null_for_nan = false;  // an IRR: no rate gives null
};

struct ProjectionKwargs {
  uint64_t n_slots = 0;
  uint64_t n_vars = 0;
  uint64_t n_scalars = 0;
  std::vector<std::string> var_names;  // "" for the compiler's own
  std::vector<std::string> input_names;
  std::vector<std::vector<double>> by_period;
  std::vector<TableRef> tables;
  std::vector<curves::CurveEvalKwargs> curves;
  std::vector<Stage> stages;
  std::vector<OutputRef> outputs;
  bool totals = false;
  int64_t n_periods = -1;  // -1: per policy, from the first input
  bool row_carrier = false;
};

// Rejects a program whose indices leave their ranges, whose instructions do
// not fit their stage, or that reads a slot before writing it, so that the
// engine never reads outside a buffer. `n_inputs` counts every input column.
void validate_program(const ProjectionKwargs& kw, size_t n_inputs);

// The Struct "projection": List[Float64] for variables, Float64 for scalars;
// for totals, the same field types in one row.
Field projection_output_type(const std::vector<Field>& fields, const ProjectionKwargs& kw);

}  // namespace qv::projection

// --- keyword declarations ---------------------------------------------------

template <>
struct qv::kw::Record<qv::projection::Instr> {
  using I = qv::projection::Instr;
  static constexpr const char* name = "Instr";
  static constexpr auto fields = std::make_tuple(field("op", &I::op), field("dst", &I::dst),
                                                 field("args", &I::args), field("k", &I::k), field("x", &I::x));
};

template <>
struct qv::kw::Record<qv::projection::Stage> {
  using S = qv::projection::Stage;
  static constexpr const char* name = "Stage";
  static constexpr auto fields = std::make_tuple(field("kind", &S::kind), field("code", &S::code));
};

template <>
struct qv::kw::Record<qv::projection::TableRef> {
  using T = qv::projection::TableRef;
  static constexpr const char* name = "TableRef";
  static constexpr auto fields = std::make_tuple(
      field("name", &T::name), field("version", &T::version), field("on_missing", &T::on_missing),
      field("fill_value", &T::fill_value), field("n_keys", &T::n_keys),
      field("select_ultimate", &T::select_ultimate, false), field("label", &T::label, value_init),
      field("ultimate_name", &T::ultimate_name, value_init), field("ultimate_version", &T::ultimate_version),
      field("age_offset", &T::age_offset, int64_t{0}));
};

template <>
struct qv::kw::Record<qv::projection::OutputRef> {
  using O = qv::projection::OutputRef;
  static constexpr const char* name = "OutputRef";
  static constexpr auto fields = std::make_tuple(field("name", &O::name), field("kind", &O::kind),
                                                 field("index", &O::index),
                                                 field("null_for_nan", &O::null_for_nan));
};

template <>
struct qv::kw::Record<qv::projection::ProjectionKwargs> {
  using K = qv::projection::ProjectionKwargs;
  static constexpr const char* name = "ProjectionKwargs";
  static constexpr auto fields = std::make_tuple(
      field("n_slots", &K::n_slots), field("n_vars", &K::n_vars), field("n_scalars", &K::n_scalars),
      field("var_names", &K::var_names), field("input_names", &K::input_names), field("by_period", &K::by_period),
      field("tables", &K::tables), field("curves", &K::curves), field("stages", &K::stages),
      field("outputs", &K::outputs), field("totals", &K::totals, false), field("n_periods", &K::n_periods),
      field("row_carrier", &K::row_carrier, false));
};

/*
 * Applies an element-wise "if left op right then else" over lists, taking one of two paths chosen
 * by branch type. list_conditional refuses a mix of text and numeric branches. Numeric branches go
 * through the shared four-operand elementwise driver with a comparison lambda. Text branches go to
 * conditional_text: it reads left and right as doubles and casts each branch to String through
 * TextBranch. It then lays out every row's place before filling texts over row ranges from
 * split::rows. Both paths turn the operator word into a CmpOp with parse_operator.
 */
#include "vectors/list_conditional.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/builders.h"
#include "host/cast.h"
#include "support/error.h"
#include "support/fmt.h"
#include "support/row_split.h"
#include "columnar/elementwise.h"
#include "columnar/list_builder.h"
#include "columnar/list_lengths.h"
#include "columnar/operand_kinds.h"
#include "columnar/operands.h"

namespace qv::vectors {

// Matching is exact, so "EQ" or " eq" gives Unknown.
CmpOp parse_operator(std::string_view word) {
  if (word == "eq") return CmpOp::Eq;
  if (word == "ne") return CmpOp::Ne;
  if (word == "lt") return CmpOp::Lt;
  if (word == "gt") return CmpOp::Gt;
  if (word == "lte") return CmpOp::Lte;
  if (word == "gte") return CmpOp::Gte;
  return CmpOp::Unknown;
}

bool compare(CmpOp op, double l, double r) {
  switch (op) {
    case CmpOp::Eq: return l == r;
    case CmpOp::Ne: return l != r;
    case CmpOp::Lt: return l < r;
    case CmpOp::Gt: return l > r;
    case CmpOp::Lte: return l <= r;
    case CmpOp::Gte: return l >= r;
    case CmpOp::Unknown: break;
  }
  // Reached only for Unknown, since the switch covers every other value; the numeric path passes
  // an Unknown operator through to here.
  throw_fatal("compare: unknown operator");
}

bool is_text_valued(const DataType& dtype) {
  // For a List the element type is checked, so List(Categorical) counts as text.
  const DataType& t = dtype.is_list() ? dtype.inner_type() : dtype;
  return t.id == TypeId::String || t.is_categorical();
}

Field list_conditional_output_type(const std::vector<Field>& fields) {
  // Only the branch fields at positions 2 and 3 decide the element type; with fewer fields the
  // result is Float64.
  const bool text = (fields.size() > 2 && is_text_valued(fields[2].dtype)) ||
                    (fields.size() > 3 && is_text_valued(fields[3].dtype));
  return Field{fields.empty() ? "list_conditional" : fields[0].name, DataType::list(text ? kString : kFloat64)};
}

const columnar::Signature& list_conditional_operands() {
  using columnar::Kind;
  constexpr Kind kBranch = Kind::Numbers | Kind::NumberLists | Kind::Texts | Kind::TextLists;
  static const columnar::Signature signature{"list_conditional",
                                             {{"left", Kind::NumberLists},
                                              {"right", columnar::kNumberOrList},
                                              {"then", kBranch},
                                              {"otherwise", kBranch}}};
  return signature;
}

namespace {

using namespace columnar;  // the operand readers and list builders

constexpr const char* kFunction = "list_conditional";

// ---------------------------------------------------------------- numeric path

// An element operator over broadcast operands. A null right, then or
// otherwise value fails the call naming its row: before the row's own nulls
// and lengths, except where the otherwise value is plain beside exactly one
// List among right and then, where it is read after them. A null row gives an
// empty list.
ColumnPtr conditional_numeric(const ColumnPtr& left_column, const ColumnPtr& right_column,
                              const ColumnPtr& then_column, const ColumnPtr& otherwise_column, CmpOp op) {
  const bool right_list = right_column->dtype().is_list(), then_list = then_column->dtype().is_list();
  // A List right beside a plain then with a plain otherwise makes late true, while two Lists or
  // two plain columns read otherwise first.
  const bool late = !otherwise_column->dtype().is_list() && right_list != then_list;
  const std::string name = left_column->name();
  const ElementwiseRules rules{list_conditional_operands(),
                               name,
                               name,
                               late ? PlainNull::FailsAfterRowChecks : PlainNull::Fails,
                               NullListRow::Empty,
                               {"left", "right", "then_val", "otherwise_val"}};
  return elementwise<4>(rules, {left_column, right_column, then_column, otherwise_column},
                        [op](double left, double right, double then, double otherwise) {
                          // A NaN on either side makes every operator except Ne false, so
                          // otherwise is taken.
                          return compare(op, left, right) ? then : otherwise;
                        });
}

// ---------------------------------------------------------------- text path

// A text branch: a List column cast to List(String), or a plain column cast
// to String (Categorical and Enum values become their text).
class TextBranch {
 public:
  // The initializers depend on declaration order: is_list_ is set before column_ chooses its cast,
  // and view_ reads the cast column.
  TextBranch(const char* name, const ColumnPtr& column)
      : name_(name),
        is_list_(column->dtype().is_list()),
        column_(rechunk(cast(column, is_list_ ? DataType::list(kString) : kString))),
        view_(column_->single()) {}

  // Positions the branch on row r, given the condition's length n there.
  void select_row(int64_t r, int64_t n) {
    if (!is_list_) {
      // A length-1 plain branch broadcasts by reading index 0 for every row.
      index_ = view_.length() == 1 ? 0 : r;
      QV_ASSERT(index_ >= 0 && index_ < view_.length());
      return;
    }
    QV_ASSERT(r >= 0 && r < view_.length());
    // In a null list row every element reads as null.
    row_valid_ = view_.is_valid(r);
    if (!row_valid_) return;
    auto [s, e] = view_.list_range(r);
    // A list branch must be as long as left in this row, or the call fails naming the branch.
    require_equal_lengths(kFunction, r, {{"left", n}, {name_, e - s}});
    start_ = s;
  }

  // Text of element i of the selected row; nullopt when null.
  std::optional<std::string_view> at(int64_t i) const {
    if (!is_list_) {
      if (!view_.is_valid(index_)) return std::nullopt;
      return view_.str(index_);
    }
    if (!row_valid_) return std::nullopt;
    const ArrayView items = view_.child();
    // start_ + i indexes the flattened child values where the selected row begins.
    if (!items.is_valid(start_ + i)) return std::nullopt;
    return items.str(start_ + i);
  }

 private:
  const char* name_;
  bool is_list_;
  ColumnPtr column_;
  ArrayView view_;
  int64_t index_ = 0, start_ = 0;
  bool row_valid_ = false;
};

ColumnPtr conditional_text(const ColumnPtr& left_column, const ColumnPtr& right_column,
                           const ColumnPtr& then_column, const ColumnPtr& otherwise_column,
                           const std::string& op_word) {
  const F64Operand right(right_column, ListRows::Own);
  const TextBranch then("then", then_column);
  const TextBranch otherwise("otherwise", otherwise_column);
  const F64Lists left(left_column, ListRows::Own);
  const F64Lists* rl = right.lists();
  const CmpOp op = parse_operator(op_word);

  // Any empty operand gives zero rows.
  const int64_t rows = any_empty({left_column, right_column, then_column, otherwise_column}) ? 0 : left.length();
  // A null left row, right row or right value gives a null row.
  auto row_null = [&](int64_t r) {
    return !left.is_valid(r) || (rl ? !rl->is_valid(r) : !right.plain()->at(r).has_value());
  };
  // Every row's place first, so that ranges of rows fill their own texts.
  Buffer offsets = Buffer::of<int64_t>(static_cast<size_t>(rows) + 1);
  int64_t* off = offsets.as<int64_t>();
  off[0] = 0;
  ValidityBuilder row_validity(rows);
  for (int64_t r = 0; r < rows; ++r) {
    const bool null = row_null(r);
    if (null) row_validity.set_null(r);
    off[r + 1] = off[r] + (null ? 0 : left.row_length(r));
  }
  // One slot per element, which stays nullopt unless a branch text is written.
  std::vector<std::optional<std::string>> texts(static_cast<size_t>(off[rows]));
  split::rows(rows, off[rows], [&](int64_t first, int64_t last) {
    // The copies give each range its own mutable position, leaving the const originals shared and
    // untouched.
    TextBranch then_rows = then, otherwise_rows = otherwise;  // positioned row by row: one per range
    for (int64_t r = first; r < last; ++r) {
      // A null row has no slots to fill.
      if (row_null(r)) continue;
      const F64Row lv = left.row(r);
      const int64_t n = lv.n;
      std::optional<double> rs;
      F64Row rv;
      if (rl) {
        require_equal_lengths(kFunction, r, {{"left", n}, {"right", rl->row_length(r)}});
        rv = rl->row(r);
      } else {
        rs = right.plain()->at(r);
      }
      then_rows.select_row(r, n);
      otherwise_rows.select_row(r, n);
      std::optional<std::string>* dst = texts.data() + off[r];
      for (int64_t i = 0; i < n; ++i) {
        // Null elements are skipped before the operator check, so rows holding only nulls never
        // report an unknown operator.
        if (!lv.valid(i) || (rl && !rv.valid(i))) continue;
        // The check sits inside the element loop, so an Unknown operator fails only when some
        // element is actually compared.
        if (op == CmpOp::Unknown) throw_compute(format("Unknown operator: {}", op_word));
        const bool take_then = compare(op, lv[i], rl ? rv[i] : *rs);
        const std::optional<std::string_view> text = take_then ? then_rows.at(i) : otherwise_rows.at(i);
        // A null branch value leaves the element null.
        if (text) dst[i].emplace(*text);
      }
    }
  });
  // The null count is taken before the call, because finish() is among its arguments and their
  // order of evaluation is unspecified.
  const int64_t row_nulls = row_validity.null_count();
  return make_list(left_column->name(), std::move(offsets), rows, make_string("item", texts),
                   row_validity.finish(), row_nulls);
}

}  // namespace

ColumnPtr list_conditional(const std::vector<ColumnPtr>& inputs, const ConditionalKwargs& kwargs) {
  const ColumnPtr& left = inputs.at(0);
  const ColumnPtr& right = inputs.at(1);
  const ColumnPtr& then = inputs.at(2);
  const ColumnPtr& otherwise = inputs.at(3);
  const bool then_text = is_text_valued(then->dtype());
  const bool otherwise_text = is_text_valued(otherwise->dtype());
  // A String then with a Float64 otherwise fails here, before either path reads any data.
  if (then_text != otherwise_text) {
    throw_compute(format(
        "list_conditional: mixed branch dtypes — then is {}, otherwise is {}. A conditional column has one dtype, "
        "so both branches must be string-valued or both numeric. Map the numeric branch to a string label (or "
        "encode the string branch numerically).",
        then->dtype().short_name(), otherwise->dtype().short_name()));
  }
  // The text path gets the raw operator word so that its error can quote it.
  if (then_text) return conditional_text(left, right, then, otherwise, kwargs.op);
  return conditional_numeric(left, right, then, otherwise, parse_operator(kwargs.op));
}

}  // namespace qv::vectors

// list_conditional: element-wise "if left <op> right then ... else ..." over
// per-policy vectors.
//
// Inputs: left (List), right, then, otherwise; each of the last three is a
// List column (one value per element) or a plain column (one value per row,
// or one for all rows). Numeric branches give List(Float64), text branches
// (String, Categorical, Enum) List(String); mixing the two is refused. List
// operands hold as many elements as `left` in each row.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/column.h"
#include "kwargs/record.h"
#include "columnar/operand_kinds.h"

namespace qv::vectors {

struct ConditionalKwargs {
  std::string op;  // key "operator"
};

}  // namespace qv::vectors

template <>
struct qv::kw::Record<qv::vectors::ConditionalKwargs> {
  static constexpr const char* name = "ConditionalKwargs";
  static constexpr auto fields = std::make_tuple(field("operator", &qv::vectors::ConditionalKwargs::op));
};

namespace qv::vectors {

enum class CmpOp { Eq, Ne, Lt, Gt, Lte, Gte, Unknown };

// "eq", "ne", "lt", "gt", "lte", "gte" (exact, lower case); anything else is Unknown.
CmpOp parse_operator(std::string_view word);
// IEEE comparison: NaN compares false except for Ne. `op` must not be Unknown.
bool compare(CmpOp op, double left, double right);

// String, Categorical or Enum, or a List of one of them.
bool is_text_valued(const DataType& dtype);

// Operands: left (a List of numbers per row), right (numbers or a List of
// them), then and otherwise (numbers or text, or a List of either).
const columnar::Signature& list_conditional_operands();
Field list_conditional_output_type(const std::vector<Field>& fields);
ColumnPtr list_conditional(const std::vector<ColumnPtr>& inputs, const ConditionalKwargs& kwargs);

}  // namespace qv::vectors

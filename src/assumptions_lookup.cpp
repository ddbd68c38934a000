// Export pair of the lookup expression `lookup_by_table_and_hash`.
#include "assumptions/lookup_expression.h"
#include "kwargs/record.h"
#include "plugin_frame.h"

// Describes AssumptionLookupKwargs to the keyword reader: each field pairs a keyword name with its
// member; on_missing, fill_value and version carry std::nullopt as a third argument, table_name
// none.
template <>
struct qv::kw::Record<qv::assumptions::AssumptionLookupKwargs> {
  using K = qv::assumptions::AssumptionLookupKwargs;
  static constexpr const char* name = "AssumptionLookupKwargs";
  static constexpr auto fields = std::make_tuple(
      field("table_name", &K::table_name), field("on_missing", &K::on_missing, std::nullopt),
      field("fill_value", &K::fill_value, std::nullopt), field("version", &K::version, std::nullopt));
};

// Binds lookup_by_table_and_hash and lookup_output_type to the keyword record above.
QV_PLUGIN_FUNCTION_KW(lookup_by_table_and_hash, qv::assumptions::AssumptionLookupKwargs,
                      qv::assumptions::lookup_by_table_and_hash, qv::assumptions::lookup_output_type)

// Export pairs of the tables family: the lookups.
#include "tables/lookup_expression.h"
#include "tables/select_ultimate.h"
#include "kwargs/record.h"
#include "plugin_frame.h"

// Decoding description for the lookup kwargs: table_name has no default, while on_missing,
// fill_value and version default to empty when the key is absent.
template <>
struct qv::kw::Record<qv::tables::AssumptionLookupKwargs> {
  using K = qv::tables::AssumptionLookupKwargs;
  static constexpr const char* name = "AssumptionLookupKwargs";
  static constexpr auto fields = std::make_tuple(
      field("table_name", &K::table_name), field("on_missing", &K::on_missing, std::nullopt),
      field("fill_value", &K::fill_value, std::nullopt), field("version", &K::version, std::nullopt));
};
// Emits the compute and field exports of lookup_by_table_and_hash. No operand declaration follows
// the rule, so inputs reach the body without a type check or conforming.
QV_PLUGIN_FUNCTION_KW(lookup_by_table_and_hash, qv::tables::AssumptionLookupKwargs,
                      qv::tables::lookup_by_table_and_hash, qv::tables::lookup_output_type)
template <>
struct qv::kw::Record<qv::tables::SelectUltimateKwargs> {
  using K = qv::tables::SelectUltimateKwargs;
  // The same keys and defaults as the select-and-ultimate record in select_ultimate_lookup.cpp,
  // here for the tables namespace type.
  static constexpr const char* name = "SelectUltimateKwargs";
  static constexpr auto fields = std::make_tuple(
      field("name", &K::name), field("select_table", &K::select_table),
      field("ultimate_table", &K::ultimate_table), field("age_offset", &K::age_offset, int64_t{-1}),
      field("on_missing", &K::on_missing, std::nullopt), field("fill_value", &K::fill_value, std::nullopt),
      field("select_version", &K::select_version, std::nullopt),
      field("ultimate_version", &K::ultimate_version, std::nullopt));
};
// The compute export decodes SelectUltimateKwargs on each call. The field rule
// select_ultimate_output_type takes only the fields, so the field export leaves the kwargs
// undecoded.
QV_PLUGIN_FUNCTION_KW(lookup_select_ultimate, qv::tables::SelectUltimateKwargs, qv::tables::lookup_select_ultimate,
                      qv::tables::select_ultimate_output_type)

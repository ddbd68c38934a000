// Export pair of the select-and-ultimate lookup `lookup_select_ultimate`.
#include "assumptions/select_ultimate.h"
#include "kwargs/record.h"
#include "plugin_frame.h"

// Tells the kwargs decoder how to read this record. Each field maps a key to a member, and a third
// argument gives the value used when the key is absent. So age_offset defaults to -1 and the four
// optional settings to empty, while name and both table keys are given without a default.
template <>
struct qv::kw::Record<qv::assumptions::SelectUltimateKwargs> {
  using K = qv::assumptions::SelectUltimateKwargs;
  static constexpr const char* name = "SelectUltimateKwargs";
  static constexpr auto fields = std::make_tuple(
      field("name", &K::name), field("select_table", &K::select_table),
      field("ultimate_table", &K::ultimate_table), field("age_offset", &K::age_offset, int64_t{-1}),
      field("on_missing", &K::on_missing, std::nullopt), field("fill_value", &K::fill_value, std::nullopt),
      field("select_version", &K::select_version, std::nullopt),
      field("ultimate_version", &K::ultimate_version, std::nullopt));
};

QV_PLUGIN_FUNCTION_KW(lookup_select_ultimate, qv::assumptions::SelectUltimateKwargs,
                      qv::assumptions::lookup_select_ultimate, qv::assumptions::select_ultimate_output_type)

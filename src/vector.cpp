// Export pairs of the per-policy vector functions.
#include "plugin_frame.h"
#include "polars_functions/accumulate.h"
#include "polars_functions/in_force_terms.h"
#include "polars_functions/list_clip.h"
#include "polars_functions/list_conditional.h"
#include "polars_functions/list_pow.h"
#include "polars_functions/sum_by_period.h"
#include "polars_functions/vector.h"

// Registers nine plugin functions, one macro line per exported name. Each line gives the export
// name first, then three qv::vec functions in a fixed order: the one that computes the result, the
// one that announces the output type, and the one that lists the operands. The _KW form adds a
// keyword-argument struct right after the name. Only fill_series, sequence_sizes and
// list_conditional use it; the other six name none. A new entry needs its header included above
// and the same argument order.
QV_PLUGIN_FUNCTION(accumulate, qv::vec::accumulate, qv::vec::accumulate_output_type, qv::vec::accumulate_operands)
QV_PLUGIN_FUNCTION(accumulate_reverse, qv::vec::accumulate_reverse, qv::vec::accumulate_reverse_output_type,
                   qv::vec::accumulate_reverse_operands)
QV_PLUGIN_FUNCTION_KW(fill_series, qv::vec::FillSeriesKwargs, qv::vec::fill_series,
                      qv::vec::fill_series_output_type, qv::vec::fill_series_operands)
QV_PLUGIN_FUNCTION_KW(sequence_sizes, qv::vec::SequenceSizesKwargs, qv::vec::sequence_sizes,
                      qv::vec::sequence_sizes_output_type, qv::vec::sequence_sizes_operands)
QV_PLUGIN_FUNCTION_KW(list_conditional, qv::vec::ConditionalKwargs, qv::vec::list_conditional,
                      qv::vec::list_conditional_output_type, qv::vec::list_conditional_operands)
QV_PLUGIN_FUNCTION(list_pow, qv::vec::list_pow, qv::vec::list_pow_output_type, qv::vec::list_pow_operands)
QV_PLUGIN_FUNCTION(list_clip, qv::vec::list_clip, qv::vec::list_clip_output_type, qv::vec::list_clip_operands)
QV_PLUGIN_FUNCTION(sum_by_period, qv::vec::sum_by_period, qv::vec::sum_by_period_output_type,
                   qv::vec::sum_by_period_operands)
QV_PLUGIN_FUNCTION(in_force_terms, qv::vec::in_force_terms, qv::vec::in_force_terms_output_type,
                   qv::vec::in_force_terms_operands)

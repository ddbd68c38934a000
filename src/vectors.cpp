// Export pairs of the per-policy vector functions.
#include "plugin_frame.h"
#include "vectors/accumulate.h"
#include "vectors/in_force_terms.h"
#include "vectors/list_clip.h"
#include "vectors/list_conditional.h"
#include "vectors/list_pow.h"
#include "vectors/list_shift.h"
#include "vectors/sum_by_period.h"
#include "vectors/fill_series.h"

// Registers eleven plugin functions from the qv::vectors namespace, one macro line per exported
// name. The argument order is the same throughout: the export name, then the functions that
// compute the result, announce the output type and list the operands. fill_series, sequence_sizes
// and list_conditional use the _KW form, which names a keyword-argument struct after the export
// name; the other eight name none. The set covers the nine export names also registered from
// qv::vec, plus list_shift and survival, each taken from qv::vectors rather than qv::vec. Adding
// an entry means one more line in this form, with the slots kept in order.
QV_PLUGIN_FUNCTION(accumulate, qv::vectors::accumulate, qv::vectors::accumulate_output_type,
                   qv::vectors::accumulate_operands)
QV_PLUGIN_FUNCTION(accumulate_reverse, qv::vectors::accumulate_reverse,
                   qv::vectors::accumulate_reverse_output_type, qv::vectors::accumulate_reverse_operands)
QV_PLUGIN_FUNCTION_KW(fill_series, qv::vectors::FillSeriesKwargs, qv::vectors::fill_series,
                      qv::vectors::fill_series_output_type, qv::vectors::fill_series_operands)
QV_PLUGIN_FUNCTION_KW(sequence_sizes, qv::vectors::SequenceSizesKwargs, qv::vectors::sequence_sizes,
                      qv::vectors::sequence_sizes_output_type, qv::vectors::sequence_sizes_operands)
QV_PLUGIN_FUNCTION_KW(list_conditional, qv::vectors::ConditionalKwargs, qv::vectors::list_conditional,
                      qv::vectors::list_conditional_output_type, qv::vectors::list_conditional_operands)
QV_PLUGIN_FUNCTION(list_pow, qv::vectors::list_pow, qv::vectors::list_pow_output_type,
                   qv::vectors::list_pow_operands)
QV_PLUGIN_FUNCTION(list_clip, qv::vectors::list_clip, qv::vectors::list_clip_output_type,
                   qv::vectors::list_clip_operands)
QV_PLUGIN_FUNCTION(sum_by_period, qv::vectors::sum_by_period, qv::vectors::sum_by_period_output_type,
                   qv::vectors::sum_by_period_operands)
QV_PLUGIN_FUNCTION(in_force_terms, qv::vectors::in_force_terms, qv::vectors::in_force_terms_output_type,
                   qv::vectors::in_force_terms_operands)
QV_PLUGIN_FUNCTION(list_shift, qv::vectors::list_shift, qv::vectors::list_shift_output_type,
                   qv::vectors::list_shift_operands)
QV_PLUGIN_FUNCTION(survival, qv::vectors::survival, qv::vectors::survival_output_type,
                   qv::vectors::survival_operands)

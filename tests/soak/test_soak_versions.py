"""The churn soak's checks must flag what they exist to catch; a blind check passes every soak."""

from __future__ import annotations

import numpy as np
import pytest

from versions import History, Select, Ultimate, Window, generations_seen, rows_matching_some, whole_matches_one

NAN = np.nan

# Keys (age, dur) and their values in Select generation 1 before and after one
# append (duration 11 exists only after it), and in generation 2.
AGE = np.array([5.0, 5.0, 7.0, NAN])
DUR = np.array([3.0, 11.0, 3.0, 3.0])
GEN1 = [1_005_003.0, NAN, 1_007_003.0, NAN]
GEN1_APPENDED = [1_005_003.0, 1_005_011.0, 1_007_003.0, NAN]
GEN2 = [2_005_003.0, NAN, 2_007_003.0, NAN]


@pytest.mark.parametrize(
    ("got", "candidates", "rows_ok", "whole_ok"),
    [
        pytest.param(GEN1, [Select(1)], [True] * 4, True, id="one version, absent and null keys NaN"),
        pytest.param(GEN1, [Select(1), Select(1, 1)], [True] * 4, True, id="before an append"),
        pytest.param(GEN1_APPENDED, [Select(1), Select(1, 1)], [True] * 4, True, id="after an append"),
        pytest.param(GEN2, [Select(1), Select(2)], [True] * 4, True, id="after a replacement"),
        pytest.param(
            [1_005_003.0, NAN, 2_007_003.0, NAN], [Select(1), Select(2)], [True] * 4, False, id="rows of two versions"
        ),
        pytest.param(GEN2, [Select(1)], [False, True, False, True], False, id="a version not yet asked for"),
        pytest.param(GEN1, [Select(1, 1)], [True, False, True, True], False, id="NaN for a key every version holds"),
        pytest.param(
            [1_005_003.0, 1_005_012.0, 1_007_004.0, 0.0], [Select(1, 1)], [True, False, False, False], False,
            id="value of another key, or for a null key",
        ),
    ],
)
def test_checks_flag_values_from_no_visible_version(got, candidates, rows_ok, whole_ok) -> None:
    expected = [v.expected(AGE, DUR) for v in candidates]
    got = np.array(got)
    assert rows_matching_some(got, expected).tolist() == rows_ok
    assert whole_matches_one(got, expected) is whole_ok


def test_window_holds_the_versions_a_query_may_have_seen() -> None:
    history = History()
    for generation in range(3):
        history.begin(Ultimate(generation))
        history.end()
    start = history.done  # a query starts after generation 2 is published
    assert history.candidates(Window(start, history.pending)) == [Ultimate(2)]
    history.begin(Ultimate(3))  # a replacement is under way when it ends
    assert history.candidates(Window(start, history.pending)) == [Ultimate(2), Ultimate(3)]
    history.end()
    history.begin(Ultimate(4))
    history.end()
    # A query that started after generation 4 was published sees nothing older.
    assert history.candidates(Window(history.done, history.pending)) == [Ultimate(4)]


def test_generations_seen_counts_table_generations_not_keys() -> None:
    assert generations_seen(np.array(GEN1_APPENDED)) == 1
    assert generations_seen(np.array([1_005_003.0, 2_005_003.0, NAN])) == 2
    assert generations_seen(np.array([NAN, NAN])) == 0

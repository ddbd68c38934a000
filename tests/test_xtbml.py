"""XTbML files: read as written and strictly, registered by their declared axes, every fault a ValueError naming the file."""

from __future__ import annotations

from pathlib import Path

import polars as pl
import pytest
from polars.testing import assert_frame_equal
from tables_util import registry  # noqa: F401  (fixture)

import quorvane as qv
from quorvane import tables
from quorvane.tables import published

pytestmark = pytest.mark.usefixtures("registry")

# A select-and-ultimate table small enough to check by hand: select period 2,
# issue ages 40-41, the ultimate by attained age; issue age 41 duration 2 left blank.
HAND_XTBML = """\ufeff<?xml version="1.0" encoding="utf-8"?>
<XTbML>
  <ContentClassification>
    <TableIdentity>9001</TableIdentity>
    <TableName>Hand select</TableName>
    <TableDescription>Two issue ages, two select years</TableDescription>
    <ContentType tc="4">Insured Lives Mortality</ContentType>
    <KeyWord>Select</KeyWord>
    <KeyWord>Hand</KeyWord>
  </ContentClassification>
  <Table>
    <MetaData>
      <ScalingFactor>0</ScalingFactor>
      <TableDescription>Select</TableDescription>
      <AxisDef id="Age"><ScaleType tc="3">Age</ScaleType><AxisName>Age</AxisName>
        <MinScaleValue>40</MinScaleValue><MaxScaleValue>41</MaxScaleValue><Increment>1</Increment></AxisDef>
      <AxisDef id="Duration"><ScaleType tc="2">Ordinal Date</ScaleType><AxisName>Duration</AxisName>
        <MinScaleValue>1</MinScaleValue><MaxScaleValue>2</MaxScaleValue><Increment>1</Increment></AxisDef>
    </MetaData>
    <Values>
      <Axis t="40"><Axis><Y t="1">0.001</Y><Y t="2">0.002</Y></Axis></Axis>
      <Axis t="41"><Axis><Y t="1">0.0011</Y><Y t="2"></Y></Axis></Axis>
    </Values>
  </Table>
  <Table>
    <MetaData>
      <ScalingFactor>0</ScalingFactor>
      <TableDescription>Ultimate</TableDescription>
      <AxisDef id="Age"><AxisName>Age</AxisName><MinScaleValue>42</MinScaleValue><MaxScaleValue>44</MaxScaleValue></AxisDef>
    </MetaData>
    <Values><Axis><Y t="42">0.01</Y><Y t="43">0.02</Y><Y t="44">0.03</Y></Axis></Values>
  </Table>
</XTbML>
"""


def axis(name: str | tuple[str, str]) -> str:
    """An AxisDef: a name, or (name, ScaleType)."""
    name, scale = (name, "") if isinstance(name, str) else name
    scale_type = f"<ScaleType>{scale}</ScaleType>" if scale else ""
    return f'<AxisDef id="{name}">{scale_type}<AxisName>{name}</AxisName></AxisDef>'


def table(axes: list, values: str, meta: str = "") -> str:
    return f"<Table><MetaData>{meta}{''.join(axis(a) for a in axes)}</MetaData><Values>{values}</Values></Table>"


def xtbml(*parts: str, head: str = "") -> str:
    return f"<XTbML>{head}{''.join(parts)}</XTbML>"


def write(folder: Path, text: str | bytes, name: str = "bad.xml") -> Path:
    path = folder / name
    if isinstance(text, bytes):
        path.write_bytes(text)
    else:
        path.write_text(text, encoding="utf-8")
    return path


# A grid by issue age (40, 41) and duration (1, 2), and a column by attained age (42, 43).
GRID = '<Axis t="40"><Axis><Y t="1">0.001</Y><Y t="2">0.002</Y></Axis></Axis><Axis t="41"><Axis><Y t="1">0.0011</Y><Y t="2">0.0021</Y></Axis></Axis>'
COLUMN = '<Axis><Y t="42">0.01</Y><Y t="43">0.02</Y></Axis>'


def age_cell(key: str = "30", value: str = "0.1") -> str:
    """A file of one Age table holding one cell."""
    return xtbml(table(["Age"], f'<Axis><Y t="{key}">{value}</Y></Axis>'))


def grid_cell(outer: str) -> str:
    """A file of one Age x Duration table holding one cell, under the outer key `outer`."""
    return xtbml(table(["Age", "Duration"], f'<Axis t="{outer}"><Axis><Y t="1">0.1</Y></Axis></Axis>'))


@pytest.fixture
def hand_file(tmp_path: Path) -> Path:
    return write(tmp_path, HAND_XTBML, "hand.xml")


# ------------------------------------------------------------ read as written


def test_user_xtbml_file_reads_as_written(hand_file: Path) -> None:
    xt = tables.read_xtbml(hand_file)
    assert (xt.table_id, xt.name, xt.keywords) == (9001, "Hand select", ("Select", "Hand"))
    assert xt.is_select_ultimate and xt.select_period == 2
    assert xt.select.rows() == [(40, 1, 0.001), (40, 2, 0.002), (41, 1, 0.0011)]
    assert xt.ultimate.rows() == [(42, 0.01), (43, 0.02), (44, 0.03)]
    assert [t.description for t in xt.tables] == ["Select", "Ultimate"]
    assert [(a.name, a.minimum, a.maximum, a.increment) for a in xt.tables[0].axes] == [
        ("Age", 40, 41, 1),
        ("Duration", 1, 2, 1),
    ]


def test_user_xtbml_file_registers_as_select_and_ultimate(hand_file: Path, select) -> None:
    su = tables.read_xtbml(hand_file).register("hand")
    keys = pl.DataFrame({"issue_age": [40, 40, 40, 40, 41, 41, 41], "duration": [1, 2, 3, 4, 1, 3, 4]})
    # Duration 3 of issue age 40 is attained age 42; issue age 41 reaches 43 then 44.
    expected = [0.001, 0.002, 0.01, 0.02, 0.0011, 0.02, 0.03]
    assert select(keys, su.lookup("issue_age", "duration")).to_series().to_list() == expected
    listed = pl.DataFrame({"issue_age": [40], "duration": [[1, 2, 3, 4]]})
    assert select(listed, su.lookup("issue_age", "duration")).item().to_list() == expected[:4]


def test_user_xtbml_file_of_one_table_registers_plain(tmp_path: Path) -> None:
    path = write(tmp_path, xtbml(table(["Policy Year"], '<Axis><Y t="1">0.1</Y><Y t="2">0.05</Y></Axis>')), "lapse.xml")
    xt = tables.read_xtbml(path)
    assert xt.table_id is None and not xt.is_select_ultimate
    t = xt.register("lapse")
    assert t.keys == ("policy_year",)
    assert pl.DataFrame({"policy_year": [2, 1]}).select(t()).to_series().to_list() == [0.05, 0.1]
    with pytest.raises(ValueError, match="lapse.xml.*not a select-and-ultimate table"):
        _ = xt.select


@pytest.mark.parametrize(
    ("key", "value", "expected"),
    [
        ("+7", "1.2E-05", (7, 1.2e-05)),
        ("007", ".5", (7, 0.5)),
        ("-3", "5.", (-3, 5.0)),
        (" 30\n", "\n  -0.25\t", (30, -0.25)),
        ("-9223372036854775808", "4.9406564584124654e-324", (-(2**63), 5e-324)),  # the smallest Float64 is in range
        ("9223372036854775807", "0E-999", (2**63 - 1, 0.0)),  # a zero written small is still zero
        ("1", "&#48;.&#x31;", (1, 0.1)),  # character references are XML, not the number's business
        ("1", "<![CDATA[0.1]]>", (1, 0.1)),
    ],
)
def test_numbers_as_files_write_them(tmp_path: Path, key: str, value: str, expected: tuple) -> None:
    xt = tables.read_xtbml(write(tmp_path, age_cell(key, value), "ok.xml"))
    assert xt.tables[0].frame.rows() == [expected]


def test_cells_in_any_order_are_read_as_written(tmp_path: Path) -> None:
    values = '<Axis t="41"><Axis><Y t="2">0.4</Y><Y t="1">0.3</Y></Axis></Axis><Axis t="40"><Axis><Y t="1">0.1</Y></Axis></Axis>'
    xt = tables.read_xtbml(write(tmp_path, xtbml(table(["Age", "Duration"], values)), "ok.xml"))
    assert xt.tables[0].frame.rows() == [(41, 2, 0.4), (41, 1, 0.3), (40, 1, 0.1)]


# Files of several runs of outer keys, empty cells and two tables: read in
# blocks of a few cells and fed a few bytes at a time, they read the same.
@pytest.mark.parametrize(("block", "piece"), [(1, 1), (2, 5), (3, 64), (1 << 16, 7)])
def test_blocks_and_pieces_read_the_same(tmp_path: Path, monkeypatch, block: int, piece: int) -> None:
    path = write(tmp_path, HAND_XTBML, "hand.xml")
    expected = [t.frame for t in tables.read_xtbml(path).tables]
    monkeypatch.setattr(published, "_BLOCK", block)
    monkeypatch.setattr(published, "_PIECE", piece)
    for got, want in zip(tables.read_xtbml(path).tables, expected):
        assert_frame_equal(got.frame, want)
    # A fault in a later block names its own cell.
    bad = write(tmp_path, HAND_XTBML.replace('<Y t="43">0.02</Y>', '<Y t="43">0.02%</Y>'))
    with pytest.raises(ValueError, match=r"bad.xml', table 2, cell Age=43: the value '0.02%' is not a number"):
        tables.read_xtbml(bad)
    bad = write(tmp_path, HAND_XTBML.replace('<Axis t="41">', '<Axis t="4l">'))
    with pytest.raises(ValueError, match=r"table 1, cell Age=4l, Duration=1: the key t='4l' is not a whole number"):
        tables.read_xtbml(bad)


# ------------------------------------------------------------------ layouts

# (grid axes, ultimate axis, why it is refused); an axis is a name or (name, ScaleType).
LAYOUTS = [
    pytest.param(["Age", "Duration"], ["Age"], None, id="age-duration-age"),
    pytest.param([("Age", "Dates"), ("Duration", "Dates")], [("Age", "Dates")], None, id="scale-type-dates"),
    pytest.param(["Issue Age", "Policy Year"], ["Attained Age"], None, id="issue-attained"),
    pytest.param(["Age", "Duation"], ["Age"], None, id="duation"),
    # Names that say neither age nor duration leave it to the ScaleType.
    pytest.param([("Issue", "Age"), "Select Duration"], [("Attained", "Age")], None, id="scale-type-age"),
    pytest.param(["Age", "Duration"], ["Duration"], r"second table's axis is 'Duration', not the attained age", id="ultimate-by-duration"),
    pytest.param(["Duration", "Age"], ["Age"], r"first table's axes are 'Duration' × 'Age', not an issue age then a duration", id="duration-age-grid"),
    pytest.param(["Attained Age", "Duration"], ["Age"], r"'Attained Age' × 'Duration', not an issue age", id="grid-by-attained-age"),
    pytest.param(["Age", "Duration"], ["Issue Age"], r"second table's axis is 'Issue Age'", id="ultimate-by-issue-age"),
    pytest.param(["Age", "Year"], ["Age"], r"'Age' × 'Year', not an issue age then a duration", id="calendar-year"),
    # The name decides over the ScaleType.
    pytest.param([("Year", "Age"), "Duration"], ["Age"], r"'Year' × 'Duration'", id="name-over-scale-type"),
]


@pytest.mark.parametrize(("grid", "ultimate", "refused"), LAYOUTS)
def test_layout_follows_the_declared_axes(tmp_path: Path, grid: list, ultimate: list, refused: str | None) -> None:
    xt = tables.read_xtbml(write(tmp_path, xtbml(table(grid, GRID), table(ultimate, COLUMN)), "layout.xml"))
    assert xt.is_select_ultimate == (refused is None)
    if refused is None:
        su = xt.register("su")
        assert isinstance(su, qv.SelectUltimateTable) and xt.select_period == 2
        keys = pl.DataFrame({"issue_age": [41, 40], "duration": [2, 3]})
        assert keys.select(su.lookup("issue_age", "duration")).to_series().to_list() == [0.0021, 0.01]
        return
    with pytest.raises(ValueError, match=refused) as info:
        xt.register("su")
    assert "layout.xml" in str(info.value) and "tables[i].register(name)" in str(info.value)
    assert "su" not in tables.names()
    with pytest.raises(ValueError, match=refused):
        _ = xt.select_period


# -------------------------------------------------------------------- faults

BILLION_LAUGHS = (
    '<?xml version="1.0"?><!DOCTYPE x [<!ENTITY a "aaaaaaaaaa">'
    + "".join(f'<!ENTITY {b} "{("&" + a + ";") * 10}">' for a, b in zip("abcdefgh", "bcdefghi"))
    + "]><XTbML>&i;</XTbML>"
)
DEEP_AXES = xtbml(table(["Age"], "<Axis>" * 5000 + "</Axis>" * 5000))


@pytest.mark.parametrize(
    ("text", "match"),
    [
        # Entity expansion, inside the file or from another file, is never attempted.
        pytest.param('<!DOCTYPE x [<!ENTITY a "aaaa">]><XTbML>&a;</XTbML>', "DTD", id="entity"),
        pytest.param('<!DOCTYPE x [<!ENTITY e SYSTEM "file:///etc/passwd">]><XTbML>&e;</XTbML>', "DTD", id="external-entity"),
        pytest.param(BILLION_LAUGHS, "DTD", id="billion-laughs"),
        pytest.param("<XTbML>&e;</XTbML>", "undefined entity", id="undeclared-entity"),
        pytest.param(b'<?xml version="1.0" encoding="x-unknown"?><XTbML/>', "cannot be read: unknown encoding: x-unknown", id="unknown-encoding"),
        pytest.param(b'<?xml version="1.0" encoding="shift_jis"?><XTbML/>', "cannot be read: multi-byte encodings", id="multi-byte-encoding"),
        pytest.param("<XTbML><Table>", "not well-formed", id="not-well-formed"),
        pytest.param("<Tables/>", "root element is <Tables>", id="root"),
        pytest.param("<XTbML/>", "holds no <Table>", id="no-table"),
        pytest.param("<XTbML><Table><Values/></Table></XTbML>", "table 1: the table declares no AxisDef", id="no-axis"),
        pytest.param(
            '<XTbML><Table><Values/><MetaData><AxisDef id="Age"/></MetaData></Table></XTbML>',
            "table 1: the table declares no AxisDef before its <Values>",
            id="values-before-axes",
        ),
        # Cells only in a table's <Values>, in <Axis> and <Y> elements, each cell once.
        pytest.param(
            xtbml(table(["Age"], '<Axis><Note><Y t="30">0.1</Y></Note></Axis>')), r"table 1: <Note> inside <Values>", id="y-in-unknown-element"
        ),
        pytest.param(
            xtbml(table(["Age"], "").replace("</MetaData>", '</MetaData><Extra><Y t="30">0.1</Y></Extra>')),
            r"a <Y> inside <Extra>; it belongs in a table's <Values>",
            id="y-outside-values",
        ),
        pytest.param(
            xtbml(f"<Group>{table(['Age'], COLUMN)}</Group>"), r"a <Table> inside <Group>; it belongs directly in <XTbML>", id="table-in-unknown-element"
        ),
        pytest.param(xtbml(table(["Age"], '<Axis><Y t="30"><b>0.1</b></Y></Axis>')), r"<b> inside a <Y>", id="element-in-y"),
        pytest.param(xtbml(table(["Age"], '<Axis>0.5<Y t="30">0.1</Y></Axis>')), r"text '0.5' inside <Values>, outside any <Y>", id="text-outside-y"),
        pytest.param(
            xtbml(table(["Age"], COLUMN).replace("</Values>", f"</Values><Values>{COLUMN}</Values>")), r"table 1: a second <Values>", id="second-values"
        ),
        pytest.param(DEEP_AXES, r"table 1: an <Axis> nested 2 deep, but the table declares 1 axis", id="deep-axes"),
        pytest.param(
            xtbml(table(["Age", "Duration"], '<Axis><Y t="30">0.1</Y></Axis>')),
            r"table 1, a cell with key\(s\) t=30: 1 key\(s\), but the table declares 2 axes",
            id="too-few-keys",
        ),
        pytest.param(
            xtbml(table(["Age"], '<Axis><Y t="30">0.1</Y><Y t="31">0.2</Y><Y t="30">0.3</Y></Axis>')),
            r"table 1, cell Age=30: a second value for the same keys",
            id="repeated-cell",
        ),
        pytest.param(xtbml(table(["Age"], "<Axis><Y>0.1</Y></Axis>")), r"table 1, cell Age=\?: the cell has no key t", id="no-key"),
        # Numbers: ASCII digits, whole keys in Int64's range, decimal values in Float64's range.
        pytest.param(age_cell(key="1_000"), r"table 1, cell Age=1_000: the key t='1_000' is not a whole number", id="key-separator"),
        pytest.param(age_cell(key="٣٠"), r"cell Age=٣٠: the key t='٣٠' is not a whole number", id="key-arabic-digits"),
        pytest.param(age_cell(key="30.5"), r"the key t='30.5' is not a whole number", id="key-decimal"),
        pytest.param(age_cell(key="9223372036854775808"), r"cell Age=9223372036854775808: the key t='9223372036854775808' is beyond the range of Int64", id="key-beyond-int64"),
        pytest.param(grid_cell("4O"), r"table 1, cell Age=4O, Duration=1: the key t='4O' is not a whole number", id="outer-key"),
        pytest.param(grid_cell("-9223372036854775809"), r"cell Age=-9223372036854775809, Duration=1: the key t='-9223372036854775809' is beyond", id="outer-key-beyond-int64"),
        pytest.param(grid_cell("1" * 5000), r"the key t='1111111111111111111111111111111111111111'... \(5000 characters\) is beyond", id="outer-key-of-5000-digits"),
        pytest.param(age_cell(value="n/a"), r"table 1, cell Age=30: the value 'n/a' is not a number", id="value-text"),
        pytest.param(age_cell(value="1_000"), r"cell Age=30: the value '1_000' is not a number", id="value-separator"),
        pytest.param(age_cell(value="٠.٥"), r"the value '٠.٥' is not a number", id="value-arabic-digits"),
        pytest.param(age_cell(value="nan"), r"the value 'nan' is not a number", id="value-nan"),
        pytest.param(age_cell(value="inf"), r"the value 'inf' is not a number", id="value-inf"),
        pytest.param(age_cell(value="-Infinity"), r"the value '-Infinity' is not a number", id="value-infinity"),
        pytest.param(age_cell(value="0x1p-3"), r"the value '0x1p-3' is not a number", id="value-hex"),
        pytest.param(age_cell(value="1e400"), r"cell Age=30: the value '1e400' is beyond the range of Float64", id="value-overflow"),
        pytest.param(age_cell(value="-1e400"), r"the value '-1e400' is beyond the range of Float64", id="value-negative-overflow"),
        pytest.param(age_cell(value="1e-400"), r"the value '1e-400' is beyond the range of Float64", id="value-underflow"),
        # Metadata numbers too.
        pytest.param(
            xtbml(table([("Age", "Age")], COLUMN).replace("</AxisDef>", "<MaxScaleValue>1_20</MaxScaleValue></AxisDef>")),
            r"table 1: the <MaxScaleValue> of axis 1 \('Age'\) is '1_20', not a whole number",
            id="axis-maximum",
        ),
        pytest.param(
            xtbml(table(["Age"], COLUMN), head="<ContentClassification><TableIdentity>3e3</TableIdentity></ContentClassification>"),
            r"the <TableIdentity> is '3e3', not a whole number",
            id="table-identity",
        ),
        pytest.param(xtbml(table(["Age"], COLUMN, meta="<ScalingFactor>nan</ScalingFactor>")), r"table 1: the <ScalingFactor> is 'nan', not a decimal", id="scaling-factor"),
    ],
)
def test_bad_xtbml_files(tmp_path: Path, text: str | bytes, match: str) -> None:
    path = write(tmp_path, text)
    with pytest.raises(ValueError, match=match) as info:
        tables.read_xtbml(path)
    assert f"XTbML file {str(path)!r}" in str(info.value)

import os
from typing import Literal, SupportsIndex, TypedDict, final

__all__ = [
    "IngestReport",
    "ColumnInfo",
    "load_csv_to_sqlite",
    "query",
    "summarize",
    "DataError",
]

_StrPath = str | os.PathLike[str]
_Dtype = Literal["integer", "real", "text"]
# A cell converts from its SQL storage class: NULL, INTEGER, REAL, TEXT/BLOB.
_Cell = int | float | str | None

class _Describe(TypedDict):
    count: int
    mean: float
    std: float
    min: float
    q25: float
    q50: float
    q75: float
    max: float

class _ColumnSummaryBase(TypedDict):
    name: str
    dtype: _Dtype
    null_count: int
    distinct_count: int

# Only numeric columns carry "describe".
class _ColumnSummary(_ColumnSummaryBase, total=False):
    describe: _Describe

class _TableSummary(TypedDict):
    table: str
    row_count: int
    columns: list[_ColumnSummary]

@final
class IngestReport:
    @property
    def table(self) -> str: ...
    @property
    def row_count(self) -> int: ...
    @property
    def columns(self) -> list[ColumnInfo]: ...
    @property
    def source(self) -> str | None: ...

@final
class ColumnInfo:
    @property
    def name(self) -> str: ...
    @property
    def dtype(self) -> _Dtype: ...
    @property
    def null_count(self) -> int: ...

def load_csv_to_sqlite(csv_path: _StrPath, db_path: _StrPath, table: str) -> IngestReport: ...
def query(
    db_path: _StrPath,
    sql: str,
    row_cap: SupportsIndex | None = ...,
    byte_cap: SupportsIndex | None = ...,
) -> list[dict[str, _Cell]]: ...
def summarize(db_path: _StrPath, table: str) -> _TableSummary: ...

class DataError(Exception): ...

"""A CSV into SQLite, then read back, written as a caller would."""
import pathlib
import tempfile

from sorv_agent._sorv_agent import data


def ingest(directory: pathlib.Path) -> pathlib.Path:
    csv = directory / "sales.csv"
    csv.write_text("region,units,price\nnorth,3,1.5\nsouth,,2.25\n")
    db = directory / "store.db"
    report = data.load_csv_to_sqlite(csv, db, "sales")
    types = {column.name: column.dtype for column in report.columns}
    assert report.row_count == 2 and types == {"region": "text", "units": "integer", "price": "real"}
    return db


def main() -> None:
    with tempfile.TemporaryDirectory() as directory:
        db = ingest(pathlib.Path(directory))
        rows = data.query(str(db), "SELECT region, units FROM sales ORDER BY region", row_cap=10, byte_cap=1 << 20)
        units: int | float | str | None = rows[1]["units"]
        assert rows[0]["region"] == "north" and units is None
        summary = data.summarize(db, "sales")
        price = next(c for c in summary["columns"] if c["name"] == "price")
        assert summary["row_count"] == 2 and price["null_count"] == 0 and price["describe"]["max"] == 2.25
        try:
            data.query(db, "SELECT * FROM missing")
        except data.DataError as error:
            assert "missing" in str(error)


if __name__ == "__main__":
    main()

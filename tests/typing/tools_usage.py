"""Workspace file tools, written as a caller would."""
import pathlib
import tempfile

from sorv_agent._sorv_agent import tools


def main() -> None:
    with tempfile.TemporaryDirectory() as directory:
        root = pathlib.Path(directory)
        written = tools.apply_whole_files(root, {"pkg/a.py": "import os\nprint('a')\n"})
        assert written == ["pkg/a.py"] and tools.read(root / "pkg" / "a.py").startswith("import os")
        hits = tools.search("print", str(root))
        line_number: int = hits[0].line_number
        assert line_number == 2 and hits[0].path.endswith("a.py") and "print" in hits[0].line
        try:
            tools.read(root / "absent.py")
        except tools.ToolsError as error:
            assert str(error)
        else:
            raise AssertionError("an absent file was read")


if __name__ == "__main__":
    main()

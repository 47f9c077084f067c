"""Prompt building and emission shapes, written as a caller would."""
import pathlib
import tempfile

from sorv_agent._sorv_agent import coder


def files_of(raw: str) -> dict[str, str]:
    emission = coder.normalize_emission(raw)
    if emission.is_whole_files():
        return emission.as_whole_files() or {}
    assert emission.kind in ("unified_diff", "prose")
    return {}


def main() -> None:
    assert files_of("Nothing to change here.") == {}
    emission = coder.whole_files_emission({"a.py": "x = 1\n"})
    assert emission.kind == "whole_files" and emission.as_prose() is None
    with tempfile.TemporaryDirectory() as directory:
        (pathlib.Path(directory) / "main.py").write_text("print('hi')\n")
        prompt = coder.build_prompt(pathlib.Path(directory), "fix main.py")
        included: list[str] = prompt.included_files
        assert prompt.system and "fix main.py" in prompt.user and included == coder.scan_workspace_for_files(
            directory, "fix main.py")
    assert coder.DEFAULT_CONTEXT_CAP_CHARS > 0 and coder.WHOLE_FILE_SYSTEM_PROMPT


if __name__ == "__main__":
    main()

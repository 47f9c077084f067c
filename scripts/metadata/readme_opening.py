"""The package's long description: the README's opening, up to its marker.

scikit-build-core loads this module from `provider-path` when it builds the
sdist or a wheel, and calls `dynamic_metadata` for the `readme` field with the
settings of `[tool.scikit-build.metadata.readme]` in pyproject.toml: `input`,
the file, and `marker`, the line before which the description ends. The rest
of the README (set-up, usage, layout, figures) stays out of the index page.
"""

from pathlib import Path


def opening(text, marker):
    """`text` up to the line `marker`, which must stand in it exactly once."""
    lines = text.splitlines(keepends=True)
    at = [i for i, line in enumerate(lines) if line.rstrip("\r\n") == marker]
    if len(at) != 1:
        raise RuntimeError(f"the README must hold the line {marker!r} once; it holds it {len(at)} times")
    return "".join(lines[: at[0]]).rstrip() + "\n"


def dynamic_metadata(field, settings):
    if field != "readme":
        raise RuntimeError(f"readme_opening provides only the readme field, not {field!r}")
    text = Path(settings["input"]).read_text(encoding="utf-8")
    return {"text": opening(text, settings["marker"]), "content-type": "text/markdown"}

"""The submodules are attributes of the extension, not modules of their own:
a dotted import of one fails at run time, and the checker refuses it too.
Each refused import carries an ignore of exactly that refusal, which
`mypy --strict` (warn_unused_ignores) reports as unused should the checker
ever accept the import."""
from sorv_agent._sorv_agent import frame, tools

NOT_A_PACKAGE = "'sorv_agent._sorv_agent' is not a package"


def main() -> None:
    try:
        from sorv_agent._sorv_agent.tools import read  # type: ignore[import-not-found]
    except ModuleNotFoundError as error:
        assert NOT_A_PACKAGE in str(error), error
    else:
        raise AssertionError(f"imported {read!r}")
    try:
        import sorv_agent._sorv_agent.frame  # type: ignore[import-not-found]
    except ModuleNotFoundError as error:
        assert NOT_A_PACKAGE in str(error), error
    else:
        raise AssertionError("imported sorv_agent._sorv_agent.frame")
    # Through the attributes, the same names type-check and run.
    text: str = tools.read(__file__)
    assert "submodule" in text and frame.__name__ == "frame"


if __name__ == "__main__":
    main()

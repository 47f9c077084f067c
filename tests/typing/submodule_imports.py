"""The submodules are attributes of the extension, not modules of their own:
a dotted import of one fails at run time, and the checker refuses it too, as
it refuses any other module path the interpreter does not have.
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
    # The stubs are read from where the extension is; they name no module
    # that the interpreter lacks.
    try:
        from sorv_agent._submodules import tools as stub_tools  # type: ignore[import-not-found]
    except ModuleNotFoundError as error:
        assert error.name == "sorv_agent._submodules", error
    else:
        raise AssertionError(f"imported {stub_tools!r}")
    try:
        from sorv_agent._submodules.frame import root  # type: ignore[import-not-found]
    except ModuleNotFoundError as error:
        assert error.name == "sorv_agent._submodules", error
    else:
        raise AssertionError(f"imported {root!r}")
    # Through the attributes, the same names type-check and run.
    text: str = tools.read(__file__)
    assert "submodule" in text and frame.__name__ == "frame"


if __name__ == "__main__":
    main()

# The types of the extension's submodules, one stub each. Stubs only: at run
# time this directory holds no module, and nothing can be imported from it.
# sorv_agent/_sorv_agent.pyi re-exports each submodule as the attribute of the
# extension it is (from sorv_agent._sorv_agent import tools). The extension
# is a module, not a package, so its stub is a file, and a checker refuses a
# dotted import of a submodule (sorv_agent._sorv_agent.tools) as the import
# system does.

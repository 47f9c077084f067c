"""The sorv coding agent's native core lives in ``sorv_agent._sorv_agent``."""

"""Worker sessions and task replies, written as a caller would."""
import pathlib
import tempfile

from sorv_agent._sorv_agent import acp_worker


def main() -> None:
    with tempfile.TemporaryDirectory() as directory:
        session = acp_worker.Session(pathlib.Path(directory), coder_enabled=True)
        override: str | None = session.model_override
        assert session.coder_enabled and override is None and session.workspace_path
    reply = acp_worker.TaskReply("m", "done", "", diff_applied=False)
    again = acp_worker.TaskReply.from_json(reply.to_json())
    assert again.empty_diff and again.model_id == "m" and acp_worker.is_empty_diff("  \n")


if __name__ == "__main__":
    main()

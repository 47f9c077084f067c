"""A first look at the native core: list what it offers, then record a run,
release it and restore it in a new session."""
import tempfile

from sorv_agent import _sorv_agent as native

print("sorv_agent._sorv_agent offers:")
for name in native.__all__:
    sub = getattr(native, name)
    names = getattr(sub, "__all__", [])
    print(f"  {name}: {', '.join(names) if names else '(nothing yet)'}")

Session = native.harness.Session
with tempfile.TemporaryDirectory() as directory:
    session = Session("{}", directory)
    run_id, head = session.run_id(), session.head()
    print(f"created run {run_id}")
    print(f"  head {head}, checkpoint {session.checkpoint_path()}")
    # Releasing the session releases the run's writer lock; a restore from the
    # head it last reported continues the run with a resume record.
    del session
    restored = Session.restore(directory, head, "local-session")
    print(f"restored run {restored.run_id()}")
    print(f"  head {restored.head()}")

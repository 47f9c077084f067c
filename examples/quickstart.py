"""A first look at the native core: list what it offers, address a prompt and
seal an elision over it, then record a run with one model request, release it
and restore it in a new session, which replays the request's exact bytes, ask
the tier router where a few prompts would go, and load the configuration to see
which backend would serve each tier."""
import json
import tempfile

from sorv_agent import _sorv_agent as native

print("sorv_agent._sorv_agent offers:")
for name in native.__all__:
    sub = getattr(native, name)
    names = getattr(sub, "__all__", [])
    print(f"  {name}: {', '.join(names) if names else '(nothing yet)'}")

frame = native.frame
prompt = b"Refactor the parser so that errors carry their position."
root = frame.root("operator_prompt", prompt, 0)
root_id = frame.root_id(root)
print(f"root {root_id}")
# An elision stands in for bytes 9..19 of the prompt; anyone holding the prompt
# can check it, and gets exactly those bytes back.
unit = frame.elide(prompt, 9, 19, root_id)
print(f"  elision {frame.unit_id(unit)} verifies to {frame.verify_unit(unit, prompt)!r}")

Session = native.harness.Session
with tempfile.TemporaryDirectory() as directory:
    session = Session("{}", directory)
    run_id, head = session.run_id(), session.head()
    print(f"created run {run_id}")
    print(f"  head {head}, checkpoint {session.checkpoint_path()}")
    # A model request is recorded before it is sent, and the host sends exactly
    # the bytes the receipt hands back.
    receipt = session.record_rendered_request(
        '{"model":"local-coder","temperature":0.2}', "openai",
        json.dumps([{"role": "system", "content": "Answer with a unified diff."},
                    {"role": "user", "content": "Make parse errors carry their position."}]))
    print(f"recorded request, receipt {receipt}")
    head = session.head()
    # Releasing the session releases the run's writer lock; a restore from the
    # head it last reported continues the run with a resume record.
    del session
    restored = Session.restore(directory, head, "local-session")
    print(f"restored run {restored.run_id()}")
    print(f"  head {restored.head()}")
    print(f"  replays the request as {restored.replay(json.loads(receipt)['id']).decode()}")

core = native.core
router = core.Router()
for ask in ("Rename this variable.", "Please review the patch.", "Refactor the storage layer."):
    print(f"router: {router.classify_detailed(ask)!r} for {ask!r}")
print(f"session {core.SessionId()}")

# $SORV_CONFIG, ./sorv.toml, ~/.sorv/config.toml or /etc/sorv/config.toml, the
# first that exists, else the defaults; its warnings go to stderr.
config = core.Config.resolve()
print(f"configuration: {', '.join(b.name for b in config.backends) or 'no backends'}"
      f"; providers: {', '.join(p.name for p in config.providers) or 'none'}")
for tier in config.default_tier_order:
    # A router pinned to the tier, and the first backend declaring it.
    chosen = core.Router.with_override(tier).classify(ask)
    backend = next((b for b in config.backends if chosen in b.tiers), None)
    served = f"{backend.name} ({backend.model or 'no model'} at {backend.endpoint})" if backend else "no backend"
    print(f"  {tier}: router picks {chosen}, served by {served}")

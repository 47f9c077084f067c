"""Routing and configuration, written as a caller would."""
import pathlib
import tempfile

from sorv_agent._sorv_agent import core


def route(prompt: str, forced: core.Tier | None = None) -> tuple[core.Tier, float]:
    router = core.Router() if forced is None else core.Router.with_override(forced)
    detail = router.classify_detailed(prompt)
    assert detail.tier == router.classify(prompt) and all(isinstance(r, str) for r in detail.reasons)
    return detail.tier, detail.confidence


def load(text: str) -> core.Config:
    with tempfile.TemporaryDirectory() as directory:
        path = pathlib.Path(directory) / "sorv.toml"
        path.write_text(text)
        return core.Config.load(path)


def main() -> None:
    tier, confidence = route("hi")
    assert int(tier) == 0 and 0.0 < confidence <= 1.0
    assert route("hi", core.Tier.parse("review")) == (core.Tier.Review, 1.0)
    try:
        core.Tier.parse("urgent")
    except core.SorvError as error:
        assert "URGENT" in str(error)
    else:
        raise AssertionError("an unknown tier parsed")

    assert core.Config().default_tier_order[0] == core.Tier.Fast
    assert load("").default_tier_order == core.Config().default_tier_order
    backend = core.BackendConfig("local", "http://127.0.0.1:11434", "", (core.Tier.Fast, core.Tier.Standard))
    provider = core.ProviderConfig("cli", "run-model", [core.Tier.Complex], env_pass=("HOME",), model=None)
    model: str | None = provider.model
    assert backend.model == "" and model is None and provider.env_pass == ["HOME"]

    ids = {core.ModelId("m"), core.ModelId("m")}
    session = core.SessionId()
    assert len(ids) == 1 and core.SessionId.parse(str(session)) == session


if __name__ == "__main__":
    main()

"""Requests and the backend registry, written as an asyncio caller would."""
import asyncio

from sorv_agent._sorv_agent import core, inference


def request(task: str) -> inference.ChatRequest:
    return inference.ChatRequest().system("You are terse.").user(task).with_max_tokens(64)


async def register(endpoint: str) -> list[str]:
    registry = inference.BackendRegistry()
    backend = inference.LocalOllamaBackend(endpoint, "qwen")
    await registry.register_ollama(backend)
    await registry.register_vllm(inference.LocalVllmBackend(endpoint, "llama", api_key=None))
    count: int = await asyncio.wait_for(registry.len(), timeout=5)
    assert count == 2 and backend.supports_tier(core.Tier.Fast) in (True, False)
    return await registry.names()


async def ask(backend: inference.LocalVllmBackend, task: str) -> str:
    try:
        reply = await backend.complete(request(task))
    except inference.SorvError as error:
        return str(error)
    return reply.audit_string(backend.name())


def main() -> None:
    built = request("sum 1 and 2")
    assert [m.role for m in built.messages] == ["system", "user"] and built.max_tokens == 64
    assert inference.Message.user("x").content == "x" and inference.duration_millis(1500) >= 0
    assert len(asyncio.run(register("http://127.0.0.1:9"))) == 2


if __name__ == "__main__":
    main()

"""Find a local Ollama server, list the models it serves and stream one
completion from it.

    OLLAMA_HOST=http://127.0.0.1:11434 python examples/local_inference.py llama3.2

Discovery takes OLLAMA_HOST as it is when it is set, and otherwise the first
built-in candidate whose /api/tags answers. The model list uses the server's OpenAI-compatible
/v1/models, which Ollama serves too.
"""
import asyncio
import sys

from sorv_agent import _sorv_agent as native

inference = native.inference


async def main(model):
    backend = await inference.LocalOllamaBackend.discover(model)
    print(f"server: {backend.endpoint()}")
    models = await inference.LocalVllmBackend(backend.endpoint(), model).list_models()
    print("models: " + ", ".join(m.id for m in models))
    request = inference.ChatRequest().system("Answer in one short sentence.").user("Say hello.")
    reply = await backend.complete(request)
    print(f"reply: {reply.content}")
    print(reply.audit_string(backend.name()))


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1] if len(sys.argv) > 1 else "llama3.2"))

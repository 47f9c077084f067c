"""Find a local model server, list the models it serves and stream one
completion from it.

    OLLAMA_HOST=http://127.0.0.1:11434 python examples/local_inference.py llama3.2
    python examples/local_inference.py --vllm http://127.0.0.1:8000 MODEL

Without --vllm it talks to Ollama: discovery takes OLLAMA_HOST as it is when it
is set, and otherwise the first built-in candidate whose /api/tags answers.
With --vllm it talks to the vLLM (or other OpenAI-compatible) server at that
address. The model list uses the server's OpenAI-compatible /v1/models, which
Ollama serves too.
"""
import argparse
import asyncio
import sys

from sorv_agent import _sorv_agent as native

inference = native.inference

NEEDS_A_SERVER = """\
This example needs a local model server that serves the model:
  Ollama: start it (`ollama serve`, then `ollama pull {model}`), and if it does not
          listen on 127.0.0.1:11434, set OLLAMA_HOST to its address, e.g.
          OLLAMA_HOST=http://127.0.0.1:11434 python examples/local_inference.py {model}
  vLLM:   python examples/local_inference.py --vllm http://127.0.0.1:8000 {model}"""


async def main(model, vllm):
    if vllm:
        backend = inference.LocalVllmBackend(vllm, model)
    else:
        backend = await inference.LocalOllamaBackend.discover(model)
    print(f"server: {backend.endpoint()}")
    models = await inference.LocalVllmBackend(backend.endpoint(), model).list_models()
    print("models: " + ", ".join(m.id for m in models))
    request = inference.ChatRequest().system("Answer in one short sentence.").user("Say hello.")
    reply = await backend.complete(request)
    print(f"reply: {reply.content}")
    print(reply.audit_string(backend.name()))


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description="Stream one completion from a local model server.")
    parser.add_argument("model", nargs="?", default="llama3.2", help="the model to ask (default: llama3.2)")
    parser.add_argument("--vllm", metavar="URL", help="a vLLM server's address, instead of Ollama")
    args = parser.parse_args()
    try:
        asyncio.run(main(args.model, args.vllm))
    except RuntimeError as error:
        # Every failure of a request (no server, a refused connection, a model
        # the server does not have) arrives as RuntimeError with its cause.
        print(f"local_inference: {error}", file=sys.stderr)
        print(NEEDS_A_SERVER.format(model=args.model), file=sys.stderr)
        sys.exit(1)

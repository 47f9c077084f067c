"""A first look at the native core: import it and list what it offers."""
from sorv_agent import _sorv_agent as native

print("sorv_agent._sorv_agent offers:")
for name in native.__all__:
    sub = getattr(native, name)
    names = getattr(sub, "__all__", [])
    print(f"  {name}: {', '.join(names) if names else '(nothing yet)'}")

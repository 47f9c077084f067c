"""The leak check at the exit of a sanitized run (scripts/test runs the Python
tests with the ASan runtime preloaded and leak checks on) must not depend on
where the heap happens to put a thread's dynamic TLS."""
import os
import shutil
import subprocess

import pytest

LIBRARY = "__thread char block[72];\nchar *tls_address(void) { return block; }\n"

# Frees a heap chunk that starts 16 bytes past a page boundary, of the size
# class that glibc's next malloc for the library's TLS block comes from, and
# then makes glibc allocate that block: it lands there, as an extension's does
# now and then in a Python run.
PROGRAM = r"""
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
  void *lib = dlopen(argv[1], RTLD_NOW);
  if (!lib) return 2;
  char *(*tls_address)(void) = (char *(*)(void))dlsym(lib, "tls_address");
  static void *volatile held[1 << 20];
  void *target = NULL;
  for (int i = 0; i < (1 << 20) && !target; i++) {
    void *p = malloc(72);
    if (((uintptr_t)p & 0xfff) == 0x10) target = p; else held[i] = p;
  }
  if (!target) return 3;
  free(target);
  char *block = tls_address();
  printf("%d\n", block == (char *)target);
  return 0;
}
"""


@pytest.mark.skipif("libasan" not in os.environ.get("LD_PRELOAD", ""), reason="only the sanitized run has a leak check")
def test_a_dynamic_tls_block_anywhere_in_the_heap_leaves_the_leak_check_whole(tmp_path):
    compiler = shutil.which("gcc") or shutil.which("cc")
    assert compiler, "no C compiler for the probe"
    plain = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    (tmp_path / "lib.c").write_text(LIBRARY)
    (tmp_path / "main.c").write_text(PROGRAM)
    for args in (["-shared", "-fPIC", "-o", "libblock.so", "lib.c"], ["-o", "probe", "main.c", "-ldl"]):
        subprocess.run([compiler, "-O1", *args], cwd=tmp_path, env=plain, check=True, timeout=120)
    # The run's own sanitizer settings, with freed chunks handed out again at
    # once, so the block gets the chunk freed for it.
    env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") +
               ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0")
    proc = subprocess.run([str(tmp_path / "probe"), str(tmp_path / "libblock.so")], capture_output=True, text=True,
                          env=env, timeout=120)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "1\n", "")

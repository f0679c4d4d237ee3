#!/usr/bin/env python3
"""Runs every benchmark command line that the README and the docs give, for the benchmarks that
parse "--name value" options, with BENCH_CHECK_COMMAND_LINE set: each must accept its options
(the program stops after parsing them). A command line the documentation promises and the
program refuses fails here, not in the hands of someone re-measuring a figure."""
import os
import re
import subprocess
import sys

bin_dir, source_dir, *names = sys.argv[1:]
documents = [os.path.join(source_dir, "README.md")]
documents += sorted(os.path.join(source_dir, "docs", f) for f in os.listdir(os.path.join(source_dir, "docs")) if f.endswith(".md"))
pattern = re.compile(r"`(?:sudo )?build/bin/(bench_[a-z_]+)([^`]*)`")
failures = 0
checked = 0
for document in documents:
    with open(document, encoding="utf-8") as text:
        for match in pattern.finditer(text.read()):
            name, rest = match.group(1), " ".join(match.group(2).split())
            # Usage summaries ("[--count N]", "<file>") are not command lines.
            if name not in names or "[" in rest or "<" in rest:
                continue
            args = [os.path.join(bin_dir, name)] + rest.split()
            env = dict(os.environ, BENCH_CHECK_COMMAND_LINE="1")
            done = subprocess.run(args, env=env, capture_output=True, text=True, timeout=30)
            checked += 1
            if done.returncode != 0:
                failures += 1
                print(f"{os.path.relpath(document, source_dir)}: {name} {rest}: exit {done.returncode}\n{done.stderr}")
if checked == 0:
    print("no benchmark command line found in the documentation")
    sys.exit(1)
print(f"{checked} command lines accepted" if failures == 0 else f"{failures} of {checked} refused")
sys.exit(1 if failures else 0)

#!/usr/bin/env python3
"""Makes the many-format carving bench image: ten files of every format the
scan knows, made by real tools, between about 600 MB of filler.

usage: gen_carve_formats_bench.py OUT.img   (writes OUT.img.manifest.json too)
"""
import os
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
gen = os.path.join(here, "..", "tests", "fixtures", "carve", "formatsgen.py")
out = os.path.abspath(sys.argv[1])
os.makedirs(os.path.dirname(out), exist_ok=True)
subprocess.run([sys.executable, gen, os.path.dirname(out), "--copies", "10", "--seed", "2026", "--filler-mb", "600",
                "--name", os.path.basename(out)], check=True)

#!/usr/bin/env python3
"""Fails when the program loads at its start a library that only a module opened on first use should bring.

libvips, OpenCV, poppler, protobuf with the ONNX library, qpdf and libxlsxwriter, with what they pull in,
live in modules beside the program (the image commands, model sessions on OpenCV's backend, PDF text
layers, the reading of model files and the built-in interpreter, PDF edits, saving workbooks); linked into
the program again, each would be loaded, relocated and searched at every start. The program's libraries are read as the dynamic loader
resolves them (ldd, which lists them without running the program).

    scripts/check-startup-libraries.py <velkor executable>   exit 0 when clean, 1 with one line per library
    scripts/check-startup-libraries.py --self-test
"""

import re
import subprocess
import sys

# The libraries each module carries, by the start of their file names.
MODULE_ONLY = {
    "libvips": "velkor-image-engine.so",
    "libopencv_": "velkor-opencv-dnn.so",
    "libpoppler": "velkor-pdf-text.so",
    "libprotobuf.": "velkor-onnx-graph.so",
    "libprotobuf-lite.": "velkor-onnx-graph.so",
    "libonnx": "velkor-onnx-graph.so",
    "libqpdf": "velkor-pdf-edit.so",
    "libxlsxwriter": "velkor-xlsx-writer.so",
    "libminizip": "velkor-xlsx-writer.so",
}
LINE = re.compile(r"^\s*(\S+\.so[.\d]*)(?:\s|$)")


def offenders(ldd_text):
    """(library, module) for every library of the listing that belongs to a module."""
    found = []
    for line in ldd_text.splitlines():
        m = LINE.match(line)
        if not m:
            continue
        name = m.group(1).rsplit("/", 1)[-1]
        for prefix, module in MODULE_ONLY.items():
            if name.startswith(prefix):
                found.append((name, module))
    return found


def self_test():
    cases = [
        ("\tlibc.so.6 => /lib/x86_64-linux-gnu/libc.so.6 (0x1)\n\tlinux-vdso.so.1 (0x2)\n", []),
        ("\tlibvips-cpp.so.42 => /lib/libvips-cpp.so.42 (0x1)\n\tlibvips.so.42 => /lib/libvips.so.42 (0x2)\n",
         [("libvips-cpp.so.42", "velkor-image-engine.so"), ("libvips.so.42", "velkor-image-engine.so")]),
        ("\tlibopencv_core.so.406 => /lib/libopencv_core.so.406 (0x1)\n", [("libopencv_core.so.406", "velkor-opencv-dnn.so")]),
        ("\tlibpoppler-cpp.so.0 => not found\n", [("libpoppler-cpp.so.0", "velkor-pdf-text.so")]),
        ("\tlibonnx_proto.so.1 => /lib/libonnx_proto.so.1 (0x1)\n\tlibprotobuf.so.32 => /lib/libprotobuf.so.32 (0x2)\n",
         [("libonnx_proto.so.1", "velkor-onnx-graph.so"), ("libprotobuf.so.32", "velkor-onnx-graph.so")]),
        ("\tlibqpdf.so.29 => /lib/libqpdf.so.29 (0x1)\n", [("libqpdf.so.29", "velkor-pdf-edit.so")]),
        # The C library of another protocol-buffer implementation is not the module's.
        ("\tlibprotobuf-c.so.1 => /lib/libprotobuf-c.so.1 (0x1)\n", []),
        ("\t/lib64/ld-linux-x86-64.so.2 (0x1)\n\tlibpopt.so.0 => /lib/libpopt.so.0 (0x2)\n", []),
    ]
    failed = 0
    for text, expected in cases:
        got = offenders(text)
        if got != expected:
            print(f"self-test: {text!r}: expected {expected}, got {got}")
            failed += 1
    print(f"self-test: {len(cases) - failed} of {len(cases)} cases pass")
    return 1 if failed else 0


def main():
    if len(sys.argv) == 2 and sys.argv[1] == "--self-test":
        return self_test()
    if len(sys.argv) != 2:
        print("usage: check-startup-libraries.py <velkor executable> | --self-test")
        return 2
    run = subprocess.run(["ldd", sys.argv[1]], capture_output=True, text=True, timeout=60)
    if run.returncode != 0:
        print(f"ldd {sys.argv[1]} failed: {run.stderr.strip()}")
        return 1
    found = offenders(run.stdout)
    for name, module in found:
        print(f"{sys.argv[1]} loads {name} at its start; it belongs in {module}")
    print(f"startup libraries: {len(found)} library(ies) of the modules loaded at start")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())

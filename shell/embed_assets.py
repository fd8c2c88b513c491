#!/usr/bin/env python3
"""Compiles the built page (a Vite output folder) into a C++ source of byte arrays."""
import os
import sys

MIME = {
    ".html": "text/html; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".css": "text/css; charset=utf-8",
    ".woff2": "font/woff2",
    ".svg": "image/svg+xml",
    ".png": "image/png",
    ".ico": "image/x-icon",
    ".json": "application/json",
}


def main(src_dir: str, out_path: str) -> None:
    files = []
    for root, _, names in os.walk(src_dir):
        for name in sorted(names):
            full = os.path.join(root, name)
            rel = os.path.relpath(full, src_dir).replace(os.sep, "/")
            files.append((rel, full))
    files.sort()
    lines = ['#include "shell/embedded_assets.h"', "", "namespace tavlo {", "namespace {"]
    for i, (_, full) in enumerate(files):
        with open(full, "rb") as f:
            data = f.read()
        body = ",".join(str(b) for b in data)
        lines.append(f"const unsigned char kAsset{i}[] = {{{body}{',' if data else ''}0}};")
    lines.append("}  // namespace")
    lines.append("")
    lines.append("const std::vector<EmbeddedAsset>& embedded_assets() {")
    lines.append("    static const std::vector<EmbeddedAsset> assets = {")
    for i, (rel, full) in enumerate(files):
        mime = MIME.get(os.path.splitext(rel)[1].lower(), "application/octet-stream")
        size = os.path.getsize(full)
        lines.append(f'        {{"{rel}", "{mime}", kAsset{i}, {size}}},')
    lines.append("    };")
    lines.append("    return assets;")
    lines.append("}")
    lines.append("")
    lines.append("}  // namespace tavlo")
    tmp = out_path + ".tmp"
    with open(tmp, "w") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(tmp, out_path)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])

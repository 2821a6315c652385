#!/usr/bin/env python3
"""Every field the report schema names is documented in the man page.

    manual_fields.py SCHEMA MANPAGE

A field counts as documented when the page sets it in bold (\\fBname\\fR, a
.B line, or the bold words of .BR and .RB lines), as the REPORT section
writes every field.
"""
import json
import re
import shlex
import sys

schema = json.load(open(sys.argv[1]))
page = open(sys.argv[2]).read()


def fields(node):
    if isinstance(node, dict):
        for name, sub in node.get("properties", {}).items():
            yield name
            yield from fields(sub)
        for key in ("items", "additionalProperties"):
            if isinstance(node.get(key), dict):
                yield from fields(node[key])
        for sub in node.get("allOf", []) + list(node.get("$defs", {}).values()):
            yield from fields(sub)


bold = set(re.findall(r"\\fB([A-Za-z_0-9]+)\\f[RP]", page))
for line in page.splitlines():
    macro, _, rest = line.partition(" ")
    words = shlex.split(rest.replace("\\", "/")) if macro in (".B", ".BR", ".RB") else []
    bold |= set(words if macro == ".B" else words[0::2] if macro == ".BR" else words[1::2])
bold = {b.replace("\\", "") for b in bold}
missing = sorted({f for f in fields(schema)} - bold)
if missing:
    print("fields of %s not documented in %s: %s" % (sys.argv[1], sys.argv[2], ", ".join(missing)))
    sys.exit(1)
print("all %d report fields documented" % len(set(fields(schema))))

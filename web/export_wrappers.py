#!/usr/bin/env python3
"""Drops the program script's wrappers of exports nothing in it calls.

Usage: export_wrappers.py PROGRAM.js

For every function the program exports, Emscripten writes a wrapper of
about 190 bytes into the script (a variable and a Module property that
fetch the export on their first call): for the C and C++ library the
program exports to session modules (module_library.txt), about 270 of
them, a third of the script, which the page and each of the program's
workers compile and run before the program starts. A session module does
not call them: the loader finds what it imports among the program's
exports themselves, which the runtime also sets on Module once the program
is instantiated. So a wrapper whose name the script names nowhere else is
dropped; one the runtime's own code calls stays. Nothing matched means
Emscripten writes its wrappers another way, and the build stops.
"""
import re
import sys

WRAPPER = re.compile(
    r'var ([\w$]+)=Module\["([\w$]+)"\]=function\(\)\{return\(\1=Module\["\2"\]='
    r'Module\["asm"\]\["[\w$]+"\]\)\.apply\(null,arguments\)\};')


def main():
    path = sys.argv[1]
    with open(path, encoding='utf-8') as f:
        script = f.read()
    wrappers = list(WRAPPER.finditer(script))
    if not wrappers:
        sys.exit(f'{path}: no export wrappers found in the form this script knows')
    rest = WRAPPER.sub('', script)
    named = set(re.findall(r'[\w$]+', rest))
    out = WRAPPER.sub(lambda m: m.group(0) if m.group(1) in named else '', script)
    with open(path, 'w', encoding='utf-8') as f:
        f.write(out)


if __name__ == '__main__':
    main()

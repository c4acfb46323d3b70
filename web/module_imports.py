#!/usr/bin/env python3
"""Lists what the browser's program exports to the session modules it loads.

Usage: module_imports.py [--library LIST] SIDE.wasm [EXTRA...] > exports.txt

The browser build exports from the program only what a session module may
take from it (the whole C and C++ libraries would make its download over
seven times as large): the EXTRA names given, the names of LIST
(web/module_library.txt: one link name a line, "#" starting a comment), and
every function and every data or function address the side module SIDE.wasm
imports, each in Emscripten's "_name" form. Names the module defines itself
(weak definitions it also exports) are left to it.
"""
import sys

# Set up by the loader for every module, not taken from the program's exports.
LOADER_PROVIDED = {'memory', '__indirect_function_table', '__stack_pointer', '__memory_base',
                   '__table_base'}


def leb(data, at):
    value, shift = 0, 0
    while True:
        b = data[at]
        at += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if b < 0x80:
            return value, at


def name(data, at):
    size, at = leb(data, at)
    return data[at:at + size].decode(), at + size


def skip_import_kind(data, kind, at):
    if kind == 0:  # function: type index
        return leb(data, at)[1]
    if kind == 1:  # table: element type, limits
        at += 1
    if kind in (1, 2):  # limits
        flags = data[at]
        at = leb(data, at + 1)[1]
        return leb(data, at)[1] if flags & 1 else at
    return at + 2  # global: value type, mutability


def library_names(path):
    names = []
    with open(path, encoding='utf-8') as listing:
        for line in listing:
            name = line.split('#', 1)[0].strip()
            if name:
                names.append('_' + name)
    return names


def main():
    args = sys.argv[1:]
    library = []
    if args[:1] == ['--library'] and len(args) >= 2:
        library = library_names(args[1])
        args = args[2:]
    if not args:
        sys.exit('usage: module_imports.py [--library LIST] SIDE.wasm [EXTRA...]')
    data = open(args[0], 'rb').read()
    if data[:8] != b'\0asm\x01\0\0\0':
        sys.exit(args[0] + ': not a WebAssembly module')
    imported, exported = [], set()
    at = 8
    while at < len(data):
        section, at = data[at], at + 1
        size, at = leb(data, at)
        end, p = at + size, at
        if section == 2:
            count, p = leb(data, p)
            for _ in range(count):
                module, p = name(data, p)
                field, p = name(data, p)
                kind, p = data[p], p + 1
                p = skip_import_kind(data, kind, p)
                if module in ('env', 'GOT.mem', 'GOT.func') and field not in LOADER_PROVIDED:
                    imported.append(field)
        elif section == 7:
            count, p = leb(data, p)
            for _ in range(count):
                field, p = name(data, p)
                p = leb(data, p + 1)[1]
                exported.add(field)
        at = end
    seen = set()
    for entry in args[1:] + library + ['_' + n for n in imported if n not in exported]:
        if entry not in seen:
            seen.add(entry)
            print(entry)


if __name__ == '__main__':
    main()

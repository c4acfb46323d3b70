#!/usr/bin/env python3
"""Lists what a WebAssembly side module takes from the program that loads it.

Usage: module_imports.py SIDE.wasm [EXTRA...] > exports.txt

The browser build exports from the program only what its session modules
import (the whole C and C++ libraries would triple its download), so the
export list is made from the modules themselves: every function and every
data or function address they import, in Emscripten's "_name" form, after
the EXTRA names given. Names the module defines itself (weak definitions it
also exports) are left to it.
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


def main():
    if len(sys.argv) < 2:
        sys.exit('usage: module_imports.py SIDE.wasm [EXTRA...]')
    data = open(sys.argv[1], 'rb').read()
    if data[:8] != b'\0asm\x01\0\0\0':
        sys.exit(sys.argv[1] + ': not a WebAssembly module')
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
    for entry in sys.argv[2:] + ['_' + n for n in imported if n not in exported]:
        if entry not in seen:
            seen.add(entry)
            print(entry)


if __name__ == '__main__':
    main()

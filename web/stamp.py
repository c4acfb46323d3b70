#!/usr/bin/env python3
"""Writes the site's index.html with each file it loads named by a hash.

Usage: stamp.py TEMPLATE SITE_DIR [ID=FILE...]. Every file under SITE_DIR
but the page itself and the service worker (whose names must stay the same)
gets a short hash of its contents; the page's links and scripts name theirs
as `FILE?v=HASH`, and the table of all of them goes into the page's
`versions` script, for what page.js loads. A cache can then keep those
files for good: a new build names new ones. Each ID=FILE puts FILE's text
into the page's empty `<script id="ID" type="text/plain"></script>` (a
script the page runs from a blob, without a download of its own).
"""
import hashlib
import json
import os
import re
import sys

UNVERSIONED = {'index.html', 'isolation.js'}


def main():
    if len(sys.argv) < 3:
        sys.exit('usage: stamp.py TEMPLATE SITE_DIR [ID=FILE...]')
    template, site = sys.argv[1], sys.argv[2]
    carried = [argument.split('=', 1) for argument in sys.argv[3:]]
    versions = {}
    for directory, _, names in os.walk(site):
        for name in names:
            path = os.path.join(directory, name)
            relative = os.path.relpath(path, site).replace(os.sep, '/')
            if relative in UNVERSIONED:
                continue
            with open(path, 'rb') as f:
                versions[relative] = hashlib.sha256(f.read()).hexdigest()[:12]
    with open(template, encoding='utf-8') as f:
        page = f.read()

    def name_version(match):
        attribute, file = match.group(1), match.group(2)
        if file not in versions:
            return match.group(0)
        return f'{attribute}="{file}?v={versions[file]}"'

    page = re.sub(r'(href|src)="([^"?#:]+)"', name_version, page)
    table = json.dumps(dict(sorted(versions.items())), separators=(',', ':'))
    page = page.replace('<script id="versions" type="application/json">{}</script>',
                        f'<script id="versions" type="application/json">{table}</script>')
    for element, source in carried:
        with open(source, encoding='utf-8') as f:
            text = f.read()
        # The text ends at the first "</script" whatever it says.
        if re.search(r'</script|<!--', text, re.IGNORECASE):
            sys.exit(f'stamp.py: {source} cannot be carried in the page: it holds "</script" or "<!--"')
        empty = f'<script id="{element}" type="text/plain"></script>'
        if empty not in page:
            sys.exit(f'stamp.py: the page has no {empty}')
        page = page.replace(empty, f'<script id="{element}" type="text/plain">\n{text}</script>')
    output = os.path.join(site, 'index.html')
    with open(output + '.part', 'w', encoding='utf-8') as f:
        f.write(page)
    os.replace(output + '.part', output)


if __name__ == '__main__':
    main()

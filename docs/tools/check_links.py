#!/usr/bin/env python3
# Checks that every relative link in the checkout's Markdown files (those git tracks) names an
# existing file, and that its #anchor is a heading of that file, as the usual renderers make them:
# lower case, punctuation dropped, spaces to hyphens, repeats numbered -1, -2, ... Run it from the
# checkout's root after moving or renaming a section: docs/tools/check_links.py
import re, os, subprocess, sys
files = subprocess.run(['git', 'ls-files', '*.md'], capture_output=True, text=True, check=True).stdout.split()
def slugs(path):
    out, seen, fence = set(), {}, False
    for line in open(path, encoding='utf-8'):
        if line.startswith('```'): fence = not fence; continue
        m = not fence and re.match(r'^(#{1,6})\s+(.*?)\s*$', line)
        if not m: continue
        s = re.sub(r'[^\w\- ]', '', m.group(2).lower().replace('`', '')).replace(' ', '-')
        n = seen.get(s, 0); seen[s] = n + 1
        out.add(s if n == 0 else f'{s}-{n}')
    return out
bad = checked = 0
for f in files:
    text = open(f, encoding='utf-8').read()
    text = re.sub(r'```.*?```', '', text, flags=re.S)
    for target in re.findall(r'\]\(([^)\s]+)\)', text):
        if re.match(r'[a-z]+:', target): continue
        checked += 1
        path, _, anchor = target.partition('#')
        dest = os.path.normpath(os.path.join(os.path.dirname(f), path)) if path else f
        if not os.path.isfile(dest):
            print(f'{f}: {target}: no file {dest}'); bad += 1; continue
        if anchor and anchor not in slugs(dest):
            print(f'{f}: {target}: no heading #{anchor} in {dest}'); bad += 1
print(f'{checked} relative links checked, {bad} broken')
sys.exit(1 if bad else 0)

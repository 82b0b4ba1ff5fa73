#!/usr/bin/env python3
# After text moves between README.md and docs/*.md: lists the non-blank lines of an earlier
# README.md that no longer appear whole in README.md or docs/*.md, and lines found fewer times than
# before. What it lists should be only the lines re-written on purpose (links, headings). Run from
# the checkout's root:
#   git show <commit>:README.md > /tmp/README.before.md
#   docs/tools/check_moved_lines.py /tmp/README.before.md
import sys, glob
old = [l for l in open(sys.argv[1], encoding='utf-8').read().split('\n') if l.strip()]
new_files = ['README.md'] + sorted(glob.glob('docs/*.md'))
new = {}
for f in new_files:
    for l in open(f, encoding='utf-8').read().split('\n'):
        new.setdefault(l, f)
missing = [l for l in old if l not in new]
print(f'{len(old)} non-blank lines in the old README, {len(old) - len(missing)} found verbatim, {len(missing)} not:')
for l in missing:
    print('  ', l[:140])
# The same check counting repeats: a line the old README holds n times must be there n times.
from collections import Counter
co = Counter(old)
cn = Counter()
for f in new_files:
    cn.update(l for l in open(f, encoding='utf-8').read().split('\n') if l.strip())
short = [(l, co[l], cn[l]) for l in co if cn[l] < co[l] and l in new]
print(f'lines found fewer times than in the old README: {len(short)}')
for l, a, b in short: print(f'   {a} -> {b}: {l[:120]}')

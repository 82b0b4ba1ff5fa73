#!/usr/bin/env python3
# Runs the "$ " commands of a Markdown file's console blocks (from the heading that holds the first
# text up to the heading that holds the second) in one bash, in order, and compares each output
# with the lines shown under it: numbers, long hex strings and the checkout's path may differ; a
# line "..." stands for any lines. With a service started as the section says:
#   docs/tools/run_console.py README.md 'The routes, with curl' '## The contact channel' \
#     "U=http://127.0.0.1:18646; K=<the key>"
import os, re, subprocess, sys
path, first, last = sys.argv[1], sys.argv[2], sys.argv[3]
env_setup = sys.argv[4]
text = open(path, encoding='utf-8').read().split('\n')
start = next(i for i, l in enumerate(text) if l.startswith('#') and first in l)
stop = next((i for i, l in enumerate(text) if i > start and l.startswith('#') and last in l), len(text))
blocks, cur = [], None
for l in text[start:stop]:
    if l.startswith('```console'): cur = []; continue
    if l.startswith('```') and cur is not None: blocks.append(cur); cur = None; continue
    if cur is not None: cur.append(l)
steps = []
for b in blocks:
    for l in b:
        if l.startswith('$ '): steps.append([l[2:], []])
        elif steps: steps[-1][1].append(l)
def norm(s):
    s = s.replace('/src/vorn-web-agent', 'ROOT')  # the checkout the README's replies came from
    s = s.replace(os.getcwd(), 'ROOT')
    s = re.sub(r'[0-9a-f]{16,}', 'H', s)
    s = re.sub(r'\d+', 'N', s)
    return s.rstrip('\r')
def matches(exp, got):
    if not exp: return True
    if exp[0] == '...':
        return any(matches(exp[1:], got[i:]) for i in range(len(got) + 1))
    return bool(got) and norm(exp[0]) == norm(got[0]) and matches(exp[1:], got[1:])
sh = subprocess.Popen(['bash'], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
sh.stdin.write(env_setup + '\n')
fails = 0
for cmd, exp in steps:
    sh.stdin.write(cmd + '\necho; echo __END__\n'); sh.stdin.flush()
    got = []
    while True:
        l = sh.stdout.readline()
        if l.rstrip('\n') == '__END__': break
        got.append(l.rstrip('\n'))
    if got and got[-1] == '': got.pop()
    ok = matches(exp, got)
    fails += not ok
    print(('ok  ' if ok else 'DIFF') + ' $ ' + cmd[:110])
    if not ok:
        print('   expected:', *exp, sep='\n      '); print('   got:', *got, sep='\n      ')
print(f'{len(steps)} commands, {fails} differ')

#!/usr/bin/env python3
"""Checks of the source tree that need no build: no two product files include each other, even
through others (a file's header and source count as one unit), every page or picture the
README and its pages link to is there, and the README's table of test folders names each
folder under tests/ and no other."""
import os
import re
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
PRODUCT = ['common', 'link', 'proto', 'workers', 'run', 'ui', 'sim', 'bench']


def product_files():
    files = {}
    for top in PRODUCT:
        for folder, _, names in os.walk(os.path.join(ROOT, top)):
            for n in names:
                if n.endswith(('.cpp', '.h')):
                    full = os.path.join(folder, n)
                    files[os.path.relpath(full, ROOT)] = full
    return files


def resolve(rel, inc, files):
    # as the compiler does: beside the including file, then from the tree's root
    beside = os.path.normpath(os.path.join(os.path.dirname(rel), inc))
    if beside in files:
        return beside
    return inc if inc in files else None


def include_circles():
    files = product_files()
    unit = lambda rel: os.path.splitext(rel)[0]
    edges = {}
    for rel, full in files.items():
        with open(full, encoding='utf-8', errors='replace') as f:
            for inc in re.findall(r'^\s*#\s*include\s+"([^"]+)"', f.read(), re.M):
                target = resolve(rel, inc, files)
                if target and unit(target) != unit(rel):
                    edges.setdefault(unit(rel), set()).add(unit(target))
    # strongly connected units (Tarjan, iterative)
    index, low, stack, on, circles, n = {}, {}, [], set(), [], 0
    for start in sorted(edges):
        if start in index:
            continue
        work = [(start, iter(sorted(edges.get(start, ()))))]
        index[start] = low[start] = n; n += 1; stack.append(start); on.add(start)
        while work:
            v, it = work[-1]
            w = next(it, None)
            if w is not None:
                if w not in index:
                    index[w] = low[w] = n; n += 1; stack.append(w); on.add(w)
                    work.append((w, iter(sorted(edges.get(w, ())))))
                elif w in on:
                    low[v] = min(low[v], index[w])
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[v])
            if low[v] == index[v]:
                comp = []
                while True:
                    w = stack.pop(); on.discard(w); comp.append(w)
                    if w == v:
                        break
                if len(comp) > 1:
                    circles.append(sorted(comp))
    return circles


def broken_links():
    pages = [os.path.join(ROOT, 'README.md')]
    docs = os.path.join(ROOT, 'docs')
    pages += [os.path.join(docs, n) for n in sorted(os.listdir(docs)) if n.endswith('.md')]
    broken = []
    for page in pages:
        with open(page, encoding='utf-8') as f:
            text = f.read()
        for target in re.findall(r'\]\(([^)\s]+)\)', text):
            if re.match(r'[a-z]+:', target) or target.startswith('#'):
                continue
            path = os.path.join(os.path.dirname(page), target.split('#')[0])
            if not os.path.exists(path):
                broken.append(f'{os.path.relpath(page, ROOT)}: {target}')
    return broken


def test_folders_unlisted():
    with open(os.path.join(ROOT, 'README.md'), encoding='utf-8') as f:
        text = f.read()
    table = text.split('| `tests/` folder |', 1)
    listed = set()
    if len(table) == 2:
        for row in table[1].split('\n\n', 1)[0].splitlines()[2:]:
            listed.update(re.findall(r'`([a-z]+)/`', row.split('|')[1]))
    tests = os.path.join(ROOT, 'tests')
    present = {n for n in os.listdir(tests) if os.path.isdir(os.path.join(tests, n))}
    return sorted(present - listed), sorted(listed - present)


def main():
    bad = False
    for c in include_circles():
        print('include circle: ' + ' -> '.join(c))
        bad = True
    for b in broken_links():
        print('link to nothing: ' + b)
        bad = True
    unlisted, gone = test_folders_unlisted()
    for n in unlisted:
        print(f'tests/{n}/ is not in the README\'s table of test folders')
        bad = True
    for n in gone:
        print(f'the README\'s table of test folders names tests/{n}/, which is not there')
        bad = True
    return 1 if bad else 0


if __name__ == '__main__':
    sys.exit(main())

#!/usr/bin/env python3
"""Checks that every include goes downward. The top-level layers come in the order the root
CMakeLists.txt adds them (foundation, transport, kvt, protocol, src, api); inside src/ the core's
folders come in the order src/CMakeLists.txt lists them, each using only those before it. Prints
each include that goes upward and exits 1."""
import os
import re
import sys

root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..', '..')
top_cmake = open(os.path.join(root, 'CMakeLists.txt')).read()
layers = [d for d in re.findall(r'^add_subdirectory\((\w+)\)', top_cmake, re.M)
          if d not in ('examples', 'tests', 'bench')]
cmake = open(os.path.join(root, 'src', 'CMakeLists.txt')).read()
core = re.search(r'set\(core_folders([^)]*)\)', cmake).group(1).split()

# Rank of every layer: a file may include files of its own rank or lower ones.
rank = {}
for layer in layers:
    if layer == 'src':
        for folder in core:
            rank['src/' + folder] = len(rank)
    else:
        rank[layer] = len(rank)


def layer_of(path):
    parts = path.split('/')
    key = '/'.join(parts[:2]) if parts[0] == 'src' else parts[0]
    return key if key in rank else None


include = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
bad = []
for top in layers:
    for dirpath, _, files in os.walk(os.path.join(root, top)):
        for name in files:
            if not name.endswith(('.h', '.hpp', '.cpp', '.cc', '.c')):
                continue
            path = os.path.relpath(os.path.join(dirpath, name), root)
            src = layer_of(path)
            if src is None:
                bad.append(f'{path}: in no layer (a core folder missing from src/CMakeLists.txt?)')
                continue
            text = open(os.path.join(root, path), errors='replace').read()
            for target in include.findall(text):
                dst = layer_of(target)
                if dst is None or dst == src:
                    continue
                if rank[dst] > rank[src]:
                    bad.append(f'{path}: includes "{target}" ({src} may not use {dst})')
# The public headers are what a host includes: only each other and the standard library, and no
# type of the layers below.
public = os.path.join(root, 'api', 'include')
system_include = re.compile(r'^\s*#\s*include\s+<([^>]+)>', re.M)
for dirpath, _, files in os.walk(public):
    for name in files:
        path = os.path.relpath(os.path.join(dirpath, name), root)
        text = open(os.path.join(root, path), errors='replace').read()
        for target in include.findall(text):
            if not target.startswith('quarochat/'):
                bad.append(f'{path}: public header includes "{target}"')
        for target in system_include.findall(text):
            if '/' in target or '.' in target:
                bad.append(f'{path}: public header includes <{target}>, not a standard header')
        if 'tenvik::' in text or 'namespace tenvik' in text:
            bad.append(f'{path}: public header names a core type')
for line in bad:
    print(line)
print(f'{len(bad)} includes against the layer order')
sys.exit(1 if bad else 0)

#!/usr/bin/env python3
"""The check of the library layers (cmake/TarvoLayers.cmake).

A library may link and include only libraries of lower layers, and of its own layer unless the
layer's libraries are siblings. The configure step writes two files into <build>/layers/ and runs
this script on them:

  table.txt    one layer a line, lowest first: <name> TAB <SIBLINGS or -> TAB <libraries or globs...>
  targets.txt  one library a line: <name> TAB <source folder> TAB <sources;...> TAB
               <own include folders;...> TAB <direct links;...>

Every include of the form "dir/file" or <dir/file> in a library's sources, the headers beside them
and its own include folders is resolved against the include folders of all libraries; the library
whose folder holds that file is the one included.

  check_layers.py check <build>/layers            every offending edge on its own line; status 1
  check_layers.py doc <build>/layers DEVELOPERS.md   status 1 when the document's table differs
  check_layers.py doc <build>/layers DEVELOPERS.md --write   writes the table into the document
"""

import fnmatch
import os
import re
import sys

INCLUDE = re.compile(rb'^[ \t]*#[ \t]*include[ \t]*[<"]([^>"]+/[^>"]+)[>"]', re.MULTILINE)
HEADER_SUFFIXES = ('.h', '.hpp', '.hh', '.inc')
DOC_HEADING = '## The library layers'


class Layer:
    def __init__(self, rank, name, siblings, patterns):
        self.rank = rank
        self.name = name
        self.siblings = siblings
        self.patterns = patterns


def read_table(path):
    layers = []
    with open(path, encoding='utf-8') as f:
        for line in f:
            line = line.rstrip('\n')
            if not line:
                continue
            name, siblings, libraries = (line.split('\t') + ['', ''])[:3]
            layers.append(Layer(len(layers), name, siblings == 'SIBLINGS', libraries.split()))
    return layers


def read_targets(path):
    targets = {}
    with open(path, encoding='utf-8') as f:
        for line in f:
            fields = line.rstrip('\n').split('\t')
            if len(fields) < 5:
                continue
            name, folder, sources, includes, links = fields[:5]
            split = lambda text: [item for item in text.split(';') if item]
            targets[name] = {'folder': folder, 'sources': split(sources), 'includes': split(includes),
                             'links': split(links)}
    return targets


def layer_of(name, layers):
    """A library's layer: a name the table spells out wins over a glob."""
    for layer in layers:
        if name in layer.patterns:
            return layer
    matches = [(len(pattern), layer) for layer in layers for pattern in layer.patterns
               if ('*' in pattern or '?' in pattern) and fnmatch.fnmatchcase(name, pattern)]
    # The longest glob is the most specific one: "*_test_support" before "asn_*".
    return max(matches, key=lambda match: match[0])[1] if matches else None


def allowed(user, used):
    if used.rank != user.rank:
        return used.rank < user.rank
    return not user.siblings


def describe(user, used):
    return 'a sibling' if used.rank == user.rank else 'above it'


def files_under(folder):
    for parent, _dirs, files in os.walk(folder):
        for name in files:
            yield os.path.join(parent, name)


def header_index(targets, source_root):
    """Relative include path -> the libraries whose own include folders hold it."""
    index = {}
    for name, target in targets.items():
        for folder in target['includes']:
            if source_root and not folder.startswith(source_root) or not os.path.isdir(folder):
                continue
            for path in files_under(folder):
                index.setdefault(os.path.relpath(path, folder), set()).add(name)
    return index


def scanned_files(target):
    files = set()
    folders = set()
    for source in target['sources']:
        path = source if os.path.isabs(source) else os.path.join(target['folder'], source)
        if os.path.isfile(path):
            files.add(path)
            folders.add(os.path.dirname(path))
    for folder in folders:
        for name in os.listdir(folder):
            if name.endswith(HEADER_SUFFIXES):
                files.add(os.path.join(folder, name))
    for folder in target['includes']:
        if os.path.isdir(folder):
            files.update(files_under(folder))
    return sorted(files)


def line_of(text, offset):
    return text.count(b'\n', 0, offset) + 1


def check(directory):
    layers = read_table(os.path.join(directory, 'table.txt'))
    targets = read_targets(os.path.join(directory, 'targets.txt'))
    source_root = ''
    root_file = os.path.join(directory, 'source_root.txt')
    if os.path.exists(root_file):
        with open(root_file, encoding='utf-8') as f:
            source_root = f.read().strip()
    problems = []
    layer = {}
    for name in sorted(targets):
        layer[name] = layer_of(name, layers)
        if layer[name] is None:
            problems.append(f'library {name} has no layer: add it to the layer table')
    for name in sorted(targets):
        user = layer[name]
        if user is None:
            continue
        for link in targets[name]['links']:
            used = layer.get(link)
            if used is None or link == name or allowed(user, used):
                continue
            problems.append(f'{name} (layer "{user.name}") links {link} (layer "{used.name}"), {describe(user, used)}')
    index = header_index(targets, source_root)
    for name in sorted(targets):
        user = layer[name]
        if user is None:
            continue
        for path in scanned_files(targets[name]):
            with open(path, 'rb') as f:
                text = f.read()
            for match in INCLUDE.finditer(text):
                included = match.group(1).decode('utf-8', 'replace')
                owners = index.get(os.path.normpath(included))
                if not owners or name in owners:
                    continue
                ranked = [(owner, layer[owner]) for owner in sorted(owners) if layer.get(owner)]
                if not ranked or any(allowed(user, used) for _owner, used in ranked):
                    continue
                owner, used = ranked[0]
                where = os.path.relpath(path, source_root) if source_root else path
                problems.append(f'{name} (layer "{user.name}") includes "{included}" of {owner} '
                                f'(layer "{used.name}"), {describe(user, used)}: {where}:{line_of(text, match.start())}')
    return problems


def markdown(layers):
    lines = ['| layer | libraries (lowest layer first) |', '|---|---|']
    for layer in layers:
        libraries = ', '.join(f'`{pattern}`' for pattern in layer.patterns)
        note = ' (siblings: none uses another)' if layer.siblings else ''
        lines.append(f'| {layer.name}{note} | {libraries} |')
    return lines


def doc(directory, document, write):
    layers = read_table(os.path.join(directory, 'table.txt'))
    with open(document, encoding='utf-8') as f:
        lines = f.read().split('\n')
    try:
        heading = lines.index(DOC_HEADING)
        start = next(i for i in range(heading, len(lines)) if lines[i].startswith('| layer |'))
    except (ValueError, StopIteration):
        print(f'{document}: no table under "{DOC_HEADING}"', file=sys.stderr)
        return 1
    end = start
    while end < len(lines) and lines[end].startswith('|'):
        end += 1
    wanted = markdown(layers)
    if lines[start:end] == wanted:
        return 0
    if write:
        lines[start:end] = wanted
        with open(document, 'w', encoding='utf-8') as f:
            f.write('\n'.join(lines))
        return 0
    print(f'{document}: the layer table differs from cmake/TarvoLayers.cmake; '
          f'write it with: python3 cmake/check_layers.py doc {directory} {document} --write', file=sys.stderr)
    return 1


def main(argv):
    if len(argv) >= 2 and argv[0] == 'check':
        problems = check(argv[1])
        for problem in problems:
            print('  ' + problem)
        return 1 if problems else 0
    if len(argv) >= 3 and argv[0] == 'doc':
        return doc(argv[1], argv[2], '--write' in argv[3:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))

"""The board's layering check: every quoted include of the product sources
under board/ must come from the including file's own board folder, from a
folder its line in board/LAYERS allows, or from outside board/. A sub-folder
with a line of its own ("core/services") is a folder apart from its parent.

A quoted include is resolved as the compiler does it: the including file's
own directory first; otherwise every include directory given (-I, or one per
line in --include-dirs) that holds the name is a candidate. A name found in
several places is checked against each of them: it passes when every
candidate is allowed, and fails, naming the candidates, when one is not
(qualify the include with its folder, "devices/gps.h"). A name found nowhere
fails too. A header below <build-root>/board/<folder> (a generated one)
belongs to that folder.

Exit status 0 when every include is allowed, 1 otherwise (each fault on its
own line, "file:line: ..."), 2 on a usage error.
"""
import argparse
import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hh", ".hpp", ".c", ".cc", ".cpp", ".cxx", ".inc", ".ipp")
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def read_table(path):
    """Reads the table: {folder: set of folders it may include}, or raises
    ValueError naming the line that does not read."""
    table = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            text = line.split("#", 1)[0].strip()
            if not text:
                continue
            folder, sep, allowed = text.partition(":")
            folder = folder.strip()
            if not sep or not re.fullmatch(r"[A-Za-z0-9_.-]+(/[A-Za-z0-9_.-]+)?", folder):
                raise ValueError(f"{path}:{number}: expected '<folder>: <folders it may include>'")
            if folder in table:
                raise ValueError(f"{path}:{number}: second line for '{folder}'")
            table[folder] = set(allowed.split())
    return table


def table_faults(table, table_name):
    """Faults of the table itself: a folder allowed without a line of its own,
    and loops (two floors that may include each other, directly or around)."""
    faults = []
    for folder, allowed in sorted(table.items()):
        for other in sorted(allowed):
            if other != folder and other not in table:
                faults.append(f"{table_name}: '{folder}' may include '{other}', which has no line")
    # Depth-first search for a loop through the allowed includes.
    state = {}

    def visit(folder, path):
        state[folder] = "open"
        for other in sorted(table.get(folder, ())):
            if other == folder or other not in table:
                continue
            if state.get(other) == "open":
                loop = path[path.index(other):] + [other]
                faults.append(f"{table_name}: loop of allowed includes: {' -> '.join(loop)}")
            elif other not in state:
                visit(other, path + [other])
        state[folder] = "done"

    for folder in sorted(table):
        if folder not in state:
            visit(folder, [folder])
    return faults


def board_folder(path, roots, table):
    """The board folder a file belongs to ('merid' for <root>/board/merid/...;
    'core/services' for <root>/board/core/services/... when the table gives
    that sub-folder a line of its own), or None for a file outside board/ of
    every root."""
    for root in roots:
        rel = os.path.relpath(path, root)
        parts = rel.split(os.sep)
        if len(parts) >= 3 and parts[0] == "board" and parts[1] not in ("", ".."):
            if len(parts) >= 4 and f"{parts[1]}/{parts[2]}" in table:
                return f"{parts[1]}/{parts[2]}"
            return parts[1]
    return None


def shown(path, roots):
    """A file's name relative to the first root that holds it."""
    for root in roots:
        rel = os.path.relpath(path, root)
        if not rel.startswith(".."):
            return rel
    return path


def resolve(name, includer_dir, include_dirs):
    """Files the quoted include `name` may name, as the compiler looks for it."""
    own = os.path.normpath(os.path.join(includer_dir, name))
    if os.path.isfile(own):
        return [own]
    found = []
    for d in include_dirs:
        candidate = os.path.normpath(os.path.join(d, name))
        if os.path.isfile(candidate) and candidate not in found:
            found.append(candidate)
    return found


def product_sources(board_dir):
    for dirpath, dirnames, filenames in os.walk(board_dir):
        dirnames.sort()
        for fn in sorted(filenames):
            if fn.endswith(SOURCE_SUFFIXES):
                yield os.path.join(dirpath, fn)


def check(source_root, build_root, table_path, include_dirs):
    """Returns (faults, number of includes checked)."""
    source_root = os.path.abspath(source_root)
    roots = [source_root] + ([os.path.abspath(build_root)] if build_root else [])
    include_dirs = [os.path.abspath(d) for d in include_dirs]
    table_name = os.path.relpath(table_path, source_root)
    try:
        table = read_table(table_path)
    except (OSError, ValueError) as e:
        return [str(e)], 0
    faults = table_faults(table, table_name)

    board_dir = os.path.join(source_root, "board")
    for entry in sorted(os.listdir(board_dir)):
        if os.path.isdir(os.path.join(board_dir, entry)) and entry not in table:
            faults.append(f"board/{entry}: folder without a line in {table_name}")

    checked = 0
    for path in product_sources(board_dir):
        rel = os.path.relpath(path, source_root)
        folder = board_folder(path, [source_root], table)
        if folder not in table:
            continue  # its folder is named above
        allowed = table[folder]
        with open(path, encoding="utf-8", errors="replace") as f:
            lines = f.readlines()
        for number, line in enumerate(lines, 1):
            m = INCLUDE_RE.match(line)
            if not m:
                continue
            name = m.group(1)
            checked += 1
            candidates = resolve(name, os.path.dirname(path), include_dirs)
            if not candidates:
                faults.append(f'{rel}:{number}: "{name}" is found in no include directory')
                continue
            bad = []
            for c in candidates:
                other = board_folder(c, roots, table)
                if other is not None and other != folder and other not in allowed:
                    bad.append((c, other))
            if not bad:
                continue
            if len(candidates) == 1:
                c, other = bad[0]
                faults.append(f'{rel}:{number}: "{name}" ({shown(c, roots)}): {folder} may not include {other}')
            else:
                names = ", ".join(shown(c, roots) for c in candidates)
                others = ", ".join(sorted({o for _, o in bad}))
                faults.append(f'{rel}:{number}: "{name}" may be any of {names}; {folder} may not include '
                              f"{others} (qualify the include with its folder)")
    return faults, checked


def main(argv):
    p = argparse.ArgumentParser(description="Checks the includes of board/ against board/LAYERS.")
    p.add_argument("--source-root", required=True, help="the project's source tree (holds board/)")
    p.add_argument("--build-root", help="the build tree (generated headers under its board/)")
    p.add_argument("--table", help="the table (default <source-root>/board/LAYERS)")
    p.add_argument("--include-dirs", help="file with one include directory per line")
    p.add_argument("-I", dest="include", action="append", default=[], help="an include directory")
    args = p.parse_args(argv)

    include_dirs = list(args.include)
    if args.include_dirs:
        with open(args.include_dirs, encoding="utf-8") as f:
            for d in f.read().splitlines():
                if d.strip() and d.strip() not in include_dirs:
                    include_dirs.append(d.strip())
    table = args.table or os.path.join(args.source_root, "board", "LAYERS")
    if not os.path.isdir(os.path.join(args.source_root, "board")):
        print(f"{args.source_root}: no board/ folder", file=sys.stderr)
        return 2

    faults, checked = check(args.source_root, args.build_root, table, include_dirs)
    for fault in faults:
        print(fault)
    if faults:
        print(f"board layers: {len(faults)} fault(s) in {checked} includes checked against {table}")
        return 1
    print(f"board layers: {checked} includes allowed by {table}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

"""The layering checker on small trees: three floors (app on top, merid and
pers side by side, core below), a library outside board/ and a generated
header in a build tree. Each case adds a few files and expects the check to
pass, or to fail with the given lines."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_board_layers.py")

TABLE = """# top to bottom
app:   merid pers core
merid: core
pers:  core
core:
"""

BASE = {
    "board/LAYERS": TABLE,
    "board/app/include/app/app.h": "#pragma once\n",
    "board/merid/include/merid/m.h": "#pragma once\n",
    "board/pers/include/pers/p.h": "#pragma once\n",
    "board/core/include/core/base.h": "#pragma once\n",
    "board/core/include/dup.h": "#pragma once\n",
    "board/merid/include/dup.h": "#pragma once\n",
    "os/include/os/os.h": "#pragma once\n",
    "build/board/merid/generated/merid_build.h": "#pragma once\n",
}
INCLUDE_DIRS = ["board/app/include", "board/merid/include", "board/pers/include", "board/core/include",
                "os/include", "build/board/merid/generated", "board/core/io/include"]

# (case, files added, lines expected in the output; none: the check passes)
CASES = [
    ("downward and outside includes pass",
     {"board/merid/src/m.cpp": '#include "merid/m.h"\n#include "core/base.h"\n#include "os/os.h"\n',
      "board/app/src/main.cpp": '#include "merid/m.h"\n#include "pers/p.h"\n#include "merid_build.h"\n'},
     []),
    ("a header beside the includer is its own, whatever the include directories hold",
     {"board/core/src/dup.h": "#pragma once\n", "board/core/src/c.cpp": '#include "dup.h"\n'},
     []),
    ("an upward include fails naming file and line",
     {"board/core/src/up.cpp": '#include "core/base.h"\n\n#include "merid/m.h"\n'},
     ['board/core/src/up.cpp:3: "merid/m.h" (board/merid/include/merid/m.h): core may not include merid']),
    ("side by side floors may not include each other",
     {"board/pers/include/pers/q.h": '#pragma once\n#include "merid/m.h"\n'},
     ['board/pers/include/pers/q.h:2: "merid/m.h" (board/merid/include/merid/m.h): pers may not include merid']),
    ("a generated header belongs to the folder that generates it",
     {"board/core/src/g.cpp": '#include "merid_build.h"\n'},
     ['board/core/src/g.cpp:1: "merid_build.h" (build/board/merid/generated/merid_build.h): core may not include merid']),
    ("a name in two folders passes when both are allowed",
     {"board/app/src/a.cpp": '#include "dup.h"\n'},
     []),
    ("a name in two folders fails when one is not allowed",
     {"board/pers/src/p.cpp": '#include "dup.h"\n'},
     ['board/pers/src/p.cpp:1: "dup.h" may be any of board/merid/include/dup.h, board/core/include/dup.h; '
      'pers may not include merid (qualify the include with its folder)']),
    ("a name found nowhere fails",
     {"board/core/src/n.cpp": '// a comment\n#include "core/nowhere.h"\n#include <vector>\n'},
     ['board/core/src/n.cpp:2: "core/nowhere.h" is found in no include directory']),
    ("a folder without a line fails",
     {"board/extra/src/x.cpp": '#include "core/base.h"\n'},
     ["board/extra: folder without a line in board/LAYERS"]),
    ("a table whose floors may include each other fails",
     {"board/LAYERS": TABLE.replace("core:", "core: pers")},
     ["board/LAYERS: loop of allowed includes: core -> pers -> core"]),
    ("a sub-folder with its own line is a floor apart from its parent",
     {"board/LAYERS": TABLE.replace("core:", "core: core/io\ncore/io:").replace("pers:  core", "pers:  core core/io"),
      "board/core/io/include/io/port.h": "#pragma once\n",
      "board/core/io/src/port.cpp": '#include "io/port.h"\n#include "core/base.h"\n',
      "board/core/src/c.cpp": '#include "io/port.h"\n',
      "board/merid/src/m.cpp": '#include "io/port.h"\n'},
     ['board/core/io/src/port.cpp:2: "core/base.h" (board/core/include/core/base.h): core/io may not include core',
      'board/merid/src/m.cpp:1: "io/port.h" (board/core/io/include/io/port.h): merid may not include core/io']),
    ("a table allowing a folder without a line fails",
     {"board/LAYERS": TABLE.replace("merid: core", "merid: core devices")},
     ["board/LAYERS: 'merid' may include 'devices', which has no line"]),
]


def run_checker(root, *extra):
    return subprocess.run([sys.executable, CHECKER, "--source-root", root, "--build-root",
                           os.path.join(root, "build"), *extra],
                          capture_output=True, text=True, timeout=60)


class BoardLayersCheckerTest(unittest.TestCase):
    def make_tree(self, root, added):
        for rel, text in {**BASE, **added}.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        dirs = os.path.join(root, "include_dirs.txt")
        with open(dirs, "w", encoding="utf-8") as f:
            f.write("".join(os.path.join(root, d) + "\n" for d in INCLUDE_DIRS))
        return dirs

    def test_cases(self):
        for case, added, expected in CASES:
            with self.subTest(case), tempfile.TemporaryDirectory() as root:
                dirs = self.make_tree(root, added)
                r = run_checker(root, "--include-dirs", dirs)
                faults = [line for line in r.stdout.splitlines() if not line.startswith("board layers:")]
                self.assertEqual(faults, expected, r.stdout + r.stderr)
                self.assertEqual(r.returncode, 1 if expected else 0, r.stdout + r.stderr)

    def test_include_directories_given_one_by_one(self):
        with tempfile.TemporaryDirectory() as root:
            self.make_tree(root, {"board/core/src/up.cpp": '#include "pers/p.h"\n'})
            r = run_checker(root, "-I", os.path.join(root, "board/pers/include"))
            self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
            self.assertIn('board/core/src/up.cpp:1: "pers/p.h"', r.stdout)


if __name__ == "__main__":
    unittest.main()

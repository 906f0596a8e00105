# SPDX-License-Identifier: MIT
"""The Python package's API reference: one pydoc HTML page per module of
velmo (the package's own page links to its modules' pages), written into a
directory. Fails, naming the module, when one cannot be imported.

    python3 docs/python_reference.py PACKAGE_PARENT OUTPUT_DIR [INSTALLED_PARENT]

PACKAGE_PARENT is the directory that holds velmo/; the pages link to each
module's source file under INSTALLED_PARENT instead (where the package is
installed), so that no build path is left in them. velmo.__main__ (the
command line, which runs when imported) has no page.
"""

from __future__ import annotations

import html
import importlib
import pathlib
import pkgutil
import pydoc
import re
import sys
import urllib.parse
from typing import Collection, List

PACKAGE = "velmo"
USAGE = "usage: python3 docs/python_reference.py PACKAGE_PARENT OUTPUT_DIR [INSTALLED_PARENT]"


def module_names(parent: pathlib.Path) -> List[str]:
    """The package and every module in it but __main__, in order of name."""
    found = pkgutil.iter_modules([str(parent / PACKAGE)], prefix=PACKAGE + ".")
    return [PACKAGE] + sorted(m.name for m in found if not m.name.endswith(".__main__"))


LINK = re.compile(r'<a href="([\w.]+)\.html(?:#[^"]*)?">(.*?)</a>')


def without_dead_links(text: str, pages: Collection[str]) -> str:
    """The text with the links to pages of other modules (builtins, enum, ...),
    which the reference does not hold, turned into their plain words."""
    return LINK.sub(lambda link: link[0] if link[1] in pages else link[2], text)


def page(name: str, parent: pathlib.Path, installed_parent: str, pages: Collection[str]) -> str:
    """The HTML page of one module, with its source linked where it is installed."""
    module = importlib.import_module(name)
    text = pydoc.html.page(pydoc.describe(module), pydoc.html.document(module, name))
    here = str(parent.resolve())
    text = text.replace(f"file:{urllib.parse.quote(here)}/",
                        f"file:{urllib.parse.quote(installed_parent)}/")
    text = text.replace(f">{html.escape(here)}/", f">{html.escape(installed_parent)}/")
    return without_dead_links(text, pages)


def main(arguments: List[str]) -> int:
    if len(arguments) not in (2, 3):
        print(USAGE, file=sys.stderr)
        return 2
    parent = pathlib.Path(arguments[0])
    output = pathlib.Path(arguments[1])
    installed_parent = arguments[2] if len(arguments) == 3 else str(parent.resolve())
    sys.path.insert(0, str(parent.resolve()))
    output.mkdir(parents=True, exist_ok=True)
    names = module_names(parent)
    for name in names:
        try:
            text = page(name, parent, installed_parent, names)
        except Exception as error:  # any failure to import is the reference's failure
            print(f"python_reference: cannot document {name}: {error}", file=sys.stderr)
            return 1
        (output / f"{name}.html").write_text(text, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

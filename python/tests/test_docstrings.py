# SPDX-License-Identifier: MIT
"""The docstrings are the API reference (pydoc builds it from them): every
public name of velmo and velmo.aio, and every public method and property of
their classes, says what it is in its own words."""

from __future__ import annotations

import ast
import importlib
import inspect
import pkgutil
import types
from typing import Any, Dict, Iterator, List, Optional, Tuple

import velmo
import velmo.aio

PUBLIC_MODULES = (velmo, velmo.aio)


def own_docstring(value: Any) -> Optional[str]:
    """The docstring the object itself carries, none inherited from its class
    or bases (a class without one shows its base's in pydoc)."""
    if inspect.isclass(value):
        return value.__dict__.get("__doc__")
    if isinstance(value, (staticmethod, classmethod)):
        return value.__func__.__doc__
    if isinstance(value, (types.FunctionType, types.ModuleType, property)):
        return value.__doc__
    return None


def attribute_docstrings(module: types.ModuleType) -> Dict[str, str]:
    """The string literals that follow module-level assignments (how a type
    alias is documented, as it cannot carry a docstring of its own)."""
    tree = ast.parse(inspect.getsource(module))
    found: Dict[str, str] = {}
    for statement, following in zip(tree.body, tree.body[1:]):
        if (isinstance(statement, ast.Assign) and len(statement.targets) == 1
                and isinstance(statement.targets[0], ast.Name)
                and isinstance(following, ast.Expr)
                and isinstance(following.value, ast.Constant)
                and isinstance(following.value.value, str)):
            found[statement.targets[0].id] = following.value.value
    return found


def public_names() -> Iterator[Tuple[str, Any]]:
    for module in PUBLIC_MODULES:
        for name in module.__all__:
            yield f"{module.__name__}.{name}", getattr(module, name)


def class_members(cls: type) -> Iterator[Tuple[str, Any]]:
    """The public methods and properties a class defines itself."""
    for name, member in vars(cls).items():
        if name.startswith("_"):
            continue
        if isinstance(member, (types.FunctionType, staticmethod, classmethod, property)):
            yield f"{cls.__module__}.{cls.__qualname__}.{name}", member


def alias_docstring(name: str) -> Optional[str]:
    """The docstring of a type alias of the package, from the module that
    defines it."""
    for module_info in pkgutil.iter_modules(velmo.__path__, prefix="velmo."):
        if module_info.name != "velmo.__main__":
            module = importlib.import_module(module_info.name)
            if name in attribute_docstrings(module):
                return attribute_docstrings(module)[name]
    return None


def undocumented() -> List[str]:
    missing = []
    for name, value in public_names():
        docstring = own_docstring(value)
        if docstring is None and not inspect.isclass(value):
            docstring = alias_docstring(name.rsplit(".", 1)[1])
        if not (docstring and docstring.strip()):
            missing.append(name)
        if inspect.isclass(value):
            missing += [member_name for member_name, member in class_members(value)
                        if not (own_docstring(member) or "").strip()]
    return missing


def test_every_public_name_has_a_docstring() -> None:
    assert undocumented() == []

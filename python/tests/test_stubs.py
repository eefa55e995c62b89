# The type stubs name what the module has, no more and no less: classes, their public members
# and the functions.
import ast
import pathlib

import pytest

import halvorn
from halvorn import sim


def stub_names(path):
    """{class name: set of member names}, and the module-level names, of a stub file."""
    tree = ast.parse(path.read_text())
    classes, names = {}, set()
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            members = set()
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    members.add(item.name)
                elif isinstance(item, ast.AnnAssign):
                    members.add(item.target.id)
            classes[node.name] = members
        elif isinstance(node, ast.FunctionDef):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
    return classes, names


def public(obj):
    return {n for n in dir(obj) if not n.startswith("_")} | ({"__init__"} if isinstance(obj, type) else set())


@pytest.mark.parametrize("module", [halvorn, sim])
def test_stubs_match_the_module(module):
    stub = pathlib.Path(module.__file__).with_suffix(".pyi")
    classes, names = stub_names(stub)
    exported = set(module.__all__) if hasattr(module, "__all__") else set()
    assert set(classes) | names - {"_native_step_seconds"} >= exported - {"sim"}
    for name, members in classes.items():
        assert members == public(getattr(module, name)), name
    for name in names:
        assert hasattr(module, name), name

"""A stand-in for the parsed module that the wrappers hang under.

The wrappers read their module by attribute (`span`, `key`, `dotted_name`,
`registry`, `make_key`, ...), so a small Python object with those attributes
drives them the way the parsed module does: it wraps its top-level statements
and processes them.
"""

import ast
import textwrap

import pytest

from tessaro.reloader import source as model


class Registry:
    """Parsed modules by dotted name."""

    def __init__(self):
        self.modules = {}

    def get_module(self, name):
        return self.modules.get(name)

    def get_module_key(self, name):
        module = self.modules.get(name)
        return module.key if module else None


class ModuleKey(model.BlockNode.NodeKey):
    """The module key with the fields the parsed module's key adds."""

    def __init__(self, path, **fields):
        super().__init__(**fields)
        self.path = path
        self.exported_names = {}
        self.used_names = set()
        self.star_imported_modules = set()


class Module:
    def __init__(self, text, name="pkg.mod", registry=None, path="/srv/pkg/mod.py"):
        self.source_lines = text.splitlines(keepends=True)
        self.span = model.PicklableMixin(self.source_lines)
        self.dotted_name = name
        self.key = ModuleKey(path, name=name.rpartition(".")[2], dotted_name=name, span=self.span,
                             kind="Module")
        self.registry = registry if registry is not None else Registry()
        self.registry.modules[name] = self
        self.processing = False
        self.tree = ast.parse(text)
        self.children = [self.wrap(node) for node in self.tree.body]

    def wrap(self, node):
        cls = model.StatementNode.wrapper_class(node)
        return cls(module=self, parent=self, ast_node=node)

    def make_key(self, *, name, dotted_name, span, kind):
        return model.SymbolNode.NodeKey(name=name, dotted_name=dotted_name, span=span, kind=kind)

    def add_used_name(self, name):
        self.key.used_names.add(name)

    def package_for_level(self, level):
        return ".".join(self.dotted_name.split(".")[:-level])

    def fully_processed(self):
        return all(child.fully_processed() for child in self.children)

    def process_module(self):
        for child in self.children:
            child.process()
        for child in self.children:
            child.resolve_references()
        self.key.exported_names = dict(self.key.children)
        self.key.sort_children()

    def top(self, index=0):
        return self.children[index]


@pytest.fixture
def parse():
    """parse(text, name=..., registry=...) -> a processed stand-in module."""

    def make(text, name="pkg.mod", registry=None, path="/srv/pkg/mod.py"):
        module = Module(textwrap.dedent(text), name=name, registry=registry, path=path)
        module.process_module()
        return module

    return make


@pytest.fixture
def wrap():
    """wrap(text) -> an unprocessed stand-in module (its wrappers made only)."""
    return lambda text, **kwargs: Module(textwrap.dedent(text), **kwargs)

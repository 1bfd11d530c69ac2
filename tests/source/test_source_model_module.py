"""The surface of the source model module."""

import ast
import subprocess
import sys

from tessaro.reloader import source
from tessaro.reloader.errors import error_guards
from tessaro.reloader.runtime_utils.disk_cache import CacheEntry, DiskCache


def test_star_import_binds_exactly_the_public_names():
    names = {}
    exec("from tessaro.reloader.source import *", names)
    del names["__builtins__"]
    assert set(names) == {"ParsedModule", "LambdaNode", "FunctionNode", "ClassNode", "SourceRegistry",
                          "diff_source_lines"}
    assert source.__all__ == ["ParsedModule", "LambdaNode", "FunctionNode", "ClassNode", "SourceRegistry",
                              "diff_source_lines"]


def test_source_process_error():
    error = source.SourceProcessError
    assert issubclass(error, Exception) and str(error()) == ""
    guard_errors = [value for value in vars(error_guards).values()
                    if isinstance(value, type) and issubclass(value, BaseException)]
    assert not any(issubclass(error, other) for other in guard_errors)


def test_wrapper_table_and_key_classes():
    table = {node_class.__name__: wrapper.__name__ for node_class, wrapper in source.ast_wrappers.items()}
    expected = {"AST": "UnknownSyntaxNode", "FunctionDef": "FunctionNode", "AsyncFunctionDef": "FunctionNode",
                "Expr": "ExprNode", "Return": "ReturnNode", "If": "IfNode", "Try": "TryNode", "TryStar": "TryNode",
                "IfExp": "IfExpNode", "Import": "ImportNode", "ImportFrom": "ImportFromNode",
                "ClassDef": "ClassNode", "Dict": "DictNode", "Constant": "ConstantNode", "Num": "ConstantNode",
                "Str": "ConstantNode", "NameConstant": "ConstantNode", "Call": "CallNode",
                "Lambda": "LambdaNode", "Name": "NameNode", "Attribute": "AttributeNode",
                "Subscript": "SubscriptNode", "Slice": "SliceNode", "Index": "IndexNode", "BinOp": "BinOpNode",
                "BoolOp": "BoolOpNode", "UnaryOp": "UnaryOpNode", "Assign": "AssignNode",
                "AnnAssign": "AnnAssignNode", "List": "ListNode", "Tuple": "TupleNode", "Module": "ParsedModule"}
    assert table == expected
    assert issubclass(source.ParsedModule.NodeKey, CacheEntry)
    assert source.ParsedModule.node_types == [ast.Module] and source.ParsedModule.ast_type_name == "Module"
    assert issubclass(source.ParsedModule, source.BlockNode)
    assert issubclass(source.ParsedModule.NodeKey, source.BlockNode.NodeKey)
    assert issubclass(source.ParsedModule.SourceSpan, source.BlockNode.SourceSpan)
    assert issubclass(source.ModuleKeyCache, DiskCache) and source.FOREIGNER_KIND == "Foreigner"


def test_loading_does_not_import_the_core(tmp_path):
    code = "import sys, tessaro.reloader.source; print('tessaro.reloader.core.core' in sys.modules)"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert result.stdout.strip() == "False"

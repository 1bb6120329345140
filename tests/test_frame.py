"""The module frame as Python sees it, through buildbook (and the other
modules' namespaces): one module object per process, the namespace order,
function objects that behave like interpreter functions, argument binding
and checks with the interpreter's messages, result checks, call-time name
lookup and the module logger.

Anything that could leave the test process in a changed state (failed
imports, other interpreters, hand-driven module creation) runs in a child
interpreter.
"""

from __future__ import annotations

import copy
import gc
import importlib
import inspect
import json
import logging
import pickle
import subprocess
import sys
import textwrap
import tracemalloc
import types
import weakref
from collections import OrderedDict
from pathlib import Path

import pytest
from reaper import run_in_group

import velmora
import velmora.config
import velmora.paths
import velmora.updater.buildbook as buildbook

VM = buildbook.VersionManager
SRC = Path(velmora.__file__).resolve().parents[1]
NAME = "velmora.updater.buildbook"


def run_child(code: str, *flags: str) -> subprocess.CompletedProcess:
    """Runs `code` in a fresh interpreter that imports velmora from this tree."""
    prelude = f"import sys\nsys.path.insert(0, {str(SRC)!r})\n"
    proc = run_in_group(
        [sys.executable, *flags, "-c", prelude + textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode == 0, f"child failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}"
    return proc


def child_json(code: str, *flags: str):
    """Runs `code`, which prints one JSON document last, and returns it."""
    out = run_child(code, *flags).stdout.strip().splitlines()
    return json.loads(out[-1])


@pytest.fixture
def vm(tmp_path, cdn, monkeypatch):
    """A VersionManager on a private directory; the manifest URL answers 404."""
    monkeypatch.setattr(buildbook, "MANIFEST_URL", cdn.url("/manifest.json"))
    monkeypatch.delenv("MURKPANE_BUILD_VERSION", raising=False)
    return VM(tmp_path / "install")


def err(fn, *args, exc=TypeError, **kwargs) -> BaseException:
    with pytest.raises(exc) as info:
        fn(*args, **kwargs)
    return info.value


# ---- one module per process ---------------------------------------------


@pytest.mark.arch
def test_reimport_and_reload_give_the_same_initialised_module(monkeypatch):
    monkeypatch.setattr(buildbook, "MANIFEST_CACHE_TTL", 7)
    vm_class = buildbook.VersionManager
    assert importlib.import_module(NAME) is buildbook
    assert importlib.reload(buildbook) is buildbook
    # Nothing ran again: the rebinding and the class object survive.
    assert buildbook.MANIFEST_CACHE_TTL == 7
    assert buildbook.VersionManager is vm_class
    assert sys.modules[NAME] is buildbook


@pytest.mark.arch
def test_import_after_removal_from_sys_modules_returns_the_same_object():
    result = child_json(
        """
        import importlib, importlib.util, json
        import velmora.updater.buildbook as b
        b.MARKER = "kept"
        cls = b.VersionManager
        del sys.modules["velmora.updater.buildbook"]
        again = importlib.import_module("velmora.updater.buildbook")
        # module_from_spec + exec_module, as a loader user would do it
        spec = importlib.util.find_spec("velmora.updater.buildbook")
        del sys.modules["velmora.updater.buildbook"]
        made = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(made)
        # exec on the bound object does nothing at all (no registration either)
        print(json.dumps([again is b, made is b, b.MARKER, b.VersionManager is cls,
                          "velmora.updater.buildbook" in sys.modules]))
        """
    )
    assert result == [True, True, "kept", True, False]


@pytest.mark.arch
def test_freshen_gets_the_same_version_manager():
    freshen = importlib.import_module("velmora.updater.freshen")
    assert freshen.VersionManager is buildbook.VersionManager
    assert sys.modules[NAME] is buildbook


@pytest.mark.arch
def test_module_attributes_come_from_the_spec():
    spec = buildbook.__spec__
    assert buildbook.__name__ == NAME
    assert buildbook.__file__ == spec.origin
    assert Path(buildbook.__file__).name.startswith("buildbook.")
    assert Path(buildbook.__file__).suffix == ".so"
    assert buildbook.__loader__ is spec.loader
    assert buildbook.__package__ == "velmora.updater"
    assert not hasattr(buildbook, "__path__")
    first, blank, *rest = buildbook.__doc__.split("\n")
    assert first and blank == "" and rest
    assert "fetches the target version from the cdn manifest and compares it with the locally installed version" in (
        " ".join(buildbook.__doc__.split()).lower()
    )


@pytest.mark.arch
def test_another_interpreter_cannot_load_the_module():
    # A subinterpreter that shares the main GIL gets as far as the module's
    # own check (one with its own GIL is turned away earlier by the
    # interpreter itself).
    result = child_json(
        """
        import json
        import velmora.updater.buildbook as b
        if sys.version_info >= (3, 13):
            import _interpreters as interpreters
            interp = interpreters.create("legacy")
        else:
            import _xxsubinterpreters as interpreters
            interp = interpreters.create(isolated=False)
        r, w = __import__("os").pipe()
        code = f'''
        import os, sys
        sys.path.insert(0, {str(sys.path[0])!r})
        try:
            import velmora.updater.buildbook
        except ImportError as e:
            msg = type(e).__name__ + ": " + str(e)
        else:
            msg = "imported"
        os.write({w}, msg.encode())
        '''
        interpreters.run_string(interp, __import__("textwrap").dedent(code))
        interpreters.destroy(interp)
        msg = __import__("os").read(r, 4096).decode()
        print(json.dumps([msg, sys.modules["velmora.updater.buildbook"] is b]))
        """
    )
    assert result == [
        "ImportError: Interpreter change detected - this module can only be loaded into one "
        "interpreter per process.",
        True,
    ]


@pytest.mark.arch
def test_create_and_exec_slots_driven_by_hand():
    # The interpreter never hands the exec slot a second module object by
    # itself: the create slot returns the bound module for every later import
    # (reload skips exec, and _imp.exec_dynamic ignores modules without the
    # definition).  The C API can, which is what this drives.
    result = child_json(
        """
        import ctypes, importlib, importlib.util, json, types, _imp
        name = "velmora.updater.buildbook"
        spec = importlib.util.find_spec(name)
        lib = ctypes.PyDLL(spec.origin)
        lib.PyInit_buildbook.restype = ctypes.c_void_p
        mod_def = lib.PyInit_buildbook()
        api = ctypes.pythonapi
        api.PyModule_FromDefAndSpec2.argtypes = [ctypes.c_void_p, ctypes.py_object, ctypes.c_int]
        api.PyModule_FromDefAndSpec2.restype = ctypes.py_object
        api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
        api.PyModule_ExecDef.restype = ctypes.c_int
        out = {}

        loader = object()
        fake_spec = types.SimpleNamespace(name=name, parent="velmora.updater", origin="/x/buildbook.so",
                                          loader=loader, submodule_search_locations=["/x/sub"])
        m = api.PyModule_FromDefAndSpec2(mod_def, fake_spec, 1013)
        out["created"] = [m.__name__, m.__file__, m.__package__, m.__loader__ is loader, m.__path__]
        out["registered_before_exec"] = name in sys.modules
        out["exec"] = api.PyModule_ExecDef(m, mod_def)
        out["registered"] = sys.modules.get(name) is m
        out["import_finds_it"] = importlib.import_module(name) is m
        out["vm"] = type(m.VersionManager).__name__

        # A second creation with another spec hands back the same object.
        m.MARKER = 1
        bare = types.SimpleNamespace(name=name)
        out["same_again"] = api.PyModule_FromDefAndSpec2(mod_def, bare, 1013) is m
        # The same object again: nothing happens.
        out["exec_same"] = [api.PyModule_ExecDef(m, mod_def), m.MARKER]
        # Another object: refused.
        try:
            api.PyModule_ExecDef(types.ModuleType(name), mod_def)
        except RuntimeError as e:
            out["exec_other"] = str(e)
        out["exec_dynamic_plain_module"] = _imp.exec_dynamic(types.ModuleType(name))
        print(json.dumps(out))
        """
    )
    assert result == {
        "created": ["velmora.updater.buildbook", "/x/buildbook.so", "velmora.updater", True, ["/x/sub"]],
        "registered_before_exec": False,
        "exec": 0,
        "registered": True,
        "import_finds_it": True,
        "vm": "type",
        "same_again": True,
        "exec_same": [0, 1],
        "exec_other": "Module 'buildbook' has already been imported. Re-initialisation is not supported.",
        "exec_dynamic_plain_module": 0,
    }


@pytest.mark.arch
def test_spec_without_optional_attributes():
    result = child_json(
        """
        import ctypes, importlib, importlib.util, json, types
        name = "velmora.updater.buildbook"
        origin = importlib.util.find_spec(name).origin
        lib = ctypes.PyDLL(origin)
        lib.PyInit_buildbook.restype = ctypes.c_void_p
        api = ctypes.pythonapi
        api.PyModule_FromDefAndSpec2.argtypes = [ctypes.c_void_p, ctypes.py_object, ctypes.c_int]
        api.PyModule_FromDefAndSpec2.restype = ctypes.py_object
        spec = types.SimpleNamespace(name=name, parent="velmora.updater", submodule_search_locations=None)
        m = api.PyModule_FromDefAndSpec2(lib.PyInit_buildbook(), spec, 1013)
        print(json.dumps([hasattr(m, "__file__"), m.__loader__, hasattr(m, "__path__"), m.__package__]))
        """
    )
    assert result == [False, None, False, "velmora.updater"]


BREAKAGES = {
    "config lacks a name": (
        "import velmora.config as c; saved = c.MANIFEST_URL; del c.MANIFEST_URL",
        "c.MANIFEST_URL = saved",
        "cannot import name 'MANIFEST_URL' from 'velmora.config' (",
    ),
    "paths missing": (
        "sys.modules['velmora.paths'] = None",
        "del sys.modules['velmora.paths']",
        "velmora.paths",
    ),
    "config missing": (
        "import velmora.config; saved = sys.modules.pop('velmora.config'); sys.modules['velmora.config'] = None",
        "sys.modules['velmora.config'] = saved",
        "velmora.config",
    ),
}


@pytest.mark.arch
@pytest.mark.parametrize("breakage", BREAKAGES.values(), ids=BREAKAGES.keys())
def test_failed_init_leaves_the_module_unloaded(breakage):
    break_it, mend_it, message = breakage
    result = child_json(
        f"""
        import importlib, importlib.util, json
        name = "velmora.updater.buildbook"
        {break_it}
        spec = importlib.util.find_spec(name)
        first = importlib.util.module_from_spec(spec)
        sys.modules[name] = first
        try:
            spec.loader.exec_module(first)
        except ImportError as e:
            error = [type(e).__name__, str(e)]
        del sys.modules[name]
        try:
            importlib.import_module(name)
        except ImportError as e:
            again = str(e)
        {mend_it}
        b = importlib.import_module(name)
        vm = b.VersionManager("/nowhere")
        print(json.dumps([error, again, b is not first, b.MANIFEST_URL == importlib.import_module("velmora.config").MANIFEST_URL,
                          b.paths is importlib.import_module("velmora.paths"), str(vm.version_file)]))
        """
    )
    error, again, fresh, url_ok, paths_ok, version_file = result
    assert error[0] in ("ImportError", "ModuleNotFoundError")
    assert message in error[1]
    assert message in again
    assert fresh and url_ok and paths_ok
    assert version_file == "/nowhere/.version"


@pytest.mark.arch
def test_the_namespace_of_a_failed_import_is_forgotten():
    """The namespace of a failed initialisation is freed (its watch goes with
    it); the module imported next reads its own namespace, and every
    rebinding in it, even where a new dictionary took the old one's place."""
    result = child_json(
        """
        import gc, importlib, importlib.util, json
        name = "velmora.updater.buildbook"
        sys.modules["velmora.paths"] = None
        spec = importlib.util.find_spec(name)
        first = importlib.util.module_from_spec(spec)
        try:
            spec.loader.exec_module(first)
        except ImportError:
            pass
        sys.modules.pop(name, None)
        del first
        gc.collect()
        filler = [{"n": i} for i in range(1000)]  # (dictionaries that may reuse the address)
        del sys.modules["velmora.paths"]
        b = importlib.import_module(name)
        vm = b.VersionManager("/nowhere")
        seen = [str(vm.version_file), vm.get_installed_version()]
        b.__dict__["json"] = type("J", (), {"load": staticmethod(lambda f: {"from": "rebound"}),
                                            "JSONDecodeError": ValueError})
        import pathlib, tempfile
        d = pathlib.Path(tempfile.mkdtemp())
        (d / ".version").write_text("{}")
        seen.append(b.VersionManager(d).get_installed_version())
        print(json.dumps(seen))
        """
    )
    assert result == ["/nowhere/.version", None, {"from": "rebound"}]


@pytest.mark.arch
def test_missing_requests_does_not_stop_the_import():
    result = child_json(
        """
        import json
        sys.modules["requests"] = None
        import velmora.updater.buildbook as b
        print(json.dumps(hasattr(b, "requests")))
        """
    )
    assert result is False


# ---- the namespace ------------------------------------------------------

BUILDBOOK_NAMES = [
    "json", "logging", "platform", "sys", "time",
    "Path", "Dict", "Optional", "datetime",
    "CDN_BASE_URL", "API_KEY", "SPACES_BASE_URL", "MANIFEST_URL",
    "paths", "logger", "MANIFEST_CACHE_TTL", "VersionManager",
]
FRESHEN_NAMES = [
    "os", "sys", "fcntl", "shutil", "logging", "tempfile", "threading", "zipfile", "requests",
    "Path", "Optional", "datetime", "timedelta",
    "VersionManager", "paths", "CDN_BASE_URL", "API_KEY", "logger",
    "_update_checked", "_fonts_thread_lock", "_fonts_downloaded_this_process",
    "GEOLITE2_URL", "GEOLITE2_FRESHNESS_DAYS", "progress_hook", "AutoUpdater",
    "download_geolite2_db", "ensure_latest_chromium", "ensure_geolite2_db",
    "_fonts_are_cached", "_do_download_fonts", "download_fonts", "ensure_fonts", "_mask_secrets",
    "_make_bundle",
    "_mmdb_problem",
]
MITM_NAMES = [
    "logging", "os", "subprocess", "time", "Path", "Optional", "Tuple", "List", "logger",
    "MITM_PORT", "MITM_WEB_PORT", "MITM_PID_FILE", "MITM_CA_CERT", "MITM_WEB_PASSWORD",
    "_REPO_ROOT", "_MITM_SCRIPT",
    "get_mitmproxy_ca_spki_hash", "get_mitm_launch_args", "setup_mitmproxy_ssl_trust",
    "is_mitmproxy_running", "start_mitmproxy", "stop_mitmproxy",
]

NAMESPACE_CODE = """
import importlib, json
m = importlib.import_module({name!r})
print(json.dumps(list(vars(m))))
"""


def fresh_namespace(name: str) -> list:
    # A fresh process: tests here delete and restore attributes, which moves
    # them to the end of the namespace.
    return child_json(NAMESPACE_CODE.format(name=name))


def split_dunders(names):
    return [n for n in names if n.startswith("__")], [n for n in names if not n.startswith("__")]


@pytest.mark.arch
def test_buildbook_namespace_in_order():
    dunders, names = split_dunders(fresh_namespace(NAME))
    assert names == BUILDBOOK_NAMES
    assert dunders == ["__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"]


@pytest.mark.arch
def test_buildbook_namespace_values():
    import datetime as dt
    import platform
    import time
    import typing

    b = buildbook
    assert (b.json, b.logging, b.platform, b.sys, b.time) == (json, logging, platform, sys, time)
    assert (b.Path, b.Dict, b.Optional, b.datetime) == (Path, typing.Dict, typing.Optional, dt.datetime)
    for name in ("CDN_BASE_URL", "API_KEY", "SPACES_BASE_URL", "MANIFEST_URL"):
        assert getattr(b, name) == getattr(velmora.config, name)
    assert b.paths is velmora.paths
    assert b.logger is logging.getLogger(NAME)
    assert type(b.MANIFEST_CACHE_TTL) is int and b.MANIFEST_CACHE_TTL == 300
    assert type(b.VersionManager) is type


@pytest.mark.arch
def test_freshen_namespace_in_order():
    pytest.importorskip("fcntl")
    dunders, names = split_dunders(fresh_namespace("velmora.updater.freshen"))
    assert names == FRESHEN_NAMES
    assert dunders[:6] == ["__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"]


@pytest.mark.arch
def test_freshen_namespace_bindings():
    freshen = importlib.import_module("velmora.updater.freshen")
    import requests

    assert freshen.requests is requests
    assert freshen.paths is velmora.paths
    assert (freshen.CDN_BASE_URL, freshen.API_KEY) == (velmora.config.CDN_BASE_URL, velmora.config.API_KEY)
    assert freshen.logger is logging.getLogger("velmora.updater.freshen")
    assert freshen.AutoUpdater.__module__ == "velmora.updater.freshen"
    assert freshen.AutoUpdater.__doc__ == "Handles automatic updates of the Chromium binary."
    assert freshen.ensure_latest_chromium.__module__ == "velmora.updater.freshen"
    assert freshen.ensure_latest_chromium.__qualname__ == "ensure_latest_chromium"
    assert freshen.ensure_latest_chromium.__defaults__ == (None, False)


def mitm_or_skip():
    mitm = importlib.import_module("velmora.mitm")
    if not hasattr(mitm, "start_mitmproxy"):
        pytest.skip("velmora.mitm has no body yet")
    return mitm


@pytest.mark.arch
def test_mitm_namespace_in_order():
    mitm_or_skip()
    _, names = split_dunders(fresh_namespace("velmora.mitm"))
    assert names == MITM_NAMES


# ---- function objects -----------------------------------------------------

SIGNATURES = {
    "__init__": "VersionManager.__init__(self, install_dir: Optional[Path] = None)",
    "detect_os": "VersionManager.detect_os(self) -> str",
    "detect_arch": "VersionManager.detect_arch(self) -> str",
    "_get_expected_chrome_binary": "VersionManager._get_expected_chrome_binary(self, str os_type: str) -> Path",
    "get_installed_version": "VersionManager.get_installed_version(self) -> Optional[Dict[str, str]]",
    "save_installed_version":
        "VersionManager.save_installed_version(self, dict version_info: Dict[str, str]) -> None",
    "_stage_installed_version":
        "VersionManager._stage_installed_version(self, dict version_info: Dict[str, str], tree: Path) -> None",
    "_settle_installed_version": "VersionManager._settle_installed_version(self) -> None",
    "fetch_manifest": "VersionManager.fetch_manifest(self) -> Optional[dict]",
    "_fetch_manifest_from_cdn": "VersionManager._fetch_manifest_from_cdn(self) -> Optional[dict]",
    "_read_manifest_cache": "VersionManager._read_manifest_cache(self) -> Optional[dict]",
    "_write_manifest_cache": "VersionManager._write_manifest_cache(self, dict manifest: dict)",
    "get_target_version": "VersionManager.get_target_version(self) -> Optional[str]",
    "get_target_build": "VersionManager.get_target_build(self) -> Optional[int]",
    "get_download_info":
        "VersionManager.get_download_info(self, str os_type: str, str version: str) -> Dict[str, str]",
    "get_download_url": "VersionManager.get_download_url(self, dict file_info: Dict[str, str]) -> str",
    "needs_update":
        "VersionManager.needs_update(self, str os_type: str) -> tuple[bool, Optional[Dict[str, str]]]",
}

ANNOTATIONS = {
    "__init__": {"install_dir": "Optional[Path]"},
    "detect_os": {"return": "str"},
    "_get_expected_chrome_binary": {"os_type": "str", "return": "Path"},
    "get_installed_version": {"return": "Optional[Dict[str, str]]"},
    "save_installed_version": {"version_info": "Dict[str, str]", "return": "None"},
    "_write_manifest_cache": {"manifest": "dict"},
    "get_download_info": {"os_type": "str", "version": "str", "return": "Dict[str, str]"},
    "get_download_url": {"file_info": "Dict[str, str]", "return": "str"},
    "needs_update": {"os_type": "str", "return": "tuple[bool, Optional[Dict[str, str]]]"},
}

DOC_TEXTS = {
    "get_installed_version": "Get the currently installed version information.",
    "fetch_manifest": "Fetch CDN manifest with local caching.",
}


@pytest.mark.arch
def test_the_class_is_made_like_a_class_statement():
    assert VM.__name__ == VM.__qualname__ == "VersionManager"
    assert VM.__module__ == NAME
    assert VM.__doc__ == "Manages version detection and tracking for Chromium binaries."
    assert VM.__bases__ == (object,)
    assert type(VM) is type
    assert {k for k in vars(VM) if not k.startswith("__") or k == "__init__"} == set(SIGNATURES)


@pytest.mark.arch
@pytest.mark.parametrize("name", SIGNATURES)
def test_method_identity_and_signature_line(name):
    f = vars(VM)[name]
    assert f.__name__ == name
    assert f.__qualname__ == f"VersionManager.{name}"
    assert f.__module__ == NAME
    doc = f.__doc__
    line = SIGNATURES[name]
    assert doc == line or doc.startswith(line + "\n\n")
    assert "\n" not in line
    if name in DOC_TEXTS:
        assert doc[len(line) + 2:].startswith(DOC_TEXTS[name])
    assert repr(f).startswith(f"<function VersionManager.{name} at 0x")


@pytest.mark.arch
def test_fetch_manifest_documents_its_priority():
    assert "fresh cache -> CDN fetch -> stale cache -> None." in VM.fetch_manifest.__doc__
    assert "None if unavailable" in VM.fetch_manifest.__doc__


@pytest.mark.arch
@pytest.mark.parametrize("name", SIGNATURES)
def test_annotations_are_strings(name):
    ann = vars(VM)[name].__annotations__
    assert all(type(v) is str for v in ann.values())
    if name in ANNOTATIONS:
        assert ann == ANNOTATIONS[name]


@pytest.mark.arch
def test_defaults_and_kwdefaults():
    assert VM.__init__.__defaults__ == (None,)
    assert VM.__init__.__kwdefaults__ is None
    for name in SIGNATURES:
        if name != "__init__":
            assert vars(VM)[name].__defaults__ is None
            assert vars(VM)[name].__kwdefaults__ is None


@pytest.mark.arch
def test_replaced_defaults_drive_binding(monkeypatch, tmp_path):
    monkeypatch.setattr(VM.__init__, "__defaults__", (str(tmp_path),))
    assert VM().install_dir == tmp_path
    monkeypatch.setattr(VM.__init__, "__defaults__", None)
    assert str(err(VM)) == "__init__() takes exactly 2 positional arguments (1 given)"
    with pytest.raises(TypeError):
        VM.__init__.__defaults__ = [None]


@pytest.mark.arch
def test_first_use_of_a_fresh_function_sees_its_declaration():
    """Each case starts from a fresh import, so its first touch of a function
    is the first time the function's declaration is used."""
    out = child_json("""
        import json
        from velmora import mitm
        from velmora.updater import buildbook, freshen
        VM = buildbook.VersionManager
        seen = {}
        # Defaults replaced before anything read them drive the first call.
        VM.__init__.__defaults__ = ("/replaced",)
        seen["replaced"] = str(VM().install_dir)
        # A literal default read first; then a name default, read from the
        # namespace at import and not again.
        seen["fonts"] = freshen.ensure_fonts.__defaults__
        mitm.MITM_PORT = 1
        seen["kw"] = mitm.start_mitmproxy.__kwdefaults__
        # The first call is a failing keyword call; the typed check follows it.
        for call in (lambda: freshen.download_geolite2_db(bogus=1),
                     lambda: VM.get_download_url(None, 1),
                     lambda: freshen._fonts_are_cached()):
            try:
                call()
            except TypeError as e:
                seen.setdefault("errors", []).append(str(e))
        seen["doc"] = freshen.download_fonts.__doc__.splitlines()[0]
        print(json.dumps(seen))
    """)
    assert out == {
        "replaced": "/replaced",
        "fonts": [False],
        "kw": {"port": 8089, "web_port": 8090},
        "errors": [
            "download_geolite2_db() got an unexpected keyword argument 'bogus'",
            "Argument 'file_info' has incorrect type (expected dict, got int)",
            "_fonts_are_cached() takes exactly 1 positional argument (0 given)",
        ],
        "doc": "download_fonts(bool force: bool = False) -> Path",
    }


@pytest.mark.arch
def test_inspect_signature_and_help():
    assert str(inspect.signature(VM.needs_update)) == "(self, os_type: 'str') -> 'tuple[bool, Optional[Dict[str, str]]]'"
    assert str(inspect.signature(VM(Path("/x")).get_download_info)) == (
        "(os_type: 'str', version: 'str') -> 'Dict[str, str]'"
    )
    assert str(inspect.signature(VM)) == "(install_dir: 'Optional[Path]' = None)"
    assert str(inspect.signature(VM._write_manifest_cache)) == "(self, manifest: 'dict')"
    params = inspect.signature(VM.__init__).parameters
    assert params["install_dir"].default is None
    assert params["install_dir"].kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
    assert inspect.getdoc(VM.needs_update).startswith(SIGNATURES["needs_update"])
    import pydoc

    page = pydoc.render_doc(VM, renderer=pydoc.plaintext)
    assert SIGNATURES["needs_update"] in page
    # pydoc shows the annotation as a plain Python function's: from 3.14 on,
    # a string annotation as written (annotationlib's STRING format).
    def needs_update(self, os_type: str): ...  # (a string: annotations are postponed here)
    plain = pydoc.plaintext.document(needs_update).splitlines()[0]
    assert plain in page


@pytest.mark.arch
def test_functions_pickle_and_copy_by_reference():
    for f in (VM.needs_update, VM.__init__):
        assert pickle.loads(pickle.dumps(f)) is f
        assert copy.copy(f) is f
        assert copy.deepcopy(f) is f


@pytest.mark.arch
def test_function_objects_carry_attributes_and_weak_references(monkeypatch):
    f = VM.detect_os
    monkeypatch.setattr(f, "custom", 1, raising=False)
    assert f.custom == 1 and f.__dict__["custom"] == 1
    assert weakref.ref(f)() is f
    with pytest.raises(TypeError):
        f.__name__ = 5
    with pytest.raises(TypeError):
        type(f)()
    with pytest.raises(TypeError):
        type("Sub", (type(f),), {})


@pytest.mark.arch
def test_garbage_collector_sees_what_functions_hold(monkeypatch):
    f = VM.__init__
    monkeypatch.setattr(f, "custom", [f], raising=False)  # a cycle through the function
    assert gc.is_tracked(f)
    referents = gc.get_referents(f)
    for held in (f.__defaults__, f.__annotations__, f.__dict__, f.__name__, f.__qualname__, f.__doc__):
        assert any(r is held for r in referents)
    gc.collect()
    assert f.custom[0] is f


# ---- method binding ---------------------------------------------------------


@pytest.mark.arch
def test_methods_bind_through_the_descriptor_protocol(tmp_path):
    vm = VM(tmp_path)
    bound = vm.detect_os
    assert isinstance(bound, types.MethodType)
    assert bound.__self__ is vm and bound.__func__ is vars(VM)["detect_os"]
    assert VM.detect_os is vars(VM)["detect_os"]
    assert vars(VM)["detect_os"].__get__(None, VM) is VM.detect_os
    assert VM.detect_os(vm) == vm.detect_os() == "linux"
    # self may be passed by keyword as well
    assert VM._get_expected_chrome_binary(self=vm, os_type="windows") == tmp_path / "chromium" / "chrome.exe"
    # classmethod/staticmethod wrapping work on the function object
    assert staticmethod(VM.detect_arch).__get__(None, VM)(vm) == vm.detect_arch()


MANIFEST = {
    "chromium": {
        "version": "9.9",
        "build": 4,
        "files": {"linux-amd64": "builds/amd.zip", "linux-riscv64": "builds/riscv.zip"},
    }
}


def _raise(*_):
    raise AssertionError("must not be called")


OVERRIDES = {
    "target version from an overridden manifest": (
        {"fetch_manifest": MANIFEST}, lambda vm: vm.get_target_version(), "9.9"),
    "target build from an overridden manifest": (
        {"fetch_manifest": MANIFEST}, lambda vm: vm.get_target_build(), 4),
    "download info uses the overridden architecture": (
        {"fetch_manifest": MANIFEST, "detect_arch": "riscv64"},
        lambda vm: vm.get_download_info("linux", "9.9")["name"], "riscv.zip"),
    "fresh cache from an overridden reader": (
        {"_read_manifest_cache": {"k": 1, "_fetched_at": 1e12}, "_fetch_manifest_from_cdn": _raise},
        lambda vm: vm.fetch_manifest(), {"k": 1, "_fetched_at": 1e12}),
    "overridden fetch and write": (
        {"_read_manifest_cache": None, "_fetch_manifest_from_cdn": {"a": 1}, "_write_manifest_cache": "record"},
        lambda vm: vm.fetch_manifest(), {"a": 1}),
    "no target version": (
        {"get_target_version": None, "get_target_build": _raise, "get_installed_version": _raise},
        lambda vm: vm.needs_update("linux"), (False, None)),
    "nothing installed": (
        {"get_target_version": "2.0", "get_target_build": None, "get_installed_version": None,
         "get_download_info": {"name": "x"}},
        lambda vm: vm.needs_update("linux"), (True, {"name": "x"})),
    "all present by the overridden binary path": (
        {"get_target_version": "2.0", "get_target_build": 3,
         "get_installed_version": {"version": "2.0", "build": 3},
         "_get_expected_chrome_binary": "existing", "get_download_info": _raise},
        lambda vm: vm.needs_update("linux"), (False, None)),
}


@pytest.mark.arch
@pytest.mark.parametrize("how", ["subclass", "instance"])
@pytest.mark.parametrize("case", OVERRIDES.values(), ids=OVERRIDES.keys())
def test_calls_between_methods_go_through_the_instance(case, how, tmp_path, cdn, monkeypatch):
    monkeypatch.setattr(buildbook, "MANIFEST_URL", cdn.url("/none"))
    monkeypatch.delenv("MURKPANE_BUILD_VERSION", raising=False)
    replacements, call, expected = case
    written = []
    (tmp_path / "chromium").mkdir()
    (tmp_path / "bin").touch()

    def replacement(value):
        if callable(value):
            return value
        if value == "record":
            return lambda *a: written.append(a[-1])
        if value == "existing":
            return lambda *a: tmp_path / "bin"
        return lambda *a: copy.deepcopy(value)

    if how == "subclass":
        cls = type("Sub", (VM,), {k: replacement(v) for k, v in replacements.items()})
        vm = cls(tmp_path)
    else:
        vm = VM(tmp_path)
        for k, v in replacements.items():
            setattr(vm, k, replacement(v))
    assert call(vm) == expected
    if "_write_manifest_cache" in replacements:
        assert written == [{"a": 1}]


@pytest.mark.arch
def test_subclass_can_extend_through_super(tmp_path):
    class Sub(VM):
        def detect_arch(self):
            return "x-" + super().detect_arch()

        def __init__(self, install_dir):
            super().__init__(install_dir)
            self.extra = True

    sub = Sub(str(tmp_path))
    assert sub.install_dir == tmp_path and sub.extra
    assert sub.detect_arch() == "x-" + VM(tmp_path).detect_arch()


# ---- argument binding ---------------------------------------------------------

BINDING_ERRORS = {
    "too few for exactly": (lambda vm: vm.needs_update(), "needs_update() takes exactly 2 positional arguments (1 given)"),
    "too many for exactly": (lambda vm: vm.detect_os(1), "detect_os() takes exactly 1 positional argument (2 given)"),
    "too many, optional parameter": (lambda vm: VM(1, 2), "__init__() takes at most 2 positional arguments (3 given)"),
    "too few, optional parameter": (lambda vm: VM.__init__(), "__init__() takes at least 1 positional argument (0 given)"),
    "required parameter missing, others by keyword": (
        lambda vm: vm.get_download_info(os_type="linux"),
        "get_download_info() takes exactly 3 positional arguments (1 given)"),
    "only keywords, self missing": (
        lambda vm: VM.needs_update(os_type="linux"), "needs_update() takes exactly 2 positional arguments (0 given)"),
    "unexpected keyword": (lambda vm: VM(force=True), "__init__() got an unexpected keyword argument 'force'"),
    "unexpected keyword among good ones": (
        lambda vm: vm.needs_update(**{"os_type": "linux", "bogus": 1}),
        "needs_update() got an unexpected keyword argument 'bogus'"),
    "multiple values": (
        lambda vm: vm.needs_update("linux", os_type="linux"),
        "needs_update() got multiple values for keyword argument 'os_type'"),
    "multiple values for self": (
        lambda vm: VM.detect_os(vm, self=vm), "detect_os() got multiple values for keyword argument 'self'"),
    "non-string keyword reaching the function": (
        lambda vm: VM.needs_update.__call__(vm, **{1: 2}), "needs_update() keywords must be strings"),
    "non-string keyword before an unexpected one": (
        lambda vm: VM.__init__.__call__(vm, **{"bogus": 1, 2: 3}), "__init__() keywords must be strings"),
}


@pytest.mark.arch
@pytest.mark.parametrize("call,message", BINDING_ERRORS.values(), ids=BINDING_ERRORS.keys())
def test_binding_errors(call, message, vm, cdn):
    e = err(call, vm)
    assert type(e) is TypeError
    assert str(e) == message
    assert cdn.count("/manifest.json") == 0


@pytest.mark.arch
def test_non_string_keywords_through_star_star(vm):
    # f(**{1: 2}) is refused by the interpreter's own call machinery before
    # any callable sees the keywords, with its own message.
    for call in (lambda: vm.needs_update(**{1: 2}), lambda: VM.needs_update(vm, **{1: 2})):
        assert "keywords must be strings" in str(err(call))


@pytest.mark.arch
def test_keywords_bind_by_name(vm, cdn):
    info = vm.get_download_info(version="2.0.1", os_type="windows")
    assert info["name"] == "murkpane-windows-v2.0.1.zip"
    assert VM.get_download_info(vm, "windows", version="1.0.0")["name"] == "murkpane-windows.zip"

    class Key(str):
        pass

    assert vm.get_download_url(**{Key("file_info"): {"downloadUrl": "u"}}) == "u"


class S(str):
    pass


class D(dict):
    pass


TYPE_ERRORS = {
    "None for str": (lambda vm: vm.needs_update(None), "os_type", "str", "NoneType", False),
    "bytes for str": (lambda vm: vm.needs_update(b"linux"), "os_type", "str", "bytes", False),
    "int for str": (lambda vm: vm._get_expected_chrome_binary(1), "os_type", "str", "int", False),
    "str subclass": (lambda vm: vm.needs_update(S("linux")), "os_type", "str", "S", True),
    "first bad parameter wins": (lambda vm: vm.get_download_info(None, 5), "os_type", "str", "NoneType", False),
    "second parameter": (lambda vm: vm.get_download_info("linux", 2.0), "version", "str", "float", False),
    "by keyword": (lambda vm: vm.get_download_info(version=None, os_type="linux"), "version", "str", "NoneType", False),
    "None for dict": (lambda vm: vm.save_installed_version(None), "version_info", "dict", "NoneType", False),
    "list for dict": (lambda vm: vm._write_manifest_cache([]), "manifest", "dict", "list", False),
    "OrderedDict for dict": (
        lambda vm: vm.get_download_url(OrderedDict()), "file_info", "dict", "collections.OrderedDict", True),
    "dict subclass": (lambda vm: vm.save_installed_version(D(version="1")), "version_info", "dict", "D", True),
    "mapping proxy for dict": (
        lambda vm: vm.get_download_url(types.MappingProxyType({})), "file_info", "dict", "mappingproxy", False),
}


@pytest.mark.arch
@pytest.mark.parametrize("call,param,expected,got,subclass", TYPE_ERRORS.values(), ids=TYPE_ERRORS.keys())
def test_typed_parameters_are_checked_before_the_body(call, param, expected, got, subclass, vm, cdn, caplog):
    caplog.set_level(logging.DEBUG, logger=NAME)
    e = err(call, vm)
    assert str(e) == f"Argument '{param}' has incorrect type (expected {expected}, got {got})"
    notes = getattr(e, "__notes__", [])
    if subclass:
        assert len(notes) == 1 and "ubclasses of built-in types are rejected" in notes[0]
    else:
        assert notes == []
    # The body never ran: no request, no file, no log.
    assert cdn.count("/manifest.json") == 0
    assert not vm.install_dir.exists()
    assert caplog.records == []


@pytest.mark.arch
@pytest.mark.parametrize("file_info,result", [({}, ""), ({"downloadUrl": "u"}, "u"), ({"downloadUrl": None}, None)])
def test_str_result_passes(vm, file_info, result):
    assert vm.get_download_url(file_info) == result


@pytest.mark.arch
@pytest.mark.parametrize("value,got", [(5, "int"), (b"u", "bytes"), (["u"], "list")])
def test_str_result_check(vm, value, got):
    assert str(err(vm.get_download_url, {"downloadUrl": value})) == f"Expected str, got {got}"


@pytest.mark.arch
def test_dict_result_check(vm):
    vm.install_dir.mkdir()
    vm.version_file.write_text("[1]")
    assert str(err(vm.get_installed_version)) == "Expected dict, got list"


@pytest.mark.arch
def test_result_checks_take_exact_types(vm):
    class Url(str):
        pass

    class Manifest(dict):
        pass

    assert str(err(vm.get_download_url, {"downloadUrl": Url("u")})) == "Expected str, got Url"
    vm._read_manifest_cache = lambda: None
    vm._fetch_manifest_from_cdn = lambda: Manifest(chromium={})
    vm._write_manifest_cache = lambda manifest: None
    assert str(err(vm.fetch_manifest)) == "Expected dict, got Manifest"


@pytest.mark.arch
@pytest.mark.parametrize("build,result", [(7, 7), (7.9, 7), (-7.9, -7), (True, 1), (None, None)])
def test_optional_int_result_converts(vm, build, result):
    vm.fetch_manifest = lambda: {"chromium": {"build": build}}
    got = vm.get_target_build()
    assert got == result and type(got) is type(result)


@pytest.mark.arch
@pytest.mark.parametrize("build,got", [("7", "str"), ([7], "list"), ({}, "dict")])
def test_optional_int_result_check(vm, build, got):
    vm.fetch_manifest = lambda: {"chromium": {"build": build}}
    assert str(err(vm.get_target_build)) == f"Expected int, got {got}"


# ---- int parameters (velmora.mitm) ----------------------------------------------


@pytest.mark.arch
def test_int_parameters_convert_numbers(monkeypatch):
    mitm = mitm_or_skip()
    assert mitm.start_mitmproxy.__kwdefaults__ == {"port": 8089, "web_port": 8090}
    assert mitm.start_mitmproxy.__defaults__ is None
    assert mitm.start_mitmproxy.__doc__.startswith(
        "start_mitmproxy(str upstream_proxy: str, *, int port: int = MITM_PORT, "
        "int web_port: int = MITM_WEB_PORT) -> Tuple[str, str]"
    )
    monkeypatch.setattr(mitm, "is_mitmproxy_running", lambda: True)
    proxy, web = mitm.start_mitmproxy("http://up:1", port=8089.0, web_port=True)
    assert proxy == "http://127.0.0.1:8089"
    assert web.startswith("http://localhost:1/?token=")


@pytest.mark.arch
@pytest.mark.parametrize("value,got", [("8089", "str"), (None, "NoneType"), ([1], "list")])
def test_int_parameters_reject_non_numbers(value, got, monkeypatch):
    mitm = mitm_or_skip()
    monkeypatch.setattr(mitm, "is_mitmproxy_running", _raise)
    e = err(mitm.start_mitmproxy, "http://up:1", port=value)
    assert str(e) == f"Argument 'port' has incorrect type (expected int, got {got})"
    assert str(err(mitm.start_mitmproxy, "http://up:1", 8089)) == (
        "start_mitmproxy() takes exactly 1 positional argument (2 given)"
    )


# ---- call-time name lookup and the logger -----------------------------------------


class FixedClock:
    def __init__(self, now):
        self.now = now

    def time(self):
        return self.now


@pytest.mark.arch
def test_rebinding_the_cache_lifetime_takes_effect_at_the_next_call(vm, cdn, monkeypatch):
    cdn.json("/manifest.json", {"from": "cdn"})
    monkeypatch.setattr(buildbook, "time", FixedClock(10_000.0))
    vm.install_dir.mkdir()
    vm._manifest_cache_file.write_text(json.dumps({"from": "cache", "_fetched_at": 10_000.0 - 100}))
    assert vm.fetch_manifest()["from"] == "cache"
    monkeypatch.setattr(buildbook, "MANIFEST_CACHE_TTL", 100)
    assert vm.fetch_manifest() == {"from": "cdn"}
    assert cdn.count("/manifest.json") == 1


@pytest.mark.arch
def test_rebound_modules_and_builtins_are_used(vm, monkeypatch, tmp_path):
    loads = []
    fake_json = types.SimpleNamespace(
        load=lambda f: loads.append(f.read()) or {"version": "faked"},
        JSONDecodeError=json.JSONDecodeError,
        dump=json.dump,
    )
    vm.install_dir.mkdir()
    vm.version_file.write_text('{"version": "real"}')
    monkeypatch.setattr(buildbook, "json", fake_json)
    assert vm.get_installed_version() == {"version": "faked"}
    assert loads == ['{"version": "real"}']

    # A module-level name shadows the built-in of the same name.
    opened = []

    def fake_open(path, mode="r", *a, **k):
        opened.append((Path(path).name, mode))
        return open(path, mode, *a, **k)

    monkeypatch.setattr(buildbook, "open", fake_open, raising=False)
    vm.save_installed_version({"version": "1"})
    [(name, mode)] = opened  # the new record, written beside .version and renamed over it
    assert name.startswith(".version.tmp-") and mode == "x"

    monkeypatch.setattr(buildbook, "paths", types.SimpleNamespace(get_home=lambda: str(tmp_path / "h")))
    assert VM().install_dir == tmp_path / "h"


@pytest.mark.arch
@pytest.mark.parametrize("through", ["setattr", "namespace dict"])
def test_names_found_before_follow_every_rebinding(vm, monkeypatch, through):
    """A name resolved by earlier calls follows each change at once: a
    built-in replaced, a module-level name shadowing it, both undone; made
    with setattr or written straight into the namespace dictionaries."""
    import builtins

    vm.install_dir.mkdir()
    real_open = builtins.open
    seen = []

    def recording(tag):
        def fake_open(*a, **k):
            seen.append(tag)
            return real_open(*a, **k)
        return fake_open

    def save():
        for _ in range(3):
            vm.save_installed_version({"version": "1"})

    save()
    with monkeypatch.context() as m:
        if through == "setattr":
            m.setattr(builtins, "open", recording("builtin"))
            save()
            m.setattr(buildbook, "open", recording("module"), raising=False)
            save()
            m.delattr(buildbook, "open")
        else:
            m.setitem(vars(builtins), "open", recording("builtin"))
            save()
            m.setitem(vars(buildbook), "open", recording("module"))
            save()
            m.delitem(vars(buildbook), "open")
        save()
    save()
    assert seen == ["builtin"] * 3 + ["module"] * 3 + ["builtin"] * 3


@pytest.mark.arch
def test_module_attributes_are_read_as_getattr_reads_them(monkeypatch, tmp_path):
    """Attributes of modules come as getattr gives them: a property of a
    module subclass, a module __getattr__ for a name the module lacks."""
    from velmora import mitm

    pid_file = tmp_path / "m.pid"
    pid_file.write_text(f"{__import__('os').getpid()}\n")
    monkeypatch.setattr(mitm, "MITM_PID_FILE", str(pid_file))
    asked = []

    class PathModule(types.ModuleType):
        @property
        def isfile(self):
            asked.append("isfile")
            return lambda p: False

    fake_path = PathModule("fake_path")
    fake_path.__dict__["isfile"] = lambda p: True  # the property wins over it
    fake_os = types.ModuleType("fake_os")
    fake_os.__getattr__ = lambda name: asked.append(name) or getattr(__import__("os"), name)
    fake_os.path = fake_path
    monkeypatch.setattr(mitm, "os", fake_os)
    assert mitm.is_mitmproxy_running() is False
    assert asked == ["isfile"]

    fake_path.__class__ = types.ModuleType
    fake_path.isfile = __import__("os").path.isfile
    assert mitm.is_mitmproxy_running() is True  # kill() comes through __getattr__
    assert asked == ["isfile", "kill"]


DELETED = {
    "json": (lambda vm: vm.save_installed_version({}), "json"),
    "time": (lambda vm: vm.fetch_manifest(), "time"),
    "sys": (lambda vm: vm.detect_os(), "sys"),
    "Path": (lambda vm: VM("/x"), "Path"),
    "logger": (lambda vm: vm.save_installed_version({}), "logger"),
    "MANIFEST_CACHE_TTL": (lambda vm: vm.fetch_manifest(), "MANIFEST_CACHE_TTL"),
}


@pytest.mark.arch
@pytest.mark.parametrize("call,name", DELETED.values(), ids=DELETED.keys())
def test_deleted_names_raise_name_error(call, name, vm, monkeypatch):
    vm.install_dir.mkdir()
    vm._manifest_cache_file.write_text('{"k": 1, "_fetched_at": 1}')
    monkeypatch.delattr(buildbook, name)
    e = err(call, vm, exc=NameError)
    assert str(e) == f"name '{name}' is not defined"


@pytest.mark.arch
def test_deleted_name_inside_a_guarded_block_is_caught_like_any_error(vm, monkeypatch, caplog):
    caplog.set_level(logging.DEBUG, logger=NAME)
    monkeypatch.delattr(buildbook, "MANIFEST_URL")
    assert vm._fetch_manifest_from_cdn() is None
    assert [r.getMessage() for r in caplog.records] == [
        "Failed to fetch CDN manifest: name 'MANIFEST_URL' is not defined"
    ]


@pytest.mark.arch
def test_name_error_in_an_except_clause_keeps_the_first_error(vm, monkeypatch):
    # `except (OSError, json.JSONDecodeError)` with `json` gone: the lookup
    # fails while the first error is being handled.
    vm.install_dir.mkdir()
    vm.version_file.write_text("{}")
    monkeypatch.delattr(buildbook, "json")
    e = err(vm.get_installed_version, exc=NameError)
    assert str(e) == "name 'json' is not defined"
    assert isinstance(e.__context__, NameError)


@pytest.mark.arch
def test_records_go_to_the_logger_named_by_the_import_name(vm, caplog, monkeypatch):
    caplog.set_level(logging.DEBUG)
    vm.save_installed_version({"version": "1"})
    assert [(r.name, r.levelname, r.getMessage()) for r in caplog.records] == [
        (NAME, "INFO", "Saved version info: 1")
    ]
    # The logger is looked up at each call too.
    other = logging.getLogger("velmora.tests.elsewhere")
    monkeypatch.setattr(buildbook, "logger", other)
    caplog.clear()
    vm.save_installed_version({"version": "2"})
    assert [(r.name, r.getMessage()) for r in caplog.records] == [("velmora.tests.elsewhere", "Saved version info: 2")]


@pytest.mark.arch
def test_modules_configure_no_logging():
    logger = logging.getLogger(NAME)
    assert logger.handlers == [] and logger.level == logging.NOTSET and logger.propagate


# ---- references and memory ---------------------------------------------------------


class NullLogger:
    def debug(self, *a, **k):  # records may carry fields (extra=)
        pass

    info = warning = error = debug


def workload(vm, tmp_path):
    """One round of calls through every binding path, successes and failures."""
    os_type = "lin" + "ux"
    info = {"downloadUrl": "http://x/y.zip"}
    vm.detect_os()
    vm.detect_arch()
    vm._get_expected_chrome_binary(os_type)
    VM._get_expected_chrome_binary(self=vm, os_type="macos")
    vm.get_download_url(info)
    vm.get_download_url(file_info=info)
    vm.get_download_info(os_type, "2.0")
    vm.needs_update(os_type)
    vm.get_target_build()
    vm.get_target_version()
    vm.get_installed_version()
    VM(tmp_path)
    VM(install_dir=tmp_path)
    for bad in (
        lambda: vm.needs_update(None),
        lambda: vm.needs_update(S("x")),
        lambda: vm.needs_update(os_type, os_type=os_type),
        lambda: vm.needs_update(bogus=1),
        lambda: vm.needs_update(),
        lambda: VM.needs_update.__call__(vm, **{1: 2}),
        lambda: vm.get_download_url({"downloadUrl": 5}),
        lambda: vm.get_download_url(D()),
        lambda: vm.detect_os(1, 2, 3),
    ):
        try:
            bad()
        except TypeError:
            pass


@pytest.fixture
def quiet_vm(tmp_path, monkeypatch):
    monkeypatch.setattr(buildbook, "logger", NullLogger())
    monkeypatch.setenv("MURKPANE_BUILD_VERSION", "2.0")
    vm = VM(tmp_path)
    vm.fetch_manifest = lambda: {"chromium": {"version": "2.0", "build": 3.5, "files": {"linux-amd64": "a/b.zip"}}}
    vm.save_installed_version({"version": "2.0", "build": 3})
    return vm


@pytest.mark.arch
def test_arguments_and_results_are_not_leaked(quiet_vm, tmp_path):
    vm = quiet_vm
    os_type = "".join(["li", "nux"])  # a private object, so its count is ours
    info = {"downloadUrl": "http://x/y.zip"}
    url = info["downloadUrl"]
    bad = S("x")
    before = [sys.getrefcount(o) for o in (os_type, info, url, bad, vm)]
    for _ in range(500):
        vm.needs_update(os_type)
        vm._get_expected_chrome_binary(os_type=os_type)
        assert vm.get_download_url(info) is url
        vm.get_download_info(os_type, os_type)
        for call in (lambda: vm.needs_update(bad), lambda: vm.needs_update(os_type, os_type=os_type),
                     lambda: vm.get_download_info(os_type, bad)):
            try:
                call()
            except TypeError:
                pass
    del call
    gc.collect()
    assert [sys.getrefcount(o) for o in (os_type, info, url, bad, vm)] == before


def test_memory_stays_flat_over_many_calls(quiet_vm, tmp_path):
    vm = quiet_vm
    for _ in range(300):
        workload(vm, tmp_path)
    gc.collect()
    tracemalloc.start()
    try:
        for _ in range(200):
            workload(vm, tmp_path)
        growth = []
        # Two windows: a leak grows in both, while the interpreter's own
        # caches may still fill up in the first (later under the malloc
        # allocator the sanitizer build uses).
        for _ in range(2):
            gc.collect()
            start, _ = tracemalloc.get_traced_memory()
            for _ in range(2000):
                workload(vm, tmp_path)
            gc.collect()
            end, _ = tracemalloc.get_traced_memory()
            growth.append(end - start)
    finally:
        tracemalloc.stop()
    # One leaked small object per round would be 2000 * 28+ bytes.
    assert min(growth) < 16_000, f"grew by {growth} bytes"


@pytest.mark.arch
def test_workload_under_the_debug_allocator(tmp_path):
    # -X dev: the debug memory allocator and API checks catch bad frees,
    # overruns and calls without the GIL; the child must exit cleanly.
    proc = run_child(
        f"""
        import gc, os, sys, types
        sys.path.insert(0, {str(Path(__file__).parent)!r})
        os.environ["MURKPANE_BUILD_VERSION"] = "2.0"
        import velmora.updater.buildbook as buildbook
        import test_frame as t
        buildbook.logger = t.NullLogger()
        vm = buildbook.VersionManager({str(tmp_path)!r})
        vm.fetch_manifest = lambda: {{"chromium": {{"version": "2.0", "build": 3, "files": {{}}}}}}
        for _ in range(200):
            t.workload(vm, {str(tmp_path)!r})
        gc.collect()
        print("done")
        """,
        "-X", "dev",
    )
    assert proc.stdout.strip().endswith("done")
    assert "Error" not in proc.stderr and "Warning" not in proc.stderr


# ---- hostile state changes, other names and interpreters, fork, no memory ----
#
# Each case runs in a child interpreter: a crash there is the failure.


SUBINTERPRETERS = """
try:
    import _xxsubinterpreters as si
    def create(legacy):
        return si.create(isolated=not legacy)
except ImportError:
    import _interpreters as si
    def create(legacy):
        return si.create("legacy" if legacy else "isolated")
"""

MODULES = ["velmora.updater.buildbook", "velmora.updater.freshen", "velmora.mitm"]


@pytest.mark.parametrize("legacy", [True, False], ids=["shared GIL", "own GIL"])
def test_a_subinterpreter_that_imports_first_leaves_the_main_one_alone(legacy):
    result = child_json(
        SUBINTERPRETERS
        + f"""
import json, os, textwrap
out = {{}}
for name in {MODULES!r}:
    interp = create({legacy})
    r, w = os.pipe()
    si.run_string(interp, textwrap.dedent(f'''
        import os, sys
        sys.path.insert(0, {{sys.path[0]!r}})
        try:
            import {{name}}
        except ImportError as e:
            msg = type(e).__name__ + ": " + str(e)
        else:
            msg = "imported"
        os.write({{w}}, msg.encode())
        '''))
    si.destroy(interp)
    out[name] = os.read(r, 4096).decode()
import velmora.updater.buildbook, velmora.updater.freshen, velmora.mitm
out["main"] = [sys.modules[n].__name__ for n in {MODULES!r}]
out["vm"] = str(velmora.updater.freshen.VersionManager("/nowhere").version_file)
print(json.dumps(out))
"""
    )
    for name in MODULES:
        if legacy:
            assert result[name] == (
                "ImportError: Interpreter change detected - this module can only be loaded "
                "into one interpreter per process.")
        else:
            assert result[name].startswith("ImportError: ") and "subinterpreters" in result[name]
    assert result["main"] == MODULES
    assert result["vm"] == "/nowhere/.version"


@pytest.mark.arch
def test_the_library_under_a_second_name_is_refused():
    result = child_json(
        """
        import importlib, importlib.util, json
        import velmora.updater.buildbook as b
        spec = importlib.util.spec_from_file_location("copy2.buildbook", b.__file__)
        try:
            importlib.util.module_from_spec(spec)
            got = "a module"
        except ImportError as e:
            got = str(e)
        print(json.dumps([got, b.__name__, b.__spec__.name, importlib.reload(b) is b,
                          sys.modules["velmora.updater.buildbook"] is b, "copy2.buildbook" in sys.modules]))
        """
    )
    assert result == [
        "module 'buildbook' is already loaded from this library as 'velmora.updater.buildbook'; "
        "it cannot be loaded again as 'copy2.buildbook'",
        NAME, NAME, True, True, False,
    ]


# Each case rebinds an attribute while the frame reads it (from a default's
# __repr__, or from inspect.Parameter, which __signature__ calls per
# parameter); the reader keeps what it started with.
REBINDINGS = {
    "defaults to None": ("freshen.download_geolite2_db", "__defaults__", "(Evil(), False)", "None", "text"),
    "shorter defaults": ("freshen.download_geolite2_db", "__defaults__", "(Evil(), False)", "(1,)", "text"),
    "kwdefaults to None": ("mitm.start_mitmproxy", "__kwdefaults__", "{'port': Evil(), 'web_port': 2}", "None", "text"),
    "kwdefaults emptied": ("mitm.start_mitmproxy", "__kwdefaults__", "{'port': Evil(), 'web_port': 2}", "{}", "text"),
    "signature, defaults to None": ("freshen.download_geolite2_db", "__defaults__", "('a', False)", "None", "signature"),
    "signature, kwdefaults to None": ("mitm.start_mitmproxy", "__kwdefaults__", "{'port': 1, 'web_port': 2}", "None", "signature"),
}
REBINDING_READS = {
    "freshen.download_geolite2_db": {"text": "(install_dir=Evil(), force=False)", "signature": ["a", False]},
    "mitm.start_mitmproxy": {"text": "(upstream_proxy, *, port=Evil(), web_port=2)", "signature": [1, 2]},
}


@pytest.mark.parametrize("case", REBINDINGS.values(), ids=REBINDINGS.keys())
def test_defaults_rebound_while_the_signature_is_read(case):
    func, attr, before, after, reader = case
    result = child_json(
        f"""
        import gc, inspect, json
        from velmora.updater import freshen
        from velmora import mitm
        f = {func}
        def rebind():
            setattr(f, {attr!r}, {after})
            gc.collect()
            garbage = [(object(), object()) for _ in range(1000)]  # takes up freed memory
        class Evil:
            def __repr__(self):
                rebind()
                return "Evil()"
        setattr(f, {attr!r}, {before})
        if {reader!r} == "text":
            got = f.__text_signature__
        else:
            class Parameter(inspect.Parameter):
                def __init__(self, *args, **kwargs):
                    rebind()
                    super().__init__(*args, **kwargs)
            inspect.Parameter = Parameter
            got = [p.default for p in f.__signature__.parameters.values()
                   if p.default is not inspect.Parameter.empty]
        print(json.dumps([got, repr(getattr(f, {attr!r}))]))
        """
    )
    assert result == [REBINDING_READS[func][reader], repr(eval(after))]


@pytest.mark.arch
def test_kwdefaults_rebound_by_a_key_during_binding():
    # The lookup of a missing keyword-only argument compares keys; this key's
    # __eq__ drops the dict being searched.  The value found is still the
    # one bound (and then rejected by the int check: the body never runs).
    result = child_json(
        """
        import gc, json
        from velmora import mitm
        f = mitm.start_mitmproxy
        class Key:
            def __hash__(self):
                return hash("port")
            def __eq__(self, other):
                f.__kwdefaults__ = None
                gc.collect()
                garbage = [{} for _ in range(1000)]  # takes up freed memory
                return True
        out = []
        for call in (lambda: f("http://proxy:1", web_port=1),
                     lambda: f.__call__("http://proxy:1", web_port=1)):
            f.__kwdefaults__ = {Key(): [8080]}
            try:
                call()
            except TypeError as e:
                out.append([str(e), f.__kwdefaults__])
        print(json.dumps(out))
        """
    )
    assert result == [["Argument 'port' has incorrect type (expected int, got list)", None]] * 2


@pytest.mark.arch
def test_allocation_failures_become_memory_error():
    # Every allocation of each route is made to fail in turn (the C++ side's
    # own allocations included where they go through the interpreter): the
    # route raises MemoryError or succeeds, and the process carries on.
    pytest.importorskip("_testcapi")
    if sys.version_info[:3] == (3, 13, 0):
        # 3.13.0's MAKE_FUNCTION mishandles a failed function allocation
        # (importlib makes closures on every import) and crashes wherever the
        # injected failure lands there; fixed in later 3.13 releases.
        pytest.skip("CPython 3.13.0 crashes on a failed allocation in MAKE_FUNCTION")
    result = child_json(
        """
        import importlib, importlib.util, inspect, json, sys, _testcapi
        import json, logging, platform, pathlib, typing, datetime, velmora.config, velmora.paths
        name = "velmora.updater.buildbook"

        def fresh_import():
            return importlib.import_module(name)

        def run(route, limit):
            seen = set()
            for i in range(limit):
                try:
                    _testcapi.set_nomemory(i, i + 1)
                    try:
                        route()
                    finally:
                        _testcapi.remove_mem_hooks()
                    outcome = "ok"
                except Exception as e:
                    outcome = type(e).__name__
                seen.add(outcome)
                if outcome == "ok" and route is fresh_import:
                    break
            return [sorted(seen), outcome]

        # 3.13.0's own import machinery corrupts its heap under injected
        # allocation failures (an extension module of the standard library,
        # _csv, crashes it just the same), so the import runs there only once.
        out = {"import": run(fresh_import, 20000)} if sys.version_info < (3, 13) else {}
        b = importlib.import_module(name)
        from velmora.updater import freshen
        vm = b.VersionManager("/nowhere")
        info = {"downloadUrl": "u"}
        call = b.VersionManager.get_download_url.__call__
        many = {f"k{i}": i for i in range(24)}  # too many for the interpreter's spare tuples
        f = freshen.download_geolite2_db
        spec = importlib.util.find_spec(name)
        routes = {
            "tp_call": lambda: call(vm, **many),
            "vectorcall": lambda: vm.get_download_url(**many),
            "text_signature": lambda: f.__text_signature__,
            "signature": lambda: f.__signature__,
            "create": lambda: importlib.util.module_from_spec(spec),
        }
        for key, route in routes.items():
            try:
                route()  # the interpreter's caches filled first
            except TypeError:
                pass
            out[key] = run(route, 300)
        assert vm.get_download_url(info) == "u" and b.VersionManager is freshen.VersionManager
        print(json.dumps(out))
        """
    )
    # The import also meets the interpreter's own "can't allocate lock"
    # (RuntimeError) and a SystemError of its path checks.
    allowed = {"import": {"MemoryError", "RuntimeError", "SystemError", "ok"},
               "tp_call": {"MemoryError", "TypeError"}, "vectorcall": {"MemoryError", "TypeError"}}
    for route, (outcomes, last) in result.items():
        assert "MemoryError" in outcomes, route
        assert set(outcomes) <= allowed.get(route, {"MemoryError", "ok"}), (route, outcomes)
        assert last == ("TypeError" if route in ("tp_call", "vectorcall") else "ok"), (route, last)


FORK_CHILD = """
import fcntl, json, multiprocessing, os, threading, time
from pathlib import Path
os.environ["VELMORA_HOME"] = {home!r}
from velmora.updater import freshen
freshen.CDN_BASE_URL, freshen.API_KEY = {base!r}, {key!r}
install, info = Path({install!r}), json.loads({info!r})
results, release = [], threading.Event()

def work():
    if {case!r} == "install":
        return freshen.AutoUpdater(install).download_and_extract(info)
    return freshen.download_fonts(True)

def holds_font_lock():
    with freshen._fonts_thread_lock:
        results.append(True)
        release.wait()

def file_lock_taken(path):
    try:
        fd = os.open(path, os.O_RDONLY)
    except FileNotFoundError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        fcntl.flock(fd, fcntl.LOCK_UN)
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(fd)

if {case!r} == "install":
    # A first update elsewhere: nothing is half imported when the fork comes.
    freshen.AutoUpdater(Path(str(install) + "-warm")).download_and_extract(dict(info, downloadUrl={fast!r}))
    # A thread inside the update: it holds the thread lock, then the file
    # lock on the directory while the CDN holds the archive back.
    thread = threading.Thread(target=lambda: results.append(work()))
    thread.start()
    while not file_lock_taken(install):
        time.sleep(0.01)
    time.sleep(0.3)  # on into the download
else:
    # A thread holding the font thread lock, as one inside download_fonts does.
    thread = threading.Thread(target=holds_font_lock)
    thread.start()
    while not results:
        time.sleep(0.01)

def child():
    raise SystemExit(0 if work() else 3)

# The child has no such thread: its own update runs (after the parent's
# file lock is let go, for the install directory).
process = multiprocessing.get_context("fork").Process(target=child)
process.start()
process.join(30)
code = process.exitcode
if code is None:
    process.kill()
    process.join()
release.set()
thread.join()
print(json.dumps([code, results]))
"""


@pytest.mark.parametrize("case", ["install", "fonts"])
def test_a_forked_child_is_not_held_by_locks_of_threads_it_lacks(case, cdn, tmp_path):
    import archives
    from chromium_env import Release
    from fontpack import API_KEY, FONTS_ROUTE, font_zip

    archive = archives.plain()
    info = Release(cdn).publish(archive, delay=1.5)
    fast = cdn.route("/fast.zip", archive)
    cdn.route(FONTS_ROUTE, font_zip())
    home = tmp_path / "home"
    result = child_json(FORK_CHILD.format(
        home=str(home), base=cdn.base, key=API_KEY, case=case, install=str(tmp_path / "install"),
        info=json.dumps(info), fast=fast))
    assert result == [0, [True]]
    if case == "fonts":
        assert cdn.count(FONTS_ROUTE) == 1
        assert sorted(p.name for p in (home / "fonts").iterdir()) == ["linux", "macos", "windows"]

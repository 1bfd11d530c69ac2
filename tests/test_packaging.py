"""The package installs offline with pip and imports outside the source tree."""

import os
import shutil
import struct
import subprocess
from pathlib import Path

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def elf_section_names(path):
    """The section names of a 64-bit ELF file, read from its section table."""
    data = Path(path).read_bytes()
    assert data[:4] == b"\x7fELF" and data[4] == 2, "not a 64-bit ELF file"
    order = "<" if data[5] == 1 else ">"
    (table,) = struct.unpack_from(order + "Q", data, 0x28)
    entry_size, count, names_index = struct.unpack_from(order + "HHH", data, 0x3A)

    def section(index):
        return struct.unpack_from(order + "IIQQQQIIQQ", data, table + index * entry_size)

    names_offset = section(names_index)[4]
    names = []
    for index in range(count):
        start = names_offset + section(index)[0]
        names.append(data[start:data.index(b"\0", start)].decode())
    return names


@pytest.mark.skipif(shutil.which("cmake") is None, reason="needs cmake")
def test_pip_install_into_fresh_venv(tmp_path):
    venv = tmp_path / "venv"
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(venv)], check=True)
    # A copy of the tracked sources, so the install sees no build folders.
    source = tmp_path / "src"
    files = subprocess.run(["git", "ls-files", "-co", "--exclude-standard"], cwd=ROOT,
                           capture_output=True, text=True, check=True).stdout.split()
    for name in files:
        if not os.path.exists(os.path.join(ROOT, name)):
            continue
        (source / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(os.path.join(ROOT, name), source / name)
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PIP_INDEX_URL")}
    install = subprocess.run(
        [str(venv / "bin" / "python"), "-m", "pip", "install", "--no-build-isolation", "--no-index", "-q", str(source)],
        cwd=tmp_path, env=env, capture_output=True, text=True)
    assert install.returncode == 0, install.stdout + install.stderr
    check = subprocess.run(
        [str(venv / "bin" / "python"), "-c",
         "import tessaro, tessaro.reloader, tessaro.__version__ as v; print(tessaro.reloader.__file__, v.version)"],
        cwd=tmp_path, env=env, capture_output=True, text=True)
    assert check.returncode == 0, check.stderr
    location, version = check.stdout.split()
    assert location.startswith(str(venv))
    assert version == "0.1.0"
    # An install is a release build: optimised, without debug information
    # (a development build's extension carries some 250 MB of it).
    sections = elf_section_names(location)
    assert ".text" in sections
    assert not [name for name in sections if name.startswith((".debug", ".zdebug"))], sections


def defined_functions(path):
    """Address and size of every function symbol with a size, by mangled name."""
    listing = subprocess.run(["nm", "--defined-only", "-S", str(path)], capture_output=True, text=True,
                             check=True).stdout
    functions = {}
    for line in listing.splitlines():
        fields = line.split()
        if len(fields) == 4 and fields[2] in "tTwW":
            functions[fields[3]] = (int(fields[0], 16), int(fields[1], 16))
    return functions


@pytest.mark.skipif(shutil.which("nm") is None or shutil.which("ld.lld") is None,
                    reason="needs nm, and lld for the ordered link")
def test_the_functions_a_start_calls_lie_together():
    # The kernel maps a library's code in blocks around each page touched:
    # spread over the text, the thousand functions a start calls made nearly
    # all of it resident. The link lays out the functions of the start's
    # profile one after another; a list that no longer names the extension's
    # functions (renamed, demangled) or a link that ignored it shows here.
    import tessaro.reloader

    ordered = [line.strip() for line in Path(ROOT, "cmake", "startup_order.txt").read_text().splitlines()
               if line.strip() and not line.startswith("#")]
    functions = defined_functions(tessaro.reloader.__file__)
    found = [functions[name] for name in ordered if name in functions]
    assert len(found) >= len(ordered) * 2 // 3, (
        f"{len(found)} of {len(ordered)} listed functions are in the extension: remake the list with "
        "cmake/startup_order.py")
    start = min(address for address, _ in found)
    end = max(address + size for address, size in found)
    listed = sum(size for _, size in found)
    text = sum(size for _, size in functions.values())
    # Together: the span they take is about their own size (alignment pads
    # between them), a small part of the whole text.
    assert end - start < listed * 1.5, (end - start, listed, text)

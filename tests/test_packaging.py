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

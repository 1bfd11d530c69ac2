"""``python -m tessaro <command> ...``: the command line of the reload engine."""

import sys


def main():
    # Read at run time: the extension is built for CPython 3.11 only, and its
    # import fails elsewhere with a traceback that says nothing useful.
    implementation = sys.implementation.name
    version = ".".join(str(part) for part in tuple(sys.version_info)[:3])
    if implementation != "cpython" or tuple(sys.version_info)[:2] != (3, 11):
        sys.stderr.write(f"Tessaro needs CPython 3.11; this is {implementation} {version}.\n")
        sys.exit(1)
    from tessaro.reloader.cli import shell_start

    # Called from this function, not from the module body: the debugger's
    # stack listing stops at a module body whose caller is no module body, so
    # the program's own main module shows no launcher frames below it.
    shell_start(sys.argv)


if __name__ == "__main__":
    main()

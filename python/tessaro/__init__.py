"""Tessaro: hot code reloading for Python programs.

The engine itself is the native extension ``tessaro.reloader``.
"""

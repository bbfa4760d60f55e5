"""The exact-type check of the parameters that accept one built-in type only."""

import builtins


def type_name(obj):
    """The name CPython's own messages give the type of ``obj`` (its tp_name):
    dotted with the module for a static type outside builtins."""
    cls = type(obj)
    if cls.__flags__ & (1 << 9) or cls.__module__ == "builtins":  # a heap type, or a builtin
        return cls.__name__
    return f"{cls.__module__}.{cls.__name__}"


def require_exact(value, expected, param):
    """TypeError unless the type of ``value`` is exactly the builtin named
    ``expected`` (named, so that a module global of that name does not count)."""
    if type(value) is not getattr(builtins, expected):
        raise TypeError(
            f"Argument '{param[:200]}' has incorrect type (expected {expected[:200]}, got {type_name(value)[:200]})"
        )

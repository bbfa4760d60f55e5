"""The exact-type check of the parameters that accept one built-in type only."""


def type_name(obj):
    """The name CPython's own messages give the type of ``obj`` (its tp_name):
    dotted with the module for a static type outside builtins."""
    cls = type(obj)
    if cls.__flags__ & (1 << 9) or cls.__module__ == "builtins":  # a heap type, or a builtin
        return cls.__name__
    return f"{cls.__module__}.{cls.__name__}"


def require_exact(value, expected, param):
    if type(value) is not expected:
        raise TypeError(
            f"Argument '{param[:200]}' has incorrect type "
            f"(expected {expected.__name__[:200]}, got {type_name(value)[:200]})"
        )

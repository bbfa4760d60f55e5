"""Python twins of the five extension modules.

Each module here is what its extension module would be as plain Python: the
same imports, constants and functions in the same order, the same messages,
and every global looked up when a function runs. The twins import each other
(`termlet` takes its version comparisons from the `packlet` twin, `reqlet`
its `print_message` from the `termlet` twin), so a twin never runs C++ code of
this project.

`scripts/bench` times each function beside its twin; `tests/test_twins.py`
runs both over the test suite's case tables: a twin that differs from its
built function is a fault in one of them.
"""

"""errlet's mapping: each call raises; the response's json() is a C callable
(a parsed body, or a ValueError as for a body that is not JSON)."""

import functools
import itertools
from types import SimpleNamespace

from _cases import OWN, Case

RESPONSES = {
    "404, JSON body": SimpleNamespace(status_code=404, text='{"detail": "x"}',
                                      json=itertools.repeat({"detail": "x"}).__next__),
    "400, body not JSON": SimpleNamespace(status_code=400, text="not json", json=functools.partial(int, "not json")),
    "503, JSON string": SimpleNamespace(status_code=503, text='"down"', json=itertools.repeat("down").__next__),
}


def raising(label):
    def prepare(m, env):
        return {"f": m.handle_http_error_response, "response": RESPONSES[label]}

    return Case("errlet", f"errlet.handle_http_error_response({label})", OWN,
                "try:\n    f(response)\nexcept Exception:\n    pass", prepare)


CASES = [raising(label) for label in RESPONSES]

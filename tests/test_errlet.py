import json

import pytest

from kraxo_installer.utils import errlet
from kraxo_installer.utils.errlet import NotFoundError, handle_http_error_response


class Response:
    """What the function reads of a requests.Response: status_code, json(), text."""

    def __init__(self, status_code, body=""):
        self.status_code = status_code
        self.text = body

    def json(self):
        return json.loads(self.text)


def raised(response):
    with pytest.raises(BaseException) as info:
        handle_http_error_response(response)
    return info.value


def test_not_found_error_class():
    assert NotFoundError.__bases__ == (ValueError,)
    assert NotFoundError.__module__ == "kraxo_installer.utils.errlet"
    assert NotFoundError.__doc__ == "Error to be raised when an end point is not found (404)."
    assert str(NotFoundError("x")) == "x"
    assert [n for n in dir(errlet) if not n.startswith("_")] == ["NotFoundError", "handle_http_error_response"]


JSON_BODY = '{"detail": "bad key", "code": 7}'
PRINTED = "{'detail': 'bad key', 'code': 7}"


STATUS_CASES = [
    (400, JSON_BODY, ValueError, "Bad Request: " + PRINTED),
    (400, "", ValueError, "Bad Request: "),
    (401, '"expired"', PermissionError, "Unauthorized: The supplied credentials were rejected: expired."),
    (401, "not json", PermissionError, "Unauthorized: The supplied credentials were rejected: not json."),
    (403, JSON_BODY, PermissionError, "Forbidden: You don\u2019t have permission to access this resource."),
    (404, JSON_BODY, NotFoundError, "Not Found: The requested endpoint does not exist."),
    (405, "x", RuntimeError, "Method Not Allowed: Check the HTTP method."),
    (422, "plain text body", ValueError, "Validation Error: plain text body"),
    (422, "[1, 2]", ValueError, "Validation Error: [1, 2]"),
    (500, "", RuntimeError, "Server Error (500): "),
    (503, "down", RuntimeError, "Server Error (503): down"),
    (600, "null", RuntimeError, "Server Error (600): None"),
    (200, "ok", Exception, "Unexpected Error (200): ok"),
    (302, "12", Exception, "Unexpected Error (302): 12"),
    (408, "slow", Exception, "Unexpected Error (408): slow"),
    (429, JSON_BODY, Exception, "Unexpected Error (429): " + PRINTED),
    (404.0, "", NotFoundError, "Not Found: The requested endpoint does not exist."),
]


@pytest.mark.parametrize("status, body, exc_type, message", STATUS_CASES)
def test_status_rows(status, body, exc_type, message):
    exc = raised(Response(status, body))
    assert type(exc) is exc_type
    assert str(exc) == message
    assert exc.args == (message,)


def test_not_found_is_a_value_error():
    with pytest.raises(ValueError):
        handle_http_error_response(Response(404))


def test_response_errors_propagate():
    class NoStatus:
        def json(self):
            raise AssertionError("must not be read")

    with pytest.raises(AttributeError, match="status_code"):
        handle_http_error_response(NoStatus())

    class JsonFails(Response):
        def json(self):
            raise KeyError("boom")

    with pytest.raises(KeyError):
        handle_http_error_response(JsonFails(400))

    class TextFails(Response):
        @property
        def text(self):
            raise OSError("gone")

        @text.setter
        def text(self, value):
            pass

    with pytest.raises(OSError, match="gone"):
        handle_http_error_response(TextFails(400, "not json"))

    with pytest.raises(TypeError, match="'>=' not supported"):
        handle_http_error_response(Response(None, "x"))


def test_names_are_looked_up_at_call_time(monkeypatch):
    class Custom(Exception):
        pass

    monkeypatch.setattr(errlet, "NotFoundError", Custom, raising=True)
    assert type(raised(Response(404))) is Custom
    monkeypatch.delattr(errlet, "NotFoundError")
    exc = raised(Response(404))
    assert type(exc) is NameError and str(exc) == "name 'NotFoundError' is not defined"
    # the 404 row is built at every call, whatever the status
    assert type(raised(Response(400, '"x"'))) is NameError
    monkeypatch.undo()
    # a module global shadows the builtin, as in Python: in the map and in
    # the except clause around json()
    monkeypatch.setattr(errlet, "ValueError", Custom, raising=False)
    assert type(raised(Response(400, '"x"'))) is Custom
    assert type(raised(Response(400, "not json"))).__name__ == "JSONDecodeError"

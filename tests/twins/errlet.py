"""Utility functions to handle requests HTTP errors."""


class NotFoundError(ValueError):
    """Error to be raised when an end point is not found (404)."""


# The 403 and 405 rows ignore the body: made once, holding the built-in
# classes themselves (a module global of the same name does not change them).
_FORBIDDEN = (PermissionError, "Forbidden: You don\u2019t have permission to access this resource.")
_NOT_ALLOWED = (RuntimeError, "Method Not Allowed: Check the HTTP method.")


def handle_http_error_response(response):
    """Handle HTTP error responses and raises appropriate exceptions with error messages."""
    status = response.status_code
    try:
        error_detail = response.json()
    except ValueError:
        error_detail = response.text
    error_map = {
        400: (ValueError, f"Bad Request: {error_detail}"),
        401: (PermissionError, f"Unauthorized: The supplied credentials were rejected: {error_detail}."),
        403: _FORBIDDEN,
        404: (NotFoundError, "Not Found: The requested endpoint does not exist."),
        405: _NOT_ALLOWED,
        422: (ValueError, f"Validation Error: {error_detail}"),
    }
    if status >= 500:
        exception = RuntimeError
        message = f"Server Error ({status}): {error_detail}"
    else:
        exception, message = error_map.get(status, (Exception, f"Unexpected Error ({status}): {error_detail}"))
    raise exception(message)

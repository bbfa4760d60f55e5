"""Utility functions to handle requests HTTP errors."""

from typing import Any, NoReturn

class NotFoundError(ValueError):
    """Error to be raised when an end point is not found (404)."""

def handle_http_error_response(response: Any) -> NoReturn:
    """Handle HTTP error responses and raises appropriate exceptions with error messages."""

// errlet: turns an error response of the vendor's web API into a raised
// Python exception whose type follows the HTTP status and whose message reads
// well on a console.
#include <kxbind.hpp>

namespace {

using namespace kx;

constexpr const char* handle_http_error_response_doc = R"(Handle HTTP error responses and raises appropriate exceptions with error messages.

    The error details are read from the response as JSON first; when the content
    cannot be parsed as JSON, the raw response text is used instead.

    Args:
        response (requests.Response): The HTTP response object containing the status code and error details.

    Raises:
        ValueError: For 400 (Bad Request) and 422 (Validation Error).
        PermissionError: For 401 (Unauthorized) and 403 (Forbidden).
        NotFoundError: For 404 (Not Found).
        RuntimeError: For 405 (Method Not Allowed) and 5xx (Server Error).
        Exception: For any unexpected status code.
    )";

// Never returns normally: its last step raises an instance of the class chosen for the status,
// carrying the message built for it.
ref handle_http_error_response(const scope& g, handle response) {
    ref status = response.attr("status_code"_n);
    // A body that does not parse as JSON makes json() fail; that failure is handled as a
    // ValueError, and the raw response text becomes the detail instead.
    ref error_detail = response.try_method("json"_n);
    if (error_detail.is_null()) {
        auto handled = g.except("ValueError"_n);
        error_detail = response.attr("text"_n);
    }
    // The map is rebuilt on every call because three of its messages (400, 401 and 422) embed this
    // response's detail. The 403 and 405 entries are prebuilt (class, message) pairs taken from
    // the function's cells.
    ref error_map = dict({
        {400_i, tuple({g("ValueError"_n), cat({"Bad Request: "_n, error_detail})})},
        {401_i, tuple({g("PermissionError"_n),
                              cat({"Unauthorized: The supplied credentials were rejected: "_n, error_detail, "."_n})})},
        {403_i, g.cell(0)},
        {404_i, tuple({g("NotFoundError"_n), "Not Found: The requested endpoint does not exist."_n})},
        {405_i, g.cell(1)},
        {422_i, tuple({g("ValueError"_n), cat({"Validation Error: "_n, error_detail})})},
    });

    ref exception, message;
    // This test runs before the map lookup, so any status from 500 up raises RuntimeError. For
    // example, 503 gives 'Server Error (503): ' followed by the detail.
    if (status.ge(500_i)) {
        exception = g("RuntimeError"_n);
        message = cat({"Server Error ("_n, status, "): "_n, error_detail});
    } else {
        // A status absent from the map falls back to a plain Exception. For example, 418 gives
        // 'Unexpected Error (418): ' followed by the detail.
        ref fallback = tuple({g("Exception"_n), cat({"Unexpected Error ("_n, status, "): "_n, error_detail})});
        auto [cls, text] = unpack<2>(error_map.method("get"_n)({status, fallback}));
        exception = cls;
        message = text;
    }
    return raise_now(exception(message));
}

const fn_spec handle_http_error_response_def = {
    .name = "handle_http_error_response",
    .params = {"response"},
    .doc = handle_http_error_response_doc,
    // the 403 and 405 pairs, made once at import
    .cells = [](module_builder&) {
        return tuple({
            tuple({handle(PyExc_PermissionError), "Forbidden: You don\u2019t have permission to access this resource."_n}),
            tuple({handle(PyExc_RuntimeError), "Method Not Allowed: Check the HTTP method."_n}),
        });
    },
};

void exec(module_builder& m) {
    m.doc("Utility functions to handle requests HTTP errors.");
    // NotFoundError subclasses ValueError, so a caller that catches ValueError also catches the
    // 404 case.
    m.exception("NotFoundError", PyExc_ValueError, "Error to be raised when an end point is not found (404).");
    m.def<handle_http_error_response>(handle_http_error_response_def);
}

}  // namespace

KX_MODULE(errlet, exec)

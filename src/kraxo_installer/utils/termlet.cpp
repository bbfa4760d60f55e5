// termlet: the installer's console — flushed writes and one-line messages,
// the animated progress line while a pip child runs and the result line that
// closes it, masked entry of the license key, end-of-run summaries, and the
// masking of the key inside a URL.
#include <kxbind.hpp>

namespace {

using namespace kx;

ref print_with_flush(const scope& g, handle text) {
    ref stdout_ = g("sys"_n).attr("stdout"_n);
    stdout_.method("write"_n, text);
    g("sys"_n).attr("stdout"_n).method("flush"_n);
    return none();
}

ref print_message(const scope& g, handle message) {
    g("print"_n)(message);
    return none();
}

void exec(module_builder& m) {
    m.doc("Utility functions for securely handling password input with character masking.");
    m.import("sys");
    m.import("time");
    m.from("urllib.parse", {"urlparse", "urlunparse"});
    m.from("kraxo_installer.constants",
           {"ACTION_ERROR_MESSAGE", "ACTION_SUCCESS_ALREADY_INSTALLED", "ACTION_SUCCESS_ALREADY_UPDATED",
            "ACTION_SUCCESS_MESSAGE", "ADDITIONAL_DEPS_MESSAGE_PREFIX", "BACKSPACE_KEYS", "ENTER_KEY", "NEWLINE_KEY",
            "SUMMARY_PARTIAL_SUCCESS_MESSAGE", "SUMMARY_SUCCESS_MESSAGE", "SUMMARY_WARNING_MESSAGE", "ExitCode"});
    m.from("kraxo_installer.utils.packlet", {"is_version_bigger", "is_version_equal"});

    m.def<print_with_flush>({.name = "print_with_flush",
                             .params = {"text"},
                             .doc = "Helper function to print text and flush the output immediately."});
    m.def<print_message>({.name = "print_message",
                          .params = {"message"},
                          .doc = "Function to be used to print messages across the library."});
}

}  // namespace

KX_MODULE(termlet, exec)

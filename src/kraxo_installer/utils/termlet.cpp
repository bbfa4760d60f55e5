// termlet: the installer's console — flushed writes and one-line messages,
// the animated progress line while a pip child runs and the result line that
// closes it, masked entry of the license key, end-of-run summaries, and the
// masking of the key inside a URL.
#include <kxbind.hpp>

namespace {

using namespace kx;

// Fetches sys.stdout at each call rather than once at import, so output follows any later
// replacement of sys.stdout. The flush makes a partial line appear at once: a "*" echo or a
// progress frame without a newline would otherwise wait in the buffer.
ref print_with_flush(const scope& g, handle text) {
    ref stdout_ = g("sys"_n).attr("stdout"_n);
    stdout_.method("write"_n)(text);
    g("sys"_n).attr("stdout"_n).method("flush"_n)();
    return none();
}

const fn_spec print_with_flush_def = {
    .name = "print_with_flush",
    .params = {"text"},
    .doc = "Helper function to print text and flush the output immediately.",
};

// ---------------------------------------------------------------------------
// Masked entry: one "*" per stored character, backspace erases, Enter ends.

ref handle_keypress(const scope& g, handle character, local password) {
    // BACKSPACE_KEYS may hold several characters, because terminals differ in what the key sends.
    if (g("BACKSPACE_KEYS"_n).contains(character)) {
        // On an empty key, backspace does nothing and echoes nothing, so the prompt text before
        // the stars is never erased.
        if (password.truthy()) {
            password = password[slice(none(), -1_i)];
            // Moves back one cell, prints a space over the last "*", then moves back again, so the
            // cursor stays where the next star goes.
            g("print_with_flush"_n)("\b \b"_n);
        }
    } else {
        // Any other character is stored, control characters included, and echoed as a single "*".
        // The key itself never reaches the screen.
        password = password.iadd(character);
        g("print_with_flush"_n)("*"_n);
    }
    // Python strings are immutable, so the caller must keep this return value: for example,
    // password "ab" with a backspace returns "a".
    return password;
}

const fn_spec handle_keypress_def = {
    .name = "handle_keypress",
    .params = {"character", "password"},
    .doc = "Handles user keypresses: backspace and normal characteracter input.",
};

// cells: the two bytes a Windows console sends ahead of the code of an arrow,
// function or editing key, made once at import
ref get_password(const scope& g, handle prompt, handle get_char_func) {
    // The prompt is written without a newline, so the stars follow it on the same line.
    g("print_with_flush"_n)(prompt);
    ref password = ref::borrow(""_n);
    while (true) {
        // Returns bytes from the Windows reader and a one-character str from the Unix reader, so
        // both kinds pass through the same loop below.
        ref char_ = get_char_func();
        if (g.isinstance(char_, "bytes"_n)) {
            // A special key is a prefix and a key code: neither is text.
            if (g.cell(0).contains(char_)) {
                get_char_func();
                continue;
            }
            // Each remaining byte is decoded on its own, one key at a time.
            char_ = char_.method("decode"_n)("utf-8"_n);
        }
        if (char_.eq(""_n)) {
            // End of input: no Enter will ever come.
            g("print_with_flush"_n)("\n"_n);
            return raise_now(g("EOFError"_n));
        }
        // Either Enter form ends entry: raw mode on Unix can deliver a carriage return where a
        // line-buffered read would give a newline.
        if (char_.eq(g("ENTER_KEY"_n)) || char_.eq(g("NEWLINE_KEY"_n))) {
            g("print_with_flush"_n)("\n"_n);
            return password;
        }
        // Goes through the module-level name, so the key typed so far travels only through these
        // two functions and no state is kept between calls.
        password = g("handle_keypress"_n)({char_, password});
    }
}

// The cells builder runs once at import and holds a tuple of one item, the tuple of the two prefix
// bytes; get_password reads it as cell(0).
const fn_spec get_password_def = {
    .name = "get_password", .params = {"prompt", "get_char_func"}, .doc = "Generic password input handler.",
    .cells = [](module_builder&) { return tuple({tuple({bytes({"\x00", 1}), bytes("\xe0")})}); },
};

ref get_char_win(const scope& g) {
    // Imported at call time, so the module still loads on platforms that lack msvcrt.
    ref msvcrt = g.import("msvcrt"_n);
    return msvcrt.method("getch"_n)();
}

const fn_spec get_char_win_def = {
    .name = "get_char_win", .doc = "Windows-specific character reading function.",
};

// The terminal is raw only while one key is read, and always restored.
ref get_char_unix(const scope& g) {
    // Both modules are imported per key for the same reason as msvcrt: the module must still load
    // on Windows, where they are missing.
    ref termios = g.import("termios"_n);
    ref tty = g.import("tty"_n);
    ref fd = g("sys"_n).attr("stdin"_n).method("fileno"_n)();
    // The settings are saved before setraw changes them, so the finally step has something to
    // restore them from.
    ref old_settings = termios.method("tcgetattr"_n)(fd);
    // The restore runs even when the read raises, for example on KeyboardInterrupt. Without it the
    // terminal would stay raw, with no echo and no line editing, after the installer exits.
    return try_finally(
        [&] {
            tty.method("setraw"_n)(fd);
            // Raw mode hands over each key at once, with no echo and without waiting for Enter. At
            // end of input the read returns "", which get_password turns into EOFError.
            return g("sys"_n).attr("stdin"_n).method("read"_n)(1_i);
        },
        [&] { termios.method("tcsetattr"_n)({fd, termios.attr("TCSADRAIN"_n), old_settings}); });
}

const fn_spec get_char_unix_def = {
    .name = "get_char_unix", .doc = "Unix-specific character reading function.",
};

ref get_password_input(const scope& g, handle prompt) {
    // Only the exact value "win32" picks the msvcrt reader; every other platform uses termios.
    if (g("sys"_n).attr("platform"_n).eq("win32"_n)) return g("get_password"_n)({prompt, g("get_char_win"_n)});
    return g("get_password"_n)({prompt, g("get_char_unix"_n)});
}

const fn_spec get_password_input_def = {
    .name = "get_password_input", .params = {"prompt"}, .doc = "Password getter with stars.",
    .defaults = [](module_builder&) { return tuple({"Enter your license key: "_n}); },
};

// ---------------------------------------------------------------------------
// Messages, the progress line and the result line of one package.

ref print_message(const scope& g, handle message) {
    // Uses print, so unlike print_with_flush it adds a newline.
    g.print(message);
    return none();
}

const fn_spec print_message_def = {
    .name = "print_message",
    .params = {"message"},
    .doc = "Function to be used to print messages across the library.",
};

constexpr const char* handle_process_exit_code_doc = R"(Handle and display messages based on a subprocess exit code.

    This function determines the appropriate success or error message to display
    based on the exit code of a subprocess and the package installation context.

    Args:
        process (subprocess.CompletedProcess): A completed subprocess with a `returncode` attribute.
        package (str): The internal package name.
        printable_package (str): The user-friendly package name for display.
        version (str, optional): The target version of the package. Defaults to None.
        action (str, optional): The action performed (e.g., 'install', 'upgrade'). Defaults to None.
        installed_packages (dict, optional): A mapping of package names to installed versions. Defaults to None.
        upgrade (bool, optional): Whether this is an upgrade operation. Defaults to False.
    )";

ref handle_process_exit_code(const scope& g, handle process, handle package, handle printable_package, handle version,
                             handle action, handle installed_packages, handle upgrade) {
    ref msg;
    // Only a return code equal to ExitCode.SUCCESS counts as success.
    if (process.attr("returncode"_n).eq(g("ExitCode"_n).attr("SUCCESS"_n))) {
        // dict.get gives None for an action that is not in the table, and None is then printed as
        // the message.
        msg = g("ACTION_SUCCESS_MESSAGE"_n).method("get"_n)(action);
        if (action.eq("install"_n)) {
            // None or an empty mapping both mean nothing is known to be installed, so the plain
            // success message stays.
            ref installed_version = installed_packages.truthy() ? installed_packages.method("get"_n)(package) : none();
            if (installed_version.truthy()) {
                ref bigger = g("is_version_bigger"_n)({installed_version, version});
                ref equal = g("is_version_equal"_n)({installed_version, version});
                // For example, with the installed version equal to the target and upgrade false,
                // the message is ALREADY_INSTALLED; with upgrade true it is ALREADY_UPDATED. If
                // the installed version is only bigger and upgrade is false, the plain message
                // stays.
                if (upgrade.truthy() && (bigger.truthy() || equal.truthy()))
                    msg = g("ACTION_SUCCESS_ALREADY_UPDATED"_n).method("get"_n)(action);
                else if (equal.truthy())
                    msg = g("ACTION_SUCCESS_ALREADY_INSTALLED"_n).method("get"_n)(action);
            }
        }
    } else {
        // Every other code is a failure, a negative one from a signal included.
        msg = g("ACTION_ERROR_MESSAGE"_n).method("get"_n)(action);
    }
    // The leading "\r" returns to the start of the progress line, so the result overwrites the
    // last animation frame instead of following it.
    g("sys"_n).attr("stdout"_n).method("write"_n)(cat({"\r"_n, printable_package, " - "_n, msg, "\n"_n}));
    g("sys"_n).attr("stdout"_n).method("flush"_n)();
    return none();
}

// The four defaults line up with the last four parameters: version, action and installed_packages
// are None, and upgrade is False.
const fn_spec handle_process_exit_code_def = {
    .name = "handle_process_exit_code",
    .params = {"process", "package", "printable_package", "version", "action", "installed_packages", "upgrade"},
    .doc = handle_process_exit_code_doc,
    .defaults = [](module_builder&) { return tuple({none(), none(), none(), false}); },
};

constexpr const char* display_progress_animation_doc = R"(Display an animated progress indicator while a subprocess is running.

    This function continuously displays an animated progress message (e.g., "package .", "package ..", "package ...")
    until the given subprocess finishes, and then prints a final message based on the process's exit code.

    Args:
        process (subprocess.Popen): The subprocess to monitor.
        package (str): The name of the package being processed.
        version (str, optional): An optional version string to display with the package name.
        action (str): The action being performed (e.g., "install", "download"), used to choose
            the success or error message.
    )";

ref display_progress_animation(const scope& g, handle process, handle package, handle version, handle action,
                               handle installed_packages, handle upgrade, handle show_version) {
    ref printable_package = ref::borrow(package);
    // The version appears only when show_version is set and version is truthy. For example, "pkg"
    // with "1.2" becomes "pkg (version 1.2)".
    if (show_version.truthy() && version.truthy()) printable_package = cat({package, " (version "_n, version, ")"_n});
    // All three frames have the same length, so each "\r" rewrite fully covers the one before it.
    ref animation = list({cat({printable_package, " .  "_n}), cat({printable_package, " .. "_n}), cat({printable_package, " ..."_n})});
    while (true) {
        for (ref& frame : iterate(animation)) {
            g("sys"_n).attr("stdout"_n).method("write"_n)(cat({"\r"_n, frame}));
            g("sys"_n).attr("stdout"_n).method("flush"_n)();
            // Polling comes after the sleep, so even a child that has already finished shows one
            // frame for 0.3 seconds before its result line.
            g("time"_n).method("sleep"_n)(0.3_f);
            // poll returns None while the child runs. Any exit code, including a failing one, ends
            // the loop.
            if (!process.method("poll"_n)().is_none()) {
                // The same printable_package is passed on, so the result line starts with the text
                // the frames showed.
                g("handle_process_exit_code"_n)(
                    {process, package, printable_package, version, action, installed_packages, upgrade});
                return none();
            }
        }
    }
}

// show_version defaults to False, so the version is hidden unless the caller asks for it.
const fn_spec display_progress_animation_def = {
    .name = "display_progress_animation",
    .params = {"process", "package", "version", "action", "installed_packages", "upgrade", "show_version"},
    .doc = display_progress_animation_doc,
    .defaults = [](module_builder&) { return tuple({none(), none(), none(), false, false}); },
};

// ---------------------------------------------------------------------------
// End-of-run messages and the masking of the key in a URL.

ref print_warning_base_connector_package_installed(const scope& g) {
    g("print_message"_n)("\nWarning: In order to use Tarnel Connectors, you'll need to install database-specific packages. "
        "Please use the `--options` flag to specify your database variants."_n);
    return none();
}

const fn_spec print_warning_base_connector_package_installed_def = {
    .name = "print_warning_base_connector_package_installed",
    .doc = "Print a 'warning' message indicating that the base connector package will be installed.",
};

constexpr const char* print_additional_dependencies_installed_doc =
    R"(Print a message indicating that additional enterprise-related packages were installed.

    Args:
        additional_dependencies (list[str]): The list of additional packages that were installed.
    )";

ref print_additional_dependencies_installed(const scope& g, handle additional_dependencies) {
    // An empty list prints nothing, not even the blank line.
    if (g.len(additional_dependencies).eq(0_i)) return none();
    ref message = cat({g("ADDITIONAL_DEPS_MESSAGE_PREFIX"_n), " ("_n});
    // For example, ["a", "b"] gives the prefix followed by " (a, b).", printed after an empty
    // line.
    message = message.iadd(", "_n.method("join"_n)(additional_dependencies).plus(")."_n));
    g("print_message"_n)(cat({"\n"_n, message}));
    return none();
}

const fn_spec print_additional_dependencies_installed_def = {
    .name = "print_additional_dependencies_installed",
    .params = {"additional_dependencies"},
    .doc = print_additional_dependencies_installed_doc,
};

constexpr const char* print_package_summary_doc =
    R"(Print a summary message indicating that whether or not the installation was successful.

    Args:
        action (str): The action that was performed (download or install).
        package_status (dict): A dictionary with the packages and whether or not the action was successfully performed.
        kraxo_included (bool): Whether kraxo-enterprise was included in the successful result.
    )";

ref print_package_summary(const scope& g, handle action, handle package_status, handle kraxo_included) {
    // all() over no values is True, so an empty status dict counts as full success.
    bool all_success = g("all"_n)(package_status.method("values"_n)()).truthy();
    ref mapping;
    // Full success gives the SUCCESS table only when kraxo_included is truthy, and PARTIAL_SUCCESS
    // otherwise. Any failed package gives WARNING, whatever kraxo_included is.
    if (all_success && kraxo_included.truthy())
        mapping = g("SUMMARY_SUCCESS_MESSAGE"_n);
    else if (all_success)
        mapping = g("SUMMARY_PARTIAL_SUCCESS_MESSAGE"_n);
    else
        mapping = g("SUMMARY_WARNING_MESSAGE"_n);
    // Indexing, not .get: an action missing from the chosen table raises KeyError.
    g("print_message"_n)("\n"_n.plus(mapping[action]));
    return none();
}

const fn_spec print_package_summary_def = {
    .name = "print_package_summary",
    .params = {"action", "package_status", "kraxo_included"},
    .doc = print_package_summary_doc,
};

constexpr const char* mask_license_key_doc = R"(Mask the license key in a URL with stars.

    This function takes a URL that contains embedded basic authentication credentials
    (username and password/license key) and replaces the license key with a masked
    value ("****") for safe logging or display.

    Args:
        url (str): The URL containing basic auth credentials.

    Returns:
        str: The URL with the license key masked, or, if neither a username nor a
            license key is present, the URL passed in.
    )";

ref mask_license_key(const scope& g, handle url) {
    // urlparse splits the credentials out of the netloc into the username and password attributes.
    ref parsed = g("urlparse"_n)(url);
    // A key without a user name is a credential all the same.
    if (!parsed.attr("username"_n).truthy() && !parsed.attr("password"_n).truthy()) return ref::borrow(url);
    ref netloc = cat({parsed.attr("username"_n), ":****@"_n, parsed.attr("hostname"_n)});
    // _replace returns a new parsed tuple with only the netloc changed, so the scheme, path, query
    // and fragment stay as they were.
    return g("urlunparse"_n)(parsed.method("_replace"_n)(kw("netloc"_n, netloc)));
}

const fn_spec mask_license_key_def = {
    .name = "mask_license_key", .params = {"url"}, .doc = mask_license_key_doc,
};

// Runs once when the module is imported. Each function finds sys, time, the constants and its
// sibling functions through the module's globals at call time, so every name used below must be
// bound here.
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

    // Each def binds a module-level name. handle_keypress, get_password, get_char_win,
    // get_char_unix and handle_process_exit_code are reached through those names by the functions
    // that call them.
    m.def<print_with_flush>(print_with_flush_def);
    m.def<handle_keypress>(handle_keypress_def);
    m.def<get_password>(get_password_def);
    m.def<get_char_win>(get_char_win_def);
    m.def<get_char_unix>(get_char_unix_def);
    m.def<get_password_input>(get_password_input_def);
    m.def<print_message>(print_message_def);
    m.def<handle_process_exit_code>(handle_process_exit_code_def);
    m.def<display_progress_animation>(display_progress_animation_def);
    m.def<print_warning_base_connector_package_installed>(print_warning_base_connector_package_installed_def);
    m.def<print_additional_dependencies_installed>(print_additional_dependencies_installed_def);
    m.def<print_package_summary>(print_package_summary_def);
    m.def<mask_license_key>(mask_license_key_def);
}

}  // namespace

KX_MODULE(termlet, exec)

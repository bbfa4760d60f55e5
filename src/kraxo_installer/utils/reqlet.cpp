// reqlet: the installer's requirements check — facts about the machine and
// the interpreter, their validation against the product's limits, and the
// report.
#include <kxbind.hpp>

namespace {

using namespace kx;

constexpr const char* get_os_info_doc = R"(Detects the operating system type and version.

    Returns:
        Tuple[str, str, Optional[str], bool]:
            - os_system (str): 'macOS', 'Linux', or another OS name.
            - os_version (str): The major OS version (e.g. '14').
            - linux_distro (Optional[str]): The pretty name of the Linux distribution if applicable.
            - is_linux (bool): Whether the OS is Linux.
    )";

ref get_os_info(const scope& g) {
    ref system = g("platform"_n).method("system"_n)();
    ref version = g("platform"_n).method("version"_n)();
    // The platform test is made once here and returned as the fourth element, so callers need not
    // test the platform again.
    ref is_linux = g("sys"_n).attr("platform"_n).compare("linux"_n, Py_EQ);
    ref linux_distro = none();
    // On macOS, the kernel version from platform.version is replaced by the product version from
    // sw_vers, e.g. '14.4.1'. check_output raises if that command fails.
    if (g("sys"_n).attr("platform"_n).eq("darwin"_n)) {
        version = g("subprocess"_n)
                      .method("check_output"_n)({list({"sw_vers"_n, "-productVersion"_n}), kw("text"_n, true)})
                      .method("strip"_n)();
        system = ref::borrow("macOS"_n);
    } else if (is_linux.truthy()) {
        // The kernel release, e.g. '6.5.0-14-generic', stands as the Linux version, so only its
        // major part '6' is reported.
        version = g("platform"_n).method("release"_n)();
        // The shell expands the glob, so every matching release file is read. When no file
        // matches, cat fails, stdout stays empty and the search below finds nothing.
        ref output = g("subprocess"_n).method("run"_n)(
            {"cat /etc/*-release"_n, kw("shell"_n, true), kw("capture_output"_n, true), kw("text"_n, true)});
        // PRETTY_NAME of the release files: its value in single quotes (up to
        // the last single quote of the line), in double quotes, or bare to the
        // line end. Exactly one of the three groups takes part in a match.
        ref match = g("re"_n).method("search"_n)(
            {R"re(PRETTY_NAME=(?:'(.*)'|"(.*)"|([^'"\n].*)))re"_n, output.attr("stdout"_n).method("strip"_n)()});
        // lastindex names the one group that matched. For example, PRETTY_NAME="Example Linux 1"
        // matches group 2 and gives Example Linux 1, while no match leaves None.
        linux_distro = match.truthy() ? match.method("group"_n)(match.attr("lastindex"_n)) : none();
    }
    // Every version is cut at its first dot, so, for example, '10.0.19045' gives '10'.
    return tuple({system, version.method("split"_n)("."_n)[0_i], linux_distro, is_linux});
}

const fn_spec get_os_info_def = {
    .name = "get_os_info", .doc = get_os_info_doc,
};

constexpr const char* get_architecture_doc = R"(Determines the system architecture (e.g., arm64, x86_64).

    Returns:
        str: The system's architecture identifier.
    )";

// On Windows, the platform string from sysconfig is returned, e.g. 'win-amd64'. Elsewhere, 'uname
// -m' is run and its output lower-cased, e.g. 'x86_64' or 'arm64'.
ref get_architecture(const scope& g) {
    if (g("platform"_n).method("system"_n)().method("lower"_n)().eq("windows"_n))
        return g("sysconfig"_n).method("get_platform"_n)();
    return g("subprocess"_n)
        .method("check_output"_n)({list({"uname"_n, "-m"_n}), kw("text"_n, true)})
        .method("strip"_n)()
        .method("lower"_n)();
}

const fn_spec get_architecture_def = {
    .name = "get_architecture", .doc = get_architecture_doc,
};

ref get_current_platform_tag(const scope& g) {
    // Dashes and dots become underscores, so, for example, 'macosx-14.0-arm64' gives
    // 'macosx_14_0_arm64'.
    return g("sysconfig"_n).method("get_platform"_n)().method("replace"_n)({"-"_n, "_"_n}).method("replace"_n)({"."_n, "_"_n});
}

const fn_spec get_current_platform_tag_def = {
    .name = "get_current_platform_tag", .doc = "Returns the normalized platform tag for the current system.",
};

ref get_python_version_code(const scope& g) {
    ref major = g("sys"_n).attr("version_info"_n).attr("major"_n);
    ref minor = g("sys"_n).attr("version_info"_n).attr("minor"_n);
    // Only major and minor are kept, so 3.12.4 builds Version('3.12'), and the range check in
    // validate_reqlet works at minor granularity.
    return g("Version"_n)(cat({major, "."_n, minor}));
}

const fn_spec get_python_version_code_def = {
    .name = "get_python_version_code",
    .doc = "Returns the current Python major and minor version as a tuple.",
};

constexpr const char* get_system_info_doc = R"(Collects all relevant system information for KRAXO Installer validation.

    Returns:
        dict: A dictionary with system attributes including:
            - os_system (str)
            - os_version (str)
            - linux_distro (Optional[str])
            - architecture (str)
            - python_version (str)
            - system_bit (str)
            - pip_version (str)
            - platform_tag (str)
            - processor (str)
            - is_linux (bool)
    )";

ref get_system_info(const scope& g) {
    auto [os_system, os_version, linux_distro, is_linux] = unpack<4>(g("get_os_info"_n)());
    ref arch = g("get_architecture"_n)();
    // This full version string is shown in the report only. The range check builds its own value
    // through get_python_version_code.
    ref python_version = g("platform"_n).method("python_version"_n)();
    // sys.maxsize exceeds 2**32 only on a 64-bit build; a 32-bit build has 2**31 - 1.
    ref bitness = ref::borrow(g("sys"_n).attr("maxsize"_n).gt(4294967296_i) ? "64-bit"_n : "32-bit"_n);
    // This reports the version of the pip imported into this module, which is the running
    // interpreter's pip.
    ref pip_version = g("pip"_n).attr("__version__"_n);
    ref processor = g("platform"_n).method("processor"_n)();
    ref platform_tag = g("get_current_platform_tag"_n)();

    // validate_reqlet and print_check_results read these keys by name, so renaming one breaks
    // them.
    return dict({
        {"os_system"_n, os_system},
        {"os_version"_n, os_version},
        {"linux_distro"_n, linux_distro},
        {"architecture"_n, arch},
        {"python_version"_n, python_version},
        {"system_bit"_n, bitness},
        {"pip_version"_n, pip_version},
        {"platform_tag"_n, platform_tag},
        {"processor"_n, processor},
        {"is_linux"_n, is_linux},
    });
}

const fn_spec get_system_info_def = {
    .name = "get_system_info", .doc = get_system_info_doc,
};

constexpr const char* get_user_supported_tags_doc =
    R"(Retrieves the set of platform tags supported by the current Python environment.

    These tags are used to determine compatibility with precompiled wheels.

    Returns:
        Set[str]: A set of supported platform tag strings.
    )";

ref get_user_supported_tags(const scope& g) {
    ref tags = g("set"_n)();
    // Tags for several interpreters and ABIs share platforms, so the set keeps each platform only
    // once.
    for (ref& tag : iterate(g("sys_tags"_n)())) tags.method("add"_n)(tag.attr("platform"_n));
    return tags;
}

const fn_spec get_user_supported_tags_def = {
    .name = "get_user_supported_tags", .doc = get_user_supported_tags_doc,
};

constexpr const char* validate_reqlet_doc = R"(Validates the current system against the minimum technical requirements.

    Args:
        info (dict): A dictionary containing system info (as from `get_system_info`).

    Returns:
        List[str]: A list of keys that failed validation (e.g. ['python_version']).
    )";

ref validate_reqlet(const scope& g, handle info) {
    ref errors = new_list();
    ref python_version = g("get_python_version_code"_n)();
    // Both bounds are inclusive: only a version below the minimum or above the maximum is
    // reported.
    if (python_version.lt(g("MIN_PYTHON_VERSION"_n)) || python_version.gt(g("MAX_PYTHON_VERSION"_n)))
        append(errors, "python_version"_n);
    // info must hold 'system_bit', as the result of get_system_info does; a missing key raises.
    if (info["system_bit"_n].ne(g("REQUIRED_BITNESS"_n))) append(errors, "system_bit"_n);
    return errors;
}

const fn_spec validate_reqlet_def = {
    .name = "validate_reqlet", .params = {"info"}, .doc = validate_reqlet_doc,
};

// def mark(key), nested in print_check_results; cell 0 is its `errors`.
ref mark(const scope& g, handle key) { return ref::borrow(g.cell(0).contains(key) ? " (!)"_n : ""_n); }

// The qualname makes the closure present itself as the nested function
// print_check_results.<locals>.mark.
const fn_spec mark_spec = {.name = "mark", .params = {"key"}, .qualname = "print_check_results.<locals>.mark"};

ref print_check_results(const scope& g) {
    g("print_message"_n)("Verifying system requirements for KRAXO Enterprise: \n"_n);
    ref info = g("get_system_info"_n)();
    ref errors = g("validate_reqlet"_n)(info);
    // This binds errors into the closure's cell 0, so mark tests membership in this run's
    // failures.
    ref mark = closure<::mark>(g, mark_spec, errors);

    g("print_message"_n)(cat({"Operating system: "_n, info["os_system"_n]}));
    g("print_message"_n)(cat({"OS Version: "_n, info["os_version"_n]}));
    // The distribution line appears only on Linux, and only when a PRETTY_NAME was found.
    if (info["is_linux"_n].truthy() && info["linux_distro"_n].truthy())
        g("print_message"_n)(cat({"Linux Distribution: "_n, info["linux_distro"_n]}));
    g("print_message"_n)(cat({"Architecture: "_n, info["architecture"_n]}));
    // Only python_version and system_bit can carry a mark, since validate_reqlet checks nothing
    // else.
    g("print_message"_n)(cat({"Python Version: "_n, info["python_version"_n], mark("python_version"_n)}));
    g("print_message"_n)(cat({"System bit: "_n, info["system_bit"_n], mark("system_bit"_n)}));
    g("print_message"_n)(cat({"Pip version: "_n, info["pip_version"_n]}));

    // An empty errors list means that every check passed.
    g("print_message"_n)(cat({"\nResult: "_n, errors.truthy() ? "Failed"_n : "Passed"_n}));
    if (!errors.truthy()) {
        g("print_message"_n)("Your system meets the technical requirements for KRAXO Enterprise."_n);
        // sys.exit raises SystemExit, so the process ends with status 0 on a pass and 1 on a
        // failure. The final return is reached only if a caller catches that exception.
        g("sys"_n).method("exit"_n)(0_i);
    } else {
        g("print_message"_n)("Your system may not meet the technical requirements for KRAXO Enterprise. Please check the items marked by "
            "(!) and try updating the KRAXO Installer if something doesn't seem right."_n);
        g("print_message"_n)("The most up-to-date requirements are on the KRAXO Enterprise docs site."_n);
        g("sys"_n).method("exit"_n)(1_i);
    }
    return none();
}

const fn_spec print_check_results_def = {
    .name = "print_check_results", .doc = "Runs the system checks and prints the result in a user-friendly format.",
};

void exec(module_builder& m) {
    m.doc("System requirements utility functions.");
    m.import("platform");
    m.import("re");
    m.import("subprocess");
    m.import("sys");
    m.import("sysconfig");
    // pip is imported only for its version string, so importing this module fails where pip is
    // absent.
    m.import("pip");
    m.from("packaging.tags", {"sys_tags"});
    m.from("packaging.version", {"Version"});
    m.from("kraxo_installer.constants", {"MAX_PYTHON_VERSION", "MIN_PYTHON_VERSION", "REQUIRED_BITNESS"});
    m.from("kraxo_installer.utils.termlet", {"print_message"});

    m.def<get_os_info>(get_os_info_def);
    m.def<get_architecture>(get_architecture_def);
    m.def<get_current_platform_tag>(get_current_platform_tag_def);
    m.def<get_python_version_code>(get_python_version_code_def);
    m.def<get_system_info>(get_system_info_def);
    m.def<get_user_supported_tags>(get_user_supported_tags_def);
    m.def<validate_reqlet>(validate_reqlet_def);
    m.def<print_check_results>(print_check_results_def);
}

}  // namespace

KX_MODULE(reqlet, exec)

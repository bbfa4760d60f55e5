// packlet: what the installer knows about packages — the distributions
// installed in the running interpreter, the names inside package file names,
// the newest version an index offers, version comparison that never fails on
// bad input, and the set arithmetic that tells which product packages a run
// added.
#include <kxbind.hpp>

namespace {

using namespace kx;

constexpr const char* get_latest_package_version_doc = R"(Returns a sorted list of available versions for a given package.

    This function invokes `pip index versions` via subprocess to retrieve the versions
    of the package from the given Python package index (PyPI or a custom index).

    Args:
        package_name (str): The name of the package to query.
        index_url (str, optional): The base URL of the package index.
            If not provided, the default PyPI index is used.

    Returns:
        str: The highest version available.
        None: If the pip command fails.
    )";

ref get_latest_package_version(const scope& g, handle package_name, handle index_url) {
    ref cmd = list(g("sys"_n).attr("executable"_n), "-m", "pip", "index", "versions", package_name);
    if (index_url.truthy()) cmd.method("extend"_n, list("--index-url", index_url));
    ref result = g("subprocess"_n).attr("run"_n)(cmd, kw("capture_output"_n, true), kw("text"_n, true));
    if (result.attr("returncode"_n).ne(integer(0))) return none();
    handle prefix = "Available versions: "_n;
    for (ref& line : iterate(result.attr("stdout"_n).method("splitlines"_n))) {
        if (line.method("startswith"_n, prefix).truthy()) {
            ref versions = line.method("replace"_n, prefix, ""_n).method("split"_n, ","_n);
            return versions[integer(0)];
        }
    }
    // pip succeeded but listed no versions: nothing to report.
    return none();
}

// Both comparisons: False for anything that is not a pair of valid version
// strings, otherwise Version(installed) <op> Version(requested).
ref compare_versions(const scope& g, handle installed_version, handle requested_version, int op) {
    if (!g.isinstance(installed_version, "str"_n) || !g.isinstance(requested_version, "str"_n)) return boolean(false);
    // try: return Version(installed) <op> Version(requested)
    // except InvalidVersion: return False
    ref installed, requested;
    if ((installed = g("Version"_n).try_call(installed_version)).is_null() ||
        (requested = g("Version"_n).try_call(requested_version)).is_null()) {
        g.except("InvalidVersion"_n);
        return boolean(false);
    }
    return installed.compare(requested, op);
}

ref is_version_bigger(const scope& g, handle installed_version, handle requested_version) {
    return compare_versions(g, installed_version, requested_version, Py_GT);
}

ref is_version_equal(const scope& g, handle installed_version, handle requested_version) {
    return compare_versions(g, installed_version, requested_version, Py_EQ);
}

void exec(module_builder& m) {
    m.doc("Utility functions for package and virtual env.");
    m.import("os");
    m.import("pathlib");
    m.import("subprocess");
    m.import("sys");
    m.from("importlib.metadata", {"distributions"});
    m.from("typing", {"Dict", "Tuple"});
    m.from("packaging.requirements", {"Requirement"});
    m.from("packaging.utils", {"parse_sdist_filename", "parse_wheel_filename"});
    m.from("packaging.version", {"InvalidVersion", "Version"});
    m.from("kraxo_installer.constants", {"EXPECTED_PACKAGES", "ProductType"});

    m.set("BASE_PREFIX", str("kraxo-enterprise"));

    m.def<get_latest_package_version>({.name = "get_latest_package_version",
                                       .params = {"package_name", "index_url"},
                                       .doc = get_latest_package_version_doc},
                                      tuple(none()));
    m.def<is_version_bigger>({.name = "is_version_bigger",
                              .params = {"installed_version", "requested_version"},
                              .doc = "Check if the installed version is greater than the requested version."});
    m.def<is_version_equal>({.name = "is_version_equal",
                             .params = {"installed_version", "requested_version"},
                             .doc = "Check if the installed version is equal to the requested version."});
}

}  // namespace

KX_MODULE(packlet, exec)

// packlet: what the installer knows about packages — the distributions
// installed in the running interpreter, the names inside package file names,
// the newest version an index offers, version comparison that never fails on
// bad input, and the set arithmetic that tells which product packages a run
// added.
#include <kxbind.hpp>

namespace {

using namespace kx;

constexpr const char* list_installed_doc = R"(Returns a list of currently installed package names.

    This function uses `importlib.metadata.distributions()` to retrieve metadata for all
    installed distributions and extracts their package names.

    Returns:
        List[str]: A list of package names currently installed in the environment.
    )";

// metadata[field], or None where a distribution's metadata lacks the field:
// since 3.15 the metadata raises KeyError there (earlier versions warned and
// gave None), and one broken distribution must not stop the listing.
ref field_or_none(const scope& g, handle metadata, handle field) {
    try {
        return metadata[field];
    } catch (const py_error&) {
        auto handled = g.except("KeyError"_n);
        return none();
    }
}

// distributions() is called afresh on every call, so packages installed earlier in this run are
// listed.
ref list_current_installed_packages(const scope& g) {
    ref installed = new_list();
    // A distribution whose metadata lacks Name contributes None. The list can therefore hold None
    // entries, and it repeats a name when several distributions share it.
    for (ref& dist : iterate(g("distributions"_n)())) append(installed, field_or_none(g, dist.attr("metadata"_n), "Name"_n));
    return installed;
}

const fn_spec list_current_installed_packages_def = {
    .name = "list_current_installed_packages", .doc = list_installed_doc,
};

// A name met twice keeps its first place and the version met last.
ref list_current_installed_packages_with_their_version(const scope& g) {
    ref installed = new_dict();
    for (ref& dist : iterate(g("distributions"_n)())) {
        ref name = field_or_none(g, dist.attr("metadata"_n), "Name"_n);
        // Version is read the same way, so a missing version is stored as None. The key itself may
        // also be None.
        set_item(installed, name, field_or_none(g, dist.attr("metadata"_n), "Version"_n));
    }
    return installed;
}

const fn_spec list_current_installed_packages_with_their_version_def = {
    .name = "list_current_installed_packages_with_their_version", .doc = list_installed_doc,
};

constexpr const char* clean_path_doc = R"(Cleans a file path by stripping leading/trailing whitespace and converting to lowercase.

    Args:
        path (str): The input file path as a string.

    Returns:
        str: The cleaned file path.
    )";

ref clean_path(const scope&, handle path) {
    require_exact(path, &PyUnicode_Type, "path", "str");
    // For example, '  Pkg-1.0.WHL ' becomes 'pkg-1.0.whl'. Lowering the path lets the suffix
    // checks in get_package_name match any letter case.
    return path.method("strip"_n)().method("lower"_n)();
}

const fn_spec clean_path_def = {
    .name = "clean_path", .params = {"path"}, .doc = clean_path_doc, .annotations = {{"path", "str"}},
};

constexpr const char* get_package_name_doc = R"(Extracts the package name from a given file path.

    Supports `.whl`, `.tar.gz`, and other archive formats. For wheel and source
    distribution files, the name is parsed with the matching parsing functions;
    for other file types, the base file name is returned.

    Args:
        file_path (str): The path to the package file.

    Returns:
        str or None: The extracted package name, or None if the path is invalid.
    )";

ref get_package_name(const scope& g, local file_path) {
    require_exact(file_path, &PyUnicode_Type, "file_path", "str");
    // Empty and whitespace-only paths return None before any parsing happens.
    if (!file_path.truthy() || !file_path.method("strip"_n)().truthy()) return none();
    // clean_path is called through the module global, so the path is stripped and lower-cased, and
    // the suffix checks below see '.whl' and '.tar.gz' whatever their original case.
    file_path = g("clean_path"_n)(file_path);
    bool wheel = file_path.method("endswith"_n)(".whl"_n).truthy();
    if (wheel || file_path.method("endswith"_n)(".tar.gz"_n).truthy()) {
        // Only the base name goes to the packaging parsers, which raise on a file name they cannot
        // parse.
        ref file_name = g("os"_n).attr("path"_n).method("basename"_n)(file_path);
        if (wheel) {
            // For example, 'dist/foo_bar-1.0-py3-none-any.whl' gives the normalized name
            // 'foo-bar'; the version, build and tags are discarded.
            auto [name, version, build, tags] = unpack<4>(g("parse_wheel_filename"_n)(file_name));
            return name;
        }
        auto [name, version] = unpack<2>(g("parse_sdist_filename"_n)(file_name));
        return name;
    }
    // Any other suffix returns the final path component as it is, extension included. For example,
    // 'pkgs/tool.zip' gives 'tool.zip'.
    return g("pathlib"_n).method("PurePath"_n)(file_path).attr("name"_n);
}

const fn_spec get_package_name_def = {
    .name = "get_package_name",
    .params = {"file_path"},
    .doc = get_package_name_doc,
    .annotations = {{"file_path", "str"}},
};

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

// Whether an index URL carries credentials: a user name, a password or both
// in its network location (an empty one counts, as any "@" there does). Only
// a str is looked at; anything else goes on the command line as before. A URL
// too malformed to split cannot be ruled out, so it counts as well.
bool carries_credentials(const scope& g, handle index_url) {
    if (!g.isinstance(index_url, "str"_n)) return false;
    ref parts = g("urlsplit"_n).try_call(index_url);
    if (parts.is_null()) {
        auto handled = g.except("ValueError"_n);
        return true;
    }
    return !parts.attr("username"_n).is_none() || !parts.attr("password"_n).is_none();
}

ref get_latest_package_version(const scope& g, handle package_name, handle index_url) {
    // sys.executable runs pip as a module of the running interpreter, so the query goes through
    // this environment's pip.
    ref cmd = list({g("sys"_n).attr("executable"_n), "-m"_n, "pip"_n, "index"_n, "versions"_n, package_name});
    ref env;
    // A falsy index_url (the default None, or an empty string) adds nothing, so pip uses its own
    // configured index.
    if (index_url.truthy()) {
        if (carries_credentials(g, index_url)) {
            // The license key stays off the command line, which every local
            // user can read; pip takes PIP_INDEX_URL as it takes --index-url,
            // and a process's environment is readable by its own user only.
            env = g("dict"_n)({g("os"_n).attr("environ"_n), kw("PIP_INDEX_URL"_n, index_url)});
        } else {
            cmd.method("extend"_n)(list({"--index-url"_n, index_url}));
        }
    }
    ref result;
    // Without an env, the child inherits this process's environment. With one, it gets the copy
    // built above, which starts from os.environ.
    if (env.is_null())
        result = g("subprocess"_n).method("run"_n)({cmd, kw("capture_output"_n, true), kw("text"_n, true)});
    else
        result = g("subprocess"_n).method("run"_n)({cmd, kw("capture_output"_n, true), kw("text"_n, true), kw("env"_n, env)});
    // Any nonzero exit, for instance when pip finds no matching distribution, yields None rather
    // than an error.
    if (result.attr("returncode"_n).ne(0_i)) return none();
    ref prefix = ref::borrow("Available versions: "_n);
    for (ref& line : iterate(result.attr("stdout"_n).method("splitlines"_n)())) {
        if (line.method("startswith"_n)(prefix).truthy()) {
            // For example, 'Available versions: 2.1.0, 2.0.3' splits into ['2.1.0', ' 2.0.3'], and
            // the first entry, '2.1.0', is returned. Only the first line carrying the prefix is
            // used.
            ref versions = line.method("replace"_n)({prefix, ""_n}).method("split"_n)(","_n);
            return versions[0_i];
        }
    }
    // pip succeeded but listed no versions: nothing to report.
    return none();
}

const fn_spec get_latest_package_version_def = {
    .name = "get_latest_package_version",
    .params = {"package_name", "index_url"},
    .doc = get_latest_package_version_doc,
    .defaults = [](module_builder&) { return tuple({none()}); },
};

constexpr const char* split_base_and_bundles_doc = R"(Split base kraxo-enterprise packages from bundles.

    Args:
        packages (Dict[str, str]): The package catalogue, mapping each package name to its product type.
        use_product_type (bool): Whether to use the product type to tell a base package from a bundle.
            When False, the package name decides: names starting with `BASE_PREFIX` are base packages.

    Returns:
        Tuple[list, list]: A tuple of the list of base packages and the list of bundle packages.
    )";

ref split_base_and_bundles(const scope& g, handle packages, handle use_product_type) {
    require_exact(packages, &PyDict_Type, "packages", "dict");
    ref base_packages = new_list();
    ref bundles = new_list();
    // Only a value equal to ProductType.BASE.value or ProductType.BUNDLE.value is kept. A package
    // of any other product type lands in neither list.
    if (use_product_type.truthy()) {
        for (ref& item : iterate(packages.method("items"_n)())) {
            auto [package_name, product_type] = unpack<2>(std::move(item));
            if (product_type.eq(g("ProductType"_n).attr("BASE"_n).attr("value"_n)))
                append(base_packages, package_name);
            else if (product_type.eq(g("ProductType"_n).attr("BUNDLE"_n).attr("value"_n)))
                append(bundles, package_name);
        }
    } else {
        // Iterating the dict yields its keys. Every name not starting with BASE_PREFIX counts as a
        // bundle, whatever its product type.
        for (ref& package_name : iterate(packages)) {
            if (package_name.method("startswith"_n)(g("BASE_PREFIX"_n)).truthy())
                append(base_packages, package_name);
            else
                append(bundles, package_name);
        }
    }
    // Both lists are sorted, so the result does not depend on the dict's insertion order.
    return tuple({g("sorted"_n)(base_packages), g("sorted"_n)(bundles)});
}

const fn_spec split_base_and_bundles_def = {
    .name = "split_base_and_bundles",
    .params = {"packages", "use_product_type"},
    .doc = split_base_and_bundles_doc,
    .annotations = {{"packages", "Dict[str, str]"}, {"use_product_type", "bool"}, {"return", "Tuple[str, list]"}},
    .defaults = [](module_builder&) { return tuple({true}); },
};

// Both comparisons: False for anything that is not a pair of valid version
// strings, otherwise Version(installed) <op> Version(requested).
KX_INLINE ref compare_versions(const scope& g, handle installed_version, handle requested_version, int op) {
    // None, numbers or any other non-str input give False without calling Version.
    if (!g.isinstance(installed_version, "str"_n) || !g.isinstance(requested_version, "str"_n)) return boolean(false);
    // try: return Version(installed) <op> Version(requested)
    // except InvalidVersion: return False
    ref installed = g("Version"_n).try_call(installed_version);
    if (installed.is_null()) {
        auto handled = g.except("InvalidVersion"_n);
        return boolean(false);
    }
    ref requested = g("Version"_n).try_call(requested_version);
    if (requested.is_null()) {
        auto handled = g.except("InvalidVersion"_n);
        return boolean(false);
    }
    // Version objects order by version rules, not by string order. For example, '1.10' > '1.9' is
    // True, and '1.0' equals '1.0.0'.
    return installed.compare(requested, op);
}

ref is_version_bigger(const scope& g, handle installed_version, handle requested_version) {
    return compare_versions(g, installed_version, requested_version, Py_GT);
}

const fn_spec is_version_bigger_def = {
    .name = "is_version_bigger",
    .params = {"installed_version", "requested_version"},
    .doc = "Check if the installed version is greater than the requested version.",
};

ref is_version_equal(const scope& g, handle installed_version, handle requested_version) {
    return compare_versions(g, installed_version, requested_version, Py_EQ);
}

const fn_spec is_version_equal_def = {
    .name = "is_version_equal",
    .params = {"installed_version", "requested_version"},
    .doc = "Check if the installed version is equal to the requested version.",
};

ref convert_to_set(const scope& g, handle obj) {
    // A list or tuple becomes a set of its items, which drops duplicates.
    if (g.isinstance(obj, "list"_n, "tuple"_n)) return g("set"_n)(obj);
    // A scalar is wrapped rather than passed to set(), which would split a string into its
    // characters. For example, 'pkg' gives {'pkg'}.
    if (g.isinstance(obj, "str"_n, "int"_n, "float"_n)) {
        ref single = new_set();
        set_add(single, obj);
        return single;
    }
    // Only a dict's keys are kept, so a mapping from names to versions becomes its set of names.
    if (g.isinstance(obj, "dict"_n)) return g("set"_n)(obj.method("keys"_n)());
    // A set, None or any other type is returned unchanged, as the same object.
    return ref::borrow(obj);
}

const fn_spec convert_to_set_def = {
    .name = "convert_to_set",
    .params = {"obj"},
    .doc = "Convert a list, tuple, str, int, float, or dictionary to a set.",
};

ref get_requirement_name(const scope& g, handle requirement_name) {
    // Non-str values pass through untouched, so a set that mixes names with other objects survives
    // the mapping.
    if (!g.isinstance(requirement_name, "str"_n)) return ref::borrow(requirement_name);
    // For example, "foo[extra]>=1.0; python_version>'3.8'" gives 'foo'. A string that is not a
    // valid requirement raises from packaging.
    return g("Requirement"_n)(requirement_name).attr("name"_n);
}

const fn_spec get_requirement_name_def = {
    .name = "get_requirement_name",
    .params = {"requirement_name"},
    .doc = "Get the name of a requirement, useful to remove extra_requires, specifiers, markers.",
};

ref is_none_or_empty_iterate(const scope& g, handle obj) {
    if (obj.is_none()) return boolean(true);
    // Anything with __len__ is empty when its length is 0. An object without __len__, such as a
    // generator, counts as non-empty even if it would yield nothing.
    if (g.hasattr(obj, "__len__"_n)) return g.len(obj).compare(0_i, Py_EQ);
    return boolean(false);
}

const fn_spec is_none_or_empty_iterate_def = {
    .name = "is_none_or_empty_iterate",
    .params = {"obj"},
    .doc = "Check if object is None or an empty list/dict/iterate.",
};

constexpr const char* determine_additional_doc = R"(Determine the additional kraxo-enterprise related packages installed, given before & after.

    Args:
        packages_before_install (set or list[str]): The packages installed before the installation.
        packages_after_install (set or list[str]): The packages installed after the installation.
        user_requested_packages (set, list[str], dict[str, str], str or None): The packages the user asked for.
        all_kraxo_enterprise_related_pkgs (set or list[str]): The names of all base and bundle packages
            that the user could install. Defaults to EXPECTED_PACKAGES.

    Returns:
        set: The additional kraxo-enterprise related packages that were installed.
    )";

ref determine_additional_kraxo_enterprise_deps(const scope& g, local packages_before_install,
                                               local packages_after_install, local user_requested_packages,
                                               local all_kraxo_enterprise_related_pkgs) {
    // With no requested packages, the result is an empty set, returned before any other argument
    // is converted.
    if (g("is_none_or_empty_iterate"_n)(user_requested_packages).truthy()) return g("set"_n)();
    // The helpers are called through module globals. Each argument first becomes a set, whether it
    // arrives as a list of names, a single string or a dict's keys.
    packages_before_install = g("convert_to_set"_n)(packages_before_install);
    packages_after_install = g("convert_to_set"_n)(packages_after_install);
    user_requested_packages = g("convert_to_set"_n)(user_requested_packages);
    ref requirement_names = new_set();
    // Requirement strings are reduced to bare names, so 'kraxo-enterprise>=2' matches the
    // installed name 'kraxo-enterprise'. Names are then compared as exact strings.
    for (ref& pkg : iterate(user_requested_packages)) set_add(requirement_names, g("get_requirement_name"_n)(pkg));
    user_requested_packages = std::move(requirement_names);
    all_kraxo_enterprise_related_pkgs = g("convert_to_set"_n)(all_kraxo_enterprise_related_pkgs);
    // Suppose before is {'numpy'}, after is {'numpy', 'kraxo-enterprise', 'kraxo-enterprise-x',
    // 'six'}, related is {'kraxo-enterprise', 'kraxo-enterprise-x'} and requested is
    // {'kraxo-enterprise'}. The newly installed set is {'kraxo-enterprise', 'kraxo-enterprise-x',
    // 'six'}, the intersection drops 'six', and the result is {'kraxo-enterprise-x'}.
    ref all_installed_pkgs = packages_after_install.method("difference"_n)(packages_before_install);
    ref installed_pkgs_related_to_kraxo_enterprise =
        all_installed_pkgs.method("intersection"_n)(all_kraxo_enterprise_related_pkgs);
    return installed_pkgs_related_to_kraxo_enterprise.method("difference"_n)(user_requested_packages);
}

const fn_spec determine_additional_kraxo_enterprise_deps_def = {
    .name = "determine_additional_kraxo_enterprise_deps",
    .params = {"packages_before_install", "packages_after_install", "user_requested_packages",
    "all_kraxo_enterprise_related_pkgs"},
    .doc = determine_additional_doc,
    // the object bound to EXPECTED_PACKAGES when the module executes the def
    .defaults = [](module_builder& m) { return tuple({m.g("EXPECTED_PACKAGES"_n)}); },
};

constexpr const char* check_is_kraxo_enterprise_included_doc = R"(Check if any of the given package names includes 'kraxo-enterprise'.

    Args:
        packages (list of str): The package names to check.

    Returns:
        bool: True if 'kraxo-enterprise' is found in any package name, False otherwise.
    )";

ref check_is_kraxo_enterprise_included(const scope& g, handle packages) {
    // Only a name beginning with BASE_PREFIX counts. For example, 'kraxo-enterprise-x' gives True
    // but 'my-kraxo-enterprise' does not, and an empty iterable gives False.
    for (ref& pkg : iterate(packages))
        if (pkg.method("startswith"_n)(g("BASE_PREFIX"_n)).truthy()) return boolean(true);
    return boolean(false);
}

const fn_spec check_is_kraxo_enterprise_included_def = {
    .name = "check_is_kraxo_enterprise_included",
    .params = {"packages"},
    .doc = check_is_kraxo_enterprise_included_doc,
};

void exec(module_builder& m) {
    m.doc("Utility functions for package and virtual env.");
    m.import("os");
    m.import("pathlib");
    m.import("subprocess");
    m.import("sys");
    m.from("importlib.metadata", {"distributions"});
    m.from("typing", {"Dict", "Tuple"});
    m.from("urllib.parse", {"urlsplit"});
    m.from("packaging.requirements", {"Requirement"});
    m.from("packaging.utils", {"parse_sdist_filename", "parse_wheel_filename"});
    m.from("packaging.version", {"InvalidVersion", "Version"});
    // This import must come before the defs, because the default of
    // determine_additional_kraxo_enterprise_deps reads EXPECTED_PACKAGES when that function is
    // defined.
    m.from("kraxo_installer.constants", {"EXPECTED_PACKAGES", "ProductType"});

    // split_base_and_bundles and check_is_kraxo_enterprise_included look up this prefix at call
    // time to recognise base packages.
    m.set("BASE_PREFIX", "kraxo-enterprise"_n);

    m.def<list_current_installed_packages>(list_current_installed_packages_def);
    m.def<list_current_installed_packages_with_their_version>(list_current_installed_packages_with_their_version_def);
    m.def<clean_path>(clean_path_def);
    m.def<get_package_name>(get_package_name_def);
    m.def<get_latest_package_version>(get_latest_package_version_def);
    m.def<split_base_and_bundles>(split_base_and_bundles_def);
    m.def<is_version_bigger>(is_version_bigger_def);
    m.def<is_version_equal>(is_version_equal_def);
    m.def<convert_to_set>(convert_to_set_def);
    m.def<get_requirement_name>(get_requirement_name_def);
    m.def<is_none_or_empty_iterate>(is_none_or_empty_iterate_def);
    m.def<determine_additional_kraxo_enterprise_deps>(determine_additional_kraxo_enterprise_deps_def);
    m.def<check_is_kraxo_enterprise_included>(check_is_kraxo_enterprise_included_def);
}

}  // namespace

KX_MODULE(packlet, exec)

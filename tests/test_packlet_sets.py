"""Installed distributions, package file names and the package-set logic of packlet."""

import collections
import importlib
import importlib.metadata
import inspect
import pathlib

import pytest
from packaging.requirements import InvalidRequirement
from packaging.utils import InvalidSdistFilename, InvalidWheelFilename

from _support import StrSubclass
from kraxo_installer import constants
from kraxo_installer.utils import packlet

FUNCTIONS = [
    "list_current_installed_packages",
    "list_current_installed_packages_with_their_version",
    "clean_path",
    "get_package_name",
    "get_latest_package_version",
    "split_base_and_bundles",
    "is_version_bigger",
    "is_version_equal",
    "convert_to_set",
    "get_requirement_name",
    "is_none_or_empty_iterate",
    "determine_additional_kraxo_enterprise_deps",
    "check_is_kraxo_enterprise_included",
]


# ---------------------------------------------------------------------------
# The module's surface


def test_functions_bound_in_order_after_the_constant():
    names = list(vars(packlet))
    assert [n for n in names if n in FUNCTIONS] == FUNCTIONS
    assert names.index("BASE_PREFIX") < names.index(FUNCTIONS[0])
    assert packlet.BASE_PREFIX == "kraxo-enterprise"


@pytest.mark.parametrize(
    "name, signature, annotations",
    [
        ("list_current_installed_packages", "()", {}),
        ("list_current_installed_packages_with_their_version", "()", {}),
        ("clean_path", "(path: 'str')", {"path": "str"}),
        ("get_package_name", "(file_path: 'str')", {"file_path": "str"}),
        (
            "split_base_and_bundles",
            "(packages: 'Dict[str, str]', use_product_type: 'bool' = True) -> 'Tuple[str, list]'",
            {"packages": "Dict[str, str]", "use_product_type": "bool", "return": "Tuple[str, list]"},
        ),
        ("convert_to_set", "(obj)", {}),
        ("get_requirement_name", "(requirement_name)", {}),
        ("is_none_or_empty_iterate", "(obj)", {}),
        ("check_is_kraxo_enterprise_included", "(packages)", {}),
    ],
)
def test_signatures_and_annotations(name, signature, annotations):
    fn = getattr(packlet, name)
    assert str(inspect.signature(fn)) == signature
    assert fn.__annotations__ == annotations
    assert fn.__name__ == fn.__qualname__ == name
    assert fn.__module__ == "kraxo_installer.utils.packlet"


@pytest.mark.parametrize(
    "name, first_line",
    [
        ("list_current_installed_packages", "Returns a list of currently installed package names."),
        (
            "clean_path",
            "Cleans a file path by stripping leading/trailing whitespace and converting to lowercase.",
        ),
        ("get_package_name", "Extracts the package name from a given file path."),
        ("split_base_and_bundles", "Split base kraxo-enterprise packages from bundles."),
        ("convert_to_set", "Convert a list, tuple, str, int, float, or dictionary to a set."),
        (
            "get_requirement_name",
            "Get the name of a requirement, useful to remove extra_requires, specifiers, markers.",
        ),
        ("is_none_or_empty_iterate", "Check if object is None or an empty list/dict/iterate."),
        (
            "determine_additional_kraxo_enterprise_deps",
            "Determine the additional kraxo-enterprise related packages installed, given before & after.",
        ),
        (
            "check_is_kraxo_enterprise_included",
            "Check if any of the given package names includes 'kraxo-enterprise'.",
        ),
    ],
)
def test_docstring_first_lines(name, first_line):
    assert getattr(packlet, name).__doc__.splitlines()[0] == first_line


def test_both_listings_share_one_docstring():
    assert (
        packlet.list_current_installed_packages.__doc__
        == packlet.list_current_installed_packages_with_their_version.__doc__
    )
    assert "importlib.metadata.distributions()" in packlet.list_current_installed_packages.__doc__


def test_default_is_the_object_bound_at_import(monkeypatch):
    fn = packlet.determine_additional_kraxo_enterprise_deps
    assert fn.__defaults__[0] is constants.EXPECTED_PACKAGES
    assert inspect.signature(fn).parameters["all_kraxo_enterprise_related_pkgs"].default is constants.EXPECTED_PACKAGES
    monkeypatch.setattr(packlet, "EXPECTED_PACKAGES", {"kraxo-enterprise-other"})
    added = {"kraxo-enterprise-geo", "kraxo-enterprise-other"}
    assert fn(set(), added, "numpy") == {"kraxo-enterprise-geo"}


@pytest.mark.parametrize("args", [(), ({}, True, 3)])
def test_wrong_number_of_arguments(args):
    with pytest.raises(TypeError, match=r"^split_base_and_bundles\(\) (takes|missing)"):
        packlet.split_base_and_bundles(*args)


# ---------------------------------------------------------------------------
# Installed distributions


def write_dist(site, folder, name, version):
    info = site / folder
    info.mkdir()
    info.joinpath("METADATA").write_text(f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n")


@pytest.fixture
def site(tmp_path, monkeypatch):
    """A folder on sys.path with three distributions, two of them named alike."""
    write_dist(tmp_path, "Kraxo_Demo-1.0.dist-info", "Kraxo_Demo", "1.0")
    write_dist(tmp_path, "twin-1.0.dist-info", "Twin", "1.0")
    write_dist(tmp_path, "twin-2.0.dist-info", "Twin", "2.0")
    monkeypatch.syspath_prepend(str(tmp_path))
    importlib.invalidate_caches()
    return tmp_path


def test_listings_match_importlib_metadata(site):
    expected = [d.metadata["Name"] for d in importlib.metadata.distributions()]
    names = packlet.list_current_installed_packages()
    assert names == expected
    assert names.count("Twin") == 2 and "Kraxo_Demo" in names

    versions = packlet.list_current_installed_packages_with_their_version()
    expected_versions = {}
    for d in importlib.metadata.distributions():
        expected_versions[d.metadata["Name"]] = d.metadata["Version"]
    assert versions == expected_versions
    assert list(versions) == list(expected_versions)
    last_twin = [d.metadata["Version"] for d in importlib.metadata.distributions() if d.metadata["Name"] == "Twin"][-1]
    assert versions["Twin"] == last_twin
    assert versions["Kraxo_Demo"] == "1.0"


# 3.12-3.14 warn about a missing field and give None; 3.15 raises KeyError.
@pytest.mark.filterwarnings("ignore::DeprecationWarning")
@pytest.mark.parametrize(
    "metadata, name, version",
    [("Version: 3.0\n", None, "3.0"), ("Name: noversion\n", "noversion", None)],
    ids=["no Name", "no Version"],
)
def test_a_distribution_missing_a_field_is_kept_as_none(site, metadata, name, version):
    broken = site / "broken-1.0.dist-info"
    broken.mkdir()
    (broken / "METADATA").write_text("Metadata-Version: 2.1\n" + metadata)
    importlib.invalidate_caches()
    names = packlet.list_current_installed_packages()
    assert len(names) == len(list(importlib.metadata.distributions()))
    assert name in names and "Twin" in names
    versions = packlet.list_current_installed_packages_with_their_version()
    assert versions[name] == version
    assert versions["Kraxo_Demo"] == "1.0"


def test_errors_from_the_distributions_propagate(monkeypatch):
    def distributions():
        yield importlib.metadata.distribution("packaging")
        raise OSError("unreadable site folder")

    monkeypatch.setattr(packlet, "distributions", distributions)
    for fn in (packlet.list_current_installed_packages, packlet.list_current_installed_packages_with_their_version):
        with pytest.raises(OSError, match="unreadable site folder"):
            fn()


# ---------------------------------------------------------------------------
# Package file names


PACKAGE_FILE_CASES = [
    ("", "", None),
    ("  \t\n ", "", None),
    (" \tDist/Kraxo_Enterprise-1.2.0-py3-none-any.whl\n", "dist/kraxo_enterprise-1.2.0-py3-none-any.whl",
     "kraxo-enterprise"),
    ("Kraxo_Enterprise_Geo-2.0-1-cp313-abi3-linux_x86_64.WHL",
     "kraxo_enterprise_geo-2.0-1-cp313-abi3-linux_x86_64.whl", "kraxo-enterprise-geo"),
    ("downloads/kraxo-enterprise-1.2.0.tar.gz", "downloads/kraxo-enterprise-1.2.0.tar.gz", "kraxo-enterprise"),
    ("DOWNLOADS/KRAXO-ENTERPRISE-1.2.0.TAR.GZ", "downloads/kraxo-enterprise-1.2.0.tar.gz", "kraxo-enterprise"),
    ("a/Some_Package-1.0.zip", "a/some_package-1.0.zip", "some_package-1.0.zip"),
    ("  My Files/Pkg-1.0.TGZ \r\n", "my files/pkg-1.0.tgz", "pkg-1.0.tgz"),
    ("nover.tar.bz2", "nover.tar.bz2", "nover.tar.bz2"),
    ("some/dir/", "some/dir/", "dir"),
]


@pytest.mark.parametrize("path, cleaned, name", PACKAGE_FILE_CASES)
def test_clean_path_and_package_name(path, cleaned, name):
    if path.strip():
        assert packlet.clean_path(path) == cleaned
    assert packlet.get_package_name(path) == name
    assert packlet.get_package_name(file_path=path) == name


UNPARSABLE_PACKAGE_FILES = [
    ("dist/nover.tar.gz", InvalidSdistFilename),
    ("dist/kraxo-enterprise-notaversion.tar.gz", InvalidSdistFilename),
    ("dist/tooshort.whl", InvalidWheelFilename),
    ("dist/kraxo-notaversion-py3-none-any.whl", InvalidWheelFilename),
]


@pytest.mark.parametrize("path, error", UNPARSABLE_PACKAGE_FILES)
def test_unparsable_package_files_raise(path, error):
    with pytest.raises(error):
        packlet.get_package_name(path)


EXACT_TYPE_FUNCTIONS = [
    (packlet.clean_path, "path", "str"),
    (packlet.get_package_name, "file_path", "str"),
    (packlet.split_base_and_bundles, "packages", "dict"),
]

WRONG_TYPES = [
    (None, "NoneType"),
    (b"x.whl", "bytes"),
    (StrSubclass("x.whl"), "StrSubclass"),
    (collections.OrderedDict(a="base"), "collections.OrderedDict"),
    ([{"a": "base"}], "list"),
    (pathlib.PurePosixPath("x.whl"), "PurePosixPath"),
]


@pytest.mark.parametrize("fn, param, type_name", EXACT_TYPE_FUNCTIONS)
@pytest.mark.parametrize("value, got", WRONG_TYPES)
def test_exact_type_required(fn, param, type_name, value, got):
    message = f"Argument '{param}' has incorrect type (expected {type_name}, got {got})"
    with pytest.raises(TypeError) as info:
        fn(value)
    assert str(info.value) == message


def test_package_name_uses_the_module_globals(monkeypatch):
    monkeypatch.setattr(packlet, "clean_path", lambda p: p.strip())
    assert packlet.get_package_name(" A/Some.ZIP ") == "Some.ZIP"
    monkeypatch.setattr(packlet, "parse_sdist_filename", lambda name: (name.upper(), None))
    assert packlet.get_package_name("x/pkg-1.0.tar.gz") == "PKG-1.0.TAR.GZ"
    monkeypatch.setattr(packlet, "parse_wheel_filename", lambda name: (name, None))
    with pytest.raises(ValueError, match=r"^not enough values to unpack \(expected 4, got 2\)$"):
        packlet.get_package_name("x.whl")


# ---------------------------------------------------------------------------
# Package-set logic

CATALOGUE = {
    "kraxo-enterprise-ml": "base",
    "geo-bundle": "bundle",
    "kraxo-enterprise": "base",
    "KRAXO-ENTERPRISE-X": "bundle",
    "retired": "legacy",
    "my-kraxo-enterprise": "bundle",
}


SPLIT_CASES = [
    ({}, True, ([], [])),
    ({}, False, ([], [])),
    (CATALOGUE, True, (["kraxo-enterprise", "kraxo-enterprise-ml"],
                       ["KRAXO-ENTERPRISE-X", "geo-bundle", "my-kraxo-enterprise"])),
    (CATALOGUE, False, (["kraxo-enterprise", "kraxo-enterprise-ml"],
                        ["KRAXO-ENTERPRISE-X", "geo-bundle", "my-kraxo-enterprise", "retired"])),
    (CATALOGUE, 0, (["kraxo-enterprise", "kraxo-enterprise-ml"],
                    ["KRAXO-ENTERPRISE-X", "geo-bundle", "my-kraxo-enterprise", "retired"])),
    ({"b": "base", "a": "base", "c": "bundle"}, "yes", (["a", "b"], ["c"])),
]


@pytest.mark.parametrize("catalogue, use_product_type, expected", SPLIT_CASES)
def test_split_base_and_bundles(catalogue, use_product_type, expected):
    before = dict(catalogue)
    result = packlet.split_base_and_bundles(catalogue, use_product_type)
    assert type(result) is tuple and result == expected
    assert catalogue == before


def test_split_defaults_to_product_type_and_reads_it_at_call_time(monkeypatch):
    assert packlet.split_base_and_bundles(packages={"x": "base"}) == (["x"], [])
    import enum

    monkeypatch.setattr(packlet, "ProductType", enum.Enum("ProductType", {"BASE": "B", "BUNDLE": "base"}))
    assert packlet.split_base_and_bundles({"x": "base", "y": "B"}) == (["y"], ["x"])
    monkeypatch.setattr(packlet, "BASE_PREFIX", "x")
    assert packlet.split_base_and_bundles({"xa": 1, "kraxo-enterprise": 2}, False) == (["xa"], ["kraxo-enterprise"])


SPLIT_ERROR_CASES = [
    ({1: "base"}, False, AttributeError),
    ({"a": "base", 1: "base"}, True, TypeError),
]


@pytest.mark.parametrize("catalogue, use_product_type, error", SPLIT_ERROR_CASES)
def test_split_errors_propagate(catalogue, use_product_type, error):
    with pytest.raises(error):
        packlet.split_base_and_bundles(catalogue, use_product_type)


CONVERT_TO_SET_CASES = [
    (["a", "b", "a"], {"a", "b"}),
    (("a", "a"), {"a"}),
    ([], set()),
    ("abc", {"abc"}),
    ("", {""}),
    (True, {True}),
    (3, {3}),
    (2.5, {2.5}),
    ({"a": 1, "b": 2}, {"a", "b"}),
    (collections.OrderedDict(a=1), {"a"}),
    (StrSubclass("ab"), {"ab"}),
]


@pytest.mark.parametrize("obj, expected", CONVERT_TO_SET_CASES)
def test_convert_to_set(obj, expected):
    result = packlet.convert_to_set(obj)
    assert type(result) is set and result == expected


GIVEN_BACK_BY_CONVERT_TO_SET = [{"a"}, frozenset({"a"}), None, b"ab", iter(["a"]), range(2)]


@pytest.mark.parametrize("obj", GIVEN_BACK_BY_CONVERT_TO_SET)
def test_convert_to_set_gives_other_objects_back(obj):
    assert packlet.convert_to_set(obj) is obj


REQUIREMENT_NAME_CASES = [
    ("kraxo-enterprise", "kraxo-enterprise"),
    ('Kraxo_Enterprise[geo,ml]>=1.0,<2; python_version >= "3.9"', "Kraxo_Enterprise"),
    ("numpy==2.*", "numpy"),
    ("pkg @ https://example.invalid/pkg-1.0.tar.gz", "pkg"),
    (StrSubclass("Foo.Bar>1"), "Foo.Bar"),
]


@pytest.mark.parametrize("requirement, name", REQUIREMENT_NAME_CASES)
def test_get_requirement_name(requirement, name):
    assert packlet.get_requirement_name(requirement) == name


NOT_A_REQUIREMENT_STRING = [None, 3, b"numpy>=1", ["numpy"]]


@pytest.mark.parametrize("value", NOT_A_REQUIREMENT_STRING)
def test_get_requirement_name_gives_non_strings_back(value):
    assert packlet.get_requirement_name(value) is value


INVALID_REQUIREMENTS = ["", "numpy>=", "not a requirement!"]


@pytest.mark.parametrize("requirement", INVALID_REQUIREMENTS)
def test_invalid_requirement_raises(requirement):
    with pytest.raises(InvalidRequirement):
        packlet.get_requirement_name(requirement)


class LenRaises:
    @property
    def __len__(self):
        raise OSError("len lookup failed")


class LenMissing:
    def __getattr__(self, name):
        raise AttributeError(name)


class LenTwo:
    def __len__(self):
        return 2


EMPTINESS_CASES = [
    (None, True),
    ("", True),
    ([], True),
    ({}, True),
    (set(), True),
    ((), True),
    (range(0), True),
    (0, False),
    (0.0, False),
    ("x", False),
    (["x"], False),
    (LenTwo(), False),
    (LenMissing(), False),
    ((x for x in []), False),
]


@pytest.mark.parametrize("obj, expected", EMPTINESS_CASES)
def test_is_none_or_empty_iterate(obj, expected):
    assert packlet.is_none_or_empty_iterate(obj) is expected


def test_is_none_or_empty_iterate_propagates_other_lookup_errors():
    with pytest.raises(OSError, match="len lookup failed"):
        packlet.is_none_or_empty_iterate(LenRaises())


RELATED = {"kraxo-enterprise", "kraxo-enterprise-x", "kraxo-enterprise-geo"}
AFTER = {"a", "kraxo-enterprise", "kraxo-enterprise-x", "other"}


ADDITIONAL_DEPS_CASES = [
    ({"a"}, AFTER, "kraxo-enterprise>=1.0", RELATED, {"kraxo-enterprise-x"}),
    (["a"], list(AFTER), ["kraxo-enterprise[geo]"], list(RELATED), {"kraxo-enterprise-x"}),
    ("a", tuple(AFTER), {"kraxo-enterprise": "1.0"}, tuple(RELATED), {"kraxo-enterprise-x"}),
    ({"a"}, AFTER, "numpy", dict.fromkeys(RELATED), {"kraxo-enterprise", "kraxo-enterprise-x"}),
    ({"a"}, AFTER, "Kraxo_Enterprise", RELATED, {"kraxo-enterprise", "kraxo-enterprise-x"}),
    ({"a"}, AFTER, "kraxo-enterprise-x", "kraxo-enterprise-x", set()),
    (AFTER, AFTER, "numpy", RELATED, set()),
    ({"a"}, AFTER, None, RELATED, set()),
    ({"a"}, AFTER, "", RELATED, set()),
    ({"a"}, AFTER, [], RELATED, set()),
    ({"a"}, AFTER, {}, RELATED, set()),
    (None, None, set(), None, set()),
]


@pytest.mark.parametrize("before, after, requested, related, expected", ADDITIONAL_DEPS_CASES)
def test_determine_additional_deps(before, after, requested, related, expected):
    result = packlet.determine_additional_kraxo_enterprise_deps(before, after, requested, related)
    assert type(result) is set and result == expected


def test_determine_leaves_its_inputs_alone_and_gives_new_sets():
    before, after, requested, related = {"a"}, set(AFTER), {"numpy"}, set(RELATED)
    result = packlet.determine_additional_kraxo_enterprise_deps(
        packages_before_install=before,
        packages_after_install=after,
        user_requested_packages=requested,
        all_kraxo_enterprise_related_pkgs=related,
    )
    assert result == {"kraxo-enterprise", "kraxo-enterprise-x"}
    assert (before, after, requested, related) == ({"a"}, AFTER, {"numpy"}, RELATED)
    assert all(result is not s for s in (before, after, requested, related))


def test_determine_uses_the_default_catalogue():
    added = {"kraxo-enterprise", "kraxo-enterprise-geo", "numpy"}
    assert packlet.determine_additional_kraxo_enterprise_deps(set(), added, "kraxo-enterprise") == {
        "kraxo-enterprise-geo"
    }


ADDITIONAL_DEPS_ERROR_CASES = [
    (None, {"a"}, "x", TypeError),
    ({"a"}, None, "x", AttributeError),
    ({"a"}, iter(["a"]), "x", AttributeError),
    ({"a"}, {"a"}, "bad requirement!", InvalidRequirement),
    ({"a"}, {"a"}, object(), TypeError),
]


@pytest.mark.parametrize("before, after, requested, error", ADDITIONAL_DEPS_ERROR_CASES)
def test_determine_errors_propagate(before, after, requested, error):
    with pytest.raises(error):
        packlet.determine_additional_kraxo_enterprise_deps(before, after, requested, RELATED)


def test_determine_calls_the_module_functions_at_call_time(monkeypatch):
    calls = []
    real = packlet.convert_to_set
    monkeypatch.setattr(packlet, "convert_to_set", lambda obj: calls.append(obj) or real(obj))
    monkeypatch.setattr(packlet, "get_requirement_name", str.upper)
    result = packlet.determine_additional_kraxo_enterprise_deps(["a"], ["a", "B"], ["b"], ["B"])
    assert result == set() and calls == [["a"], ["a", "B"], ["b"], ["B"]]
    monkeypatch.setattr(packlet, "is_none_or_empty_iterate", lambda obj: True)
    assert packlet.determine_additional_kraxo_enterprise_deps(["a"], ["a", "B"], ["x"], ["B"]) == set()


PRODUCT_INCLUDED_CASES = [
    ([], False),
    (iter(()), False),
    (["numpy", "kraxo-enterprise-geo"], True),
    (("kraxo-enterprise",), True),
    ({"kraxo-enterprise": "base"}, True),
    (["my-kraxo-enterprise", "KRAXO-ENTERPRISE"], False),
    (["kraxo-enterprise", None, 3], True),
    ("kraxo", False),
]


@pytest.mark.parametrize("packages, expected", PRODUCT_INCLUDED_CASES)
def test_check_is_kraxo_enterprise_included(packages, expected):
    assert packlet.check_is_kraxo_enterprise_included(packages) is expected


def test_check_stops_at_the_first_match_and_reads_the_prefix_each_time(monkeypatch):
    seen = []

    def names():
        for name in ["numpy", "kraxo-enterprise", "never"]:
            seen.append(name)
            yield name

    assert packlet.check_is_kraxo_enterprise_included(names()) is True
    assert seen == ["numpy", "kraxo-enterprise"]
    with pytest.raises(AttributeError):
        packlet.check_is_kraxo_enterprise_included(["numpy", None, "kraxo-enterprise"])
    monkeypatch.setattr(packlet, "BASE_PREFIX", "num")
    assert packlet.check_is_kraxo_enterprise_included(["numpy"]) is True


# ---------------------------------------------------------------------------
# Globals read when the functions run


@pytest.mark.parametrize(
    "name, call",
    [
        ("distributions", lambda: packlet.list_current_installed_packages()),
        ("distributions", lambda: packlet.list_current_installed_packages_with_their_version()),
        ("clean_path", lambda: packlet.get_package_name("a.zip")),
        ("os", lambda: packlet.get_package_name("a-1.0.tar.gz")),
        ("parse_wheel_filename", lambda: packlet.get_package_name("a-1.0-py3-none-any.whl")),
        ("parse_sdist_filename", lambda: packlet.get_package_name("a-1.0.tar.gz")),
        ("pathlib", lambda: packlet.get_package_name("a.zip")),
        ("ProductType", lambda: packlet.split_base_and_bundles({"a": "base"})),
        ("BASE_PREFIX", lambda: packlet.split_base_and_bundles({"a": "base"}, False)),
        ("Requirement", lambda: packlet.get_requirement_name("a")),
        ("is_none_or_empty_iterate", lambda: packlet.determine_additional_kraxo_enterprise_deps([], [], "a")),
        ("convert_to_set", lambda: packlet.determine_additional_kraxo_enterprise_deps([], [], "a")),
        ("get_requirement_name", lambda: packlet.determine_additional_kraxo_enterprise_deps([], [], "a")),
        ("BASE_PREFIX", lambda: packlet.check_is_kraxo_enterprise_included(["a"])),
    ],
)
def test_removed_global_raises_name_error(monkeypatch, name, call):
    monkeypatch.delattr(packlet, name)
    with pytest.raises(NameError) as info:
        call()
    assert str(info.value) == f"name '{name}' is not defined"


@pytest.mark.parametrize(
    "name, replacement, call, expected",
    [
        ("sorted", lambda items: list(reversed(sorted(items))), lambda: packlet.split_base_and_bundles(
            {"a": "base", "b": "base"}), (["b", "a"], [])),
        ("isinstance", lambda obj, cls: False, lambda: packlet.convert_to_set(["a"]), ["a"]),
        ("set", frozenset, lambda: packlet.convert_to_set(("a",)), frozenset({"a"})),
        ("str", bytes, lambda: packlet.get_requirement_name("a>1"), "a>1"),
        ("hasattr", lambda obj, name: False, lambda: packlet.is_none_or_empty_iterate([]), False),
        ("len", lambda obj: 0, lambda: packlet.is_none_or_empty_iterate([1]), True),
    ],
)
def test_builtins_are_read_from_the_module_first(monkeypatch, name, replacement, call, expected):
    monkeypatch.setattr(packlet, name, replacement, raising=False)
    assert call() == expected
    assert type(call()) is type(expected)

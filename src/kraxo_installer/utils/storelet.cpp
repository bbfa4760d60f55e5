// storelet: the per-user record of the package names the installer has
// installed, one name per line in a text file in the user-data directory.
// A name that could not be recorded is logged, never dropped silently; an
// append that fails part-way is cut back off the record; a removal rewrites
// the record through a temporary file so that an interrupted run never leaves
// it half written. Every store and every removal holds a lock beside the
// record across its whole change, so installer runs at once lose nothing.
#include <kxbind.hpp>

namespace {

using namespace kx;

// The per-user folder, computed afresh at every call.
ref storage_dir_of(const scope& g) { return g("Path"_n)(g("user_data_dir"_n)({g("APP_NAME"_n), g("APP_AUTHOR"_n)})); }

// filelock.FileLock(package_file.with_name(f".{package_file.name}.lock"), timeout=LOCK_TIMEOUT):
// the lock that every change of that record holds. Reads take no lock: a
// removal replaces the record in one step and an append writes its line at
// once. filelock is imported by the first change, not with the module: a run
// that never changes the record does without it.
ref lock_of(const scope& g, handle package_file) {
    ref filelock = g.import("filelock"_n);
    return filelock.attr("FileLock"_n)(
        {package_file.method("with_name"_n)(cat({"."_n, package_file.attr("name"_n), ".lock"_n})),
         kw("timeout"_n, g("LOCK_TIMEOUT"_n))});
}

// Whether the record's last byte ends a line. An append whose failure could
// not be cut back off leaves a record that does not, and the next name must
// not be glued onto its bytes.
bool ends_a_line(handle package_file) {
    ref last;
    with(package_file.method("open"_n)("rb"_n), [&](handle record) {
        record.method("seek"_n)({-1_i, 2_i});
        last = record.method("read"_n)(1_i);
    });
    return bytes("\r\n").contains(last);
}

ref failed_write_message(handle package, handle target, handle error) {
    return cat({"Failed to write installed package '"_n, package, "' to '"_n, target, "': "_n, error});
}

// The append itself: the name's line written at the record's end, with a
// line break first where the record's last line is unended. `size` is the
// record's length before the append, once the record is open.
void write_line(handle package_file, handle package, ref& size) {
    with(package_file.method("open"_n)("a"_n), [&](handle file) {
        size = file.method("tell"_n)();
        ref line = package.plus("\n"_n);
        if (size.truthy() && !ends_a_line(package_file)) line = "\n"_n.plus(line);
        file.method("write"_n)(line);
    });
}

// A failed append (a full disk) takes back what it wrote, once the file is
// closed and can write no more. Should that fail too, the next append starts
// a new line.
void cut_back(const scope& g, handle package_file, handle size) {
    if (size.is_null()) return;
    try {
        g("os"_n).method("truncate"_n)({package_file, size});
    } catch (const py_error&) {
        auto handled = g.except("OSError"_n);
    }
}

// with the record's lock: the append, taken back if it fails.
void append_line(const scope& g, handle package_file, handle package) {
    with(lock_of(g, package_file), [&](handle) {
        ref size;
        on_error([&] { write_line(package_file, package, size); }, [&] { cut_back(g, package_file, size); });
    });
}

constexpr const char* store_package_name_doc = R"(Store the installed package name in a text file in a platform-specific directory.

    Args:
        package (str): The name of the package to store.

    Raises:
        ValueError: If the package name contains a line break.
    )";

ref store_package_name(const scope& g, handle package) {
    // A line break would split one name into several records.
    if (g.isinstance(package, "str"_n) && (package.contains("\n"_n) || package.contains("\r"_n)))
        return raise_now(g("ValueError"_n)(cat({"Package name must not contain a line break: "_n, package.repr()})));
    ref storage_dir = storage_dir_of(g);
    try {
        storage_dir.method("mkdir"_n)({kw("parents"_n, true), kw("exist_ok"_n, true)});
    } catch (const py_error&) {
        auto [clause, handled] = g.except_clauses({"PermissionError"_n, "OSError"_n});
        if (clause == 0 && g("os"_n).method("access"_n)({g("CONFIG_PATH"_n), g("os"_n).attr("W_OK"_n)}).truthy()) {
            storage_dir = g("CONFIG_PATH"_n);
        } else {
            g("LOGGER"_n).method("error"_n)(failed_write_message(package, storage_dir, handled.error()));
            return none();
        }
    }
    ref package_file = storage_dir.truediv("installed_packages.txt"_n);
    try {
        append_line(g, package_file, package);
    } catch (const py_error&) {
        auto handled = g.except({"PermissionError"_n, "OSError"_n});
        g("LOGGER"_n).method("error"_n)(failed_write_message(package, package_file, handled.error()));
    }
    return none();
}

const fn_spec store_package_name_def = {
    .name = "store_package_name", .params = {"package"}, .doc = store_package_name_doc,
};

// attempt(), tried again for a while on Windows when it raises
// PermissionError: there a file cannot take the place of one that another
// process holds open (a run reading the record, which takes no lock, for the
// moments its read lasts), nor be opened while it is being replaced. Past
// LOCK_TIMEOUT seconds the error is raised as it is; elsewhere at once.
template <class Attempt>
ref retried_on_windows(const scope& g, Attempt attempt) {
    ref deadline;
    for (;;) {
        try {
            return attempt();
        } catch (const py_error&) {
            auto handled = g.except("PermissionError"_n);
            if (!g("os"_n).attr("name"_n).eq("nt"_n)) handled.reraise();
            ref time = g.import("time"_n);
            if (deadline.is_null()) deadline = time.method("monotonic"_n)().plus(g("LOCK_TIMEOUT"_n));
            if (!time.method("monotonic"_n)().lt(deadline)) handled.reraise();
            time.method("sleep"_n)(0.01_f);
        }
    }
}

constexpr const char* read_stored_packages_doc = R"(Read the list of installed packages from the platform-specific data file.

    Returns:
        set: The names of the installed packages.

    Raises:
        FileNotFoundError: If the installed packages file does not exist.
    )";

ref read_stored_packages(const scope& g) {
    // The per-user record and the fallback beside this module, whichever exist.
    ref package_files = list({storage_dir_of(g).truediv("installed_packages.txt"_n),
                              g("CONFIG_PATH"_n).truediv("installed_packages.txt"_n)});
    ref packages = new_list();
    bool found = false;
    for (ref& package_file : iterate(package_files)) {
        if (!package_file.method("exists"_n)().truthy()) continue;
        found = true;
        with(retried_on_windows(g, [&] { return package_file.method("open"_n)("r"_n); }), [&](handle file) {
            for (ref& line : iterate(file))
                if (line.method("strip"_n)().truthy()) append(packages, line.method("strip"_n)());
        });
    }
    if (!found) return raise_now(g("FileNotFoundError"_n)("No stored package file found."_n));
    return g("set"_n)(packages);
}

const fn_spec read_stored_packages_def = {
    .name = "read_stored_packages", .doc = read_stored_packages_doc,
};

constexpr const char* remove_package_name_doc = R"(Remove a single package name from the installed packages file.

    Args:
        package (str): The package name to remove.
    )";

ref remove_package_name(const scope& g, handle package) {
    ref package_files = list({storage_dir_of(g).truediv("installed_packages.txt"_n),
                              g("CONFIG_PATH"_n).truediv("installed_packages.txt"_n)});
    for (ref& package_file : iterate(package_files)) {
        if (!package_file.method("exists"_n)().truthy()) continue;
        with(lock_of(g, package_file), [&](handle) {
            ref packages = new_list();
            with(package_file.method("open"_n)("r"_n), [&](handle file) {
                for (ref& line : iterate(file))
                    if (line.method("strip"_n)().ne(package)) append(packages, line.method("strip"_n)());
            });
            ref content =
                packages.truthy() ? "\n"_n.method("join"_n)(packages).plus("\n"_n) : ref::borrow(""_n);
            // The kept names go to a temporary file beside the record, which
            // then takes the record's place in one step: an interrupted
            // rewrite leaves the old record whole, and the temporary file is
            // not named as one. Only the lock's holder writes it, so one name
            // serves, and one left by a killed run is simply written over.
            ref temp_file = package_file.method("with_name"_n)(cat({"."_n, package_file.attr("name"_n), ".tmp"_n}));
            ref temp = temp_file.method("open"_n)("w"_n);
            on_error(
                [&] {
                    with(temp, [&](handle file) { file.method("write"_n)(content); });
                    retried_on_windows(g, [&] { return g("os"_n).method("replace"_n)({temp_file, package_file}); });
                },
                [&] { temp_file.method("unlink"_n)(kw("missing_ok"_n, true)); });
        });
    }
    return none();
}

const fn_spec remove_package_name_def = {
    .name = "remove_package_name", .params = {"package"}, .doc = remove_package_name_doc,
};

void exec(module_builder& m) {
    m.doc("Utilities to handle appdirs and store application data.");
    m.import("logging");
    m.import("os");
    m.from("pathlib", {"Path"});
    m.from("platformdirs", {"user_data_dir"});

    m.set("APP_NAME", "KRAXO-Installer"_n);
    m.set("APP_AUTHOR", "Taloquin"_n);
    m.set("LOGGER", m.g("logging"_n).method("getLogger"_n)(m.g("__name__"_n)));
    m.set("CONFIG_PATH", m.g("Path"_n)(m.g("__file__"_n)).method("resolve"_n)().attr("parent"_n));
    // Seconds a store or a removal waits for another run's change of the
    // record; past that the store is logged as failed and the removal raises.
    m.set("LOCK_TIMEOUT", 10_i);

    m.def<store_package_name>(store_package_name_def);
    m.def<read_stored_packages>(read_stored_packages_def);
    m.def<remove_package_name>(remove_package_name_def);
}

}  // namespace

KX_MODULE(storelet, exec)

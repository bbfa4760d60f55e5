// kxprobe: the binding core's own test module. Each function writes one
// Python construct as a module body writes it, in the spelling the phrasebook
// at the top of kxbind.hpp gives; tests/test_kxbind.py runs each beside its
// twin, the same Python written as a plain def, and compares what the two
// return, raise, print and call. Built by the dev and test builds only
// (meson.options); a release never contains it.
#include <kxbind.hpp>

namespace {

using namespace kx;

// ---------------------------------------------------------------------------
// Globals and builtins, read at call time

ref lookup(const scope& g, handle x) { return g("convert"_n)({x, kw("limit"_n, g("LIMIT"_n))}); }

// exec registers lookup under this spec. The body looks up "convert" and the keyword value "LIMIT"
// through g on each call, so rebinding either name in the module changes what the next call uses.
const fn_spec lookup_def = {.name = "lookup", .params = {"x"}};

ref size(const scope& g, handle x) { return g.len(x); }

const fn_spec size_def = {.name = "size", .params = {"x"}};

// The checks run in order, so a str never reaches the container test. Only the second check names
// several classes: a list, tuple or dict gives "container", and anything else gives "other".
ref kind(const scope& g, handle x) {
    if (g.isinstance(x, "str"_n)) return ref::borrow("str"_n);
    if (g.isinstance(x, "list"_n, "tuple"_n, "dict"_n)) return ref::borrow("container"_n);
    return ref::borrow("other"_n);
}

const fn_spec kind_def = {.name = "kind", .params = {"x"}};

ref has_upper(const scope& g, handle x) { return ref::borrow(g.hasattr(x, "upper"_n) ? "yes"_n : "no"_n); }

const fn_spec has_upper_def = {.name = "has_upper", .params = {"x"}};

// print's result is dropped and None is returned, as a plain def without a return statement gives
// it.
ref show(const scope& g, handle x) {
    g.print(x);
    return none();
}

const fn_spec show_def = {.name = "show", .params = {"x"}};

// ---------------------------------------------------------------------------
// Attributes and method calls

ref attribute(const scope&, handle obj) { return obj.attr("value"_n); }

const fn_spec attribute_def = {.name = "attribute", .params = {"obj"}};

ref starts(const scope&, handle obj, handle prefix) { return obj.method("startswith"_n)(prefix); }

const fn_spec starts_def = {.name = "starts", .params = {"obj", "prefix"}};

ref stripped(const scope&, handle obj) { return obj.method("strip"_n)(); }

const fn_spec stripped_def = {.name = "stripped", .params = {"obj"}};

// The list is changed in place and append's own result is dropped. The same object comes back
// through ref::borrow, so the caller can see that it was mutated.
ref appended(const scope&, handle obj, handle item) {
    obj.method("append"_n)(item);
    return ref::borrow(obj);
}

const fn_spec appended_def = {.name = "appended", .params = {"obj", "item"}};

// The keyword is passed beside the positional separator, so "a:b:c" split on ":" gives ["a",
// "b:c"].
ref split_once(const scope&, handle obj, handle separator) {
    return obj.method("split"_n)({separator, kw("maxsplit"_n, 1_i)});
}

const fn_spec split_once_def = {.name = "split_once", .params = {"obj", "separator"}};

ref module_call(const scope& g, handle x) { return g("tools"_n).method("convert"_n)(x); }

const fn_spec module_call_def = {.name = "module_call", .params = {"x"}};

// ---------------------------------------------------------------------------
// Python's order of evaluation: a call's arguments, a display's items and an
// f-string's pieces left to right, a method looked up before its arguments

ref ordered(const scope& g, handle obj, handle a, handle b) {
    // The method is looked up before any argument is evaluated, and the braced list then runs
    // first(a), second(b) and third(a) in that order, as Python evaluates a call.
    return obj.method("report"_n)({g("first"_n)(a), g("second"_n)(b), kw("key"_n, g("third"_n)(a))});
}

const fn_spec ordered_def = {.name = "ordered", .params = {"obj", "a", "b"}};

ref displays(const scope& g, handle a, handle b) {
    // Each display evaluates its items left to right. The dict takes each key before its value, so
    // the calls run first(a), second(b), first(b), second(a); the one-item set is built with
    // set_add.
    ref pair = tuple({g("first"_n)(a), g("second"_n)(b)});
    ref items = list({g("first"_n)(b), g("second"_n)(a)});
    ref table = dict({{g("first"_n)(a), g("second"_n)(b)}, {g("first"_n)(b), g("second"_n)(a)}});
    ref single = new_set();
    set_add(single, g("first"_n)(a));
    return tuple({pair, items, table, single});
}

const fn_spec displays_def = {.name = "displays", .params = {"a", "b"}};

// Each piece is turned into text as soon as it is evaluated, so first(a)'s result is formatted
// before second(b) is called.
ref formatted(const scope& g, handle a, handle b) { return cat({g("first"_n)(a), " and "_n, g("second"_n)(b)}); }

const fn_spec formatted_def = {.name = "formatted", .params = {"a", "b"}};

// ---------------------------------------------------------------------------
// raise, try/except, try/finally, with

ref fail(const scope& g, handle message) { return raise_now(g("ProbeError"_n)(message)); }

// raise_now sets the new ProbeError instance without a C++ throw and returns the null ref, which
// the function's entry passes on as the raised exception.
const fn_spec fail_def = {.name = "fail", .params = {"message"}};

ref parse_or(const scope& g, handle text, handle otherwise) {
    // try_call reports failure as a null ref with the exception still pending, and g.except needs
    // that pending exception. A ValueError, which includes ProbeError, is handled; any other class
    // is raised again. handled stays alive through fallback, so anything fallback raises is
    // chained to the ValueError.
    ref value = g("parse"_n).try_call(text);
    if (value.is_null()) {
        auto handled = g.except("ValueError"_n);
        return g("fallback"_n)(otherwise);
    }
    return value;
}

const fn_spec parse_or_def = {.name = "parse_or", .params = {"text", "otherwise"}};

ref guarded(const scope& g, handle x) {
    try {
        return g("step"_n)(x);
    } catch (const py_error&) {
        // The two names are looked up only now, after step has failed. If neither class matches,
        // except throws again out of this catch. handled.error() is what `except (KeyError,
        // IndexError) as e` binds.
        auto handled = g.except({"KeyError"_n, "IndexError"_n});
        return g("recover"_n)(handled.error());
    }
}

const fn_spec guarded_def = {.name = "guarded", .params = {"x"}};

ref clauses(const scope& g, handle x) {
    try {
        return g("step"_n)(x);
    } catch (const py_error&) {
        // The clauses are tried in order, so KeyError and IndexError, both subclasses of
        // LookupError, take clause 0. A ValueError takes clause 1: undo runs while it is handled,
        // and then a bare raise sends it on unchanged.
        auto [clause, handled] = g.except_clauses({"LookupError"_n, "ValueError"_n});
        if (clause == 0) return g("recover"_n)(handled.error());
        g("undo"_n)(x);
        handled.reraise();
    }
}

const fn_spec clauses_def = {.name = "clauses", .params = {"x"}};

ref cleaned(const scope& g, handle x) {
    // cleanup runs after step returns. If step fails instead, cleanup runs while step's exception
    // is handled and that exception is then raised again; whatever cleanup raises replaces it,
    // chained to it.
    return try_finally([&] { return g("step"_n)(x); }, [&] { g("cleanup"_n)(x); });
}

const fn_spec cleaned_def = {.name = "cleaned", .params = {"x"}};

ref undone(const scope& g, handle x) {
    // undo runs only when step raises, and the exception then propagates. On success step's result
    // is returned with no undo.
    return on_error([&] { return g("step"_n)(x); }, [&] { g("undo"_n)(x); });
}

const fn_spec undone_def = {.name = "undone", .params = {"x"}};

ref within(const scope& g, handle cm, handle x) {
    // step is called as step(value, x). If it raises and __exit__ returns a true value, with()
    // returns normally and this None is what comes back.
    ref result = none();  // where __exit__ suppresses the exception
    with(cm, [&](handle value) { result = g("step"_n)({value, x}); });
    return result;
}

const fn_spec within_def = {.name = "within", .params = {"cm", "x"}};

// ---------------------------------------------------------------------------
// Recursion, defaults, a rebound parameter, a closure, import

ref recurse(const scope& g, handle depth) { return g("descend"_n)(depth.plus(1_i)); }

// descend is looked up on every call, so it can call back into recurse through the module's
// namespace.
const fn_spec recurse_def = {.name = "recurse", .params = {"depth"}};

ref greet(const scope&, handle name, handle greeting) { return cat({greeting, ", "_n, name, "!"_n}); }

// The default is GREETING's value, read through the builder, as Python evaluates a default once at
// def time. exec sets GREETING before it registers greet.
const fn_spec greet_def = {
    .name = "greet",
    .params = {"name", "greeting"},
    .defaults = [](module_builder& m) { return tuple({m.g("GREETING"_n)}); },
};

ref rebind(const scope&, local value, handle extra) {
    // The parameter is a local that can be rebound. "abc" with "d" becomes "ab", then "abd". A
    // falsy list skips the slice, so iadd then extends the caller's own list, as `value += extra`
    // would.
    if (value.truthy()) value = value[slice(none(), -1_i)];
    value = value.iadd(extra);
    return value;
}

const fn_spec rebind_def = {.name = "rebind", .params = {"value", "extra"}};

// def add(x), nested in make_adder; cell 0 is its `base`.
ref add(const scope& g, handle x) { return g.cell(0).plus(x); }

const fn_spec add_def = {.name = "add", .params = {"x"}, .qualname = "make_adder.<locals>.add"};

// base becomes the closure's cell 0, the one add reads.
ref make_adder(const scope& g, handle base) { return closure<add>(g, add_def, base); }

const fn_spec make_adder_def = {.name = "make_adder", .params = {"base"}};

ref imported(const scope& g) { return g.import("os.path"_n); }

const fn_spec imported_def = {.name = "imported"};

// ---------------------------------------------------------------------------
// Iteration and unpacking; new containers

ref converted(const scope& g, handle items) {
    ref result = new_list();
    // An exact list is walked by index, and its length is read again at each step. Items that
    // convert appends to the list are therefore visited too, as Python's list iterator visits
    // them.
    for (ref& item : iterate(items)) append(result, g("convert"_n)(item));
    return result;
}

const fn_spec converted_def = {.name = "converted", .params = {"items"}};

ref distinct(const scope& g, handle items) {
    ref result = new_set();
    for (ref& item : iterate(items)) set_add(result, g("convert"_n)(item));
    return result;
}

const fn_spec distinct_def = {.name = "distinct", .params = {"items"}};

ref swapped(const scope&, handle pair) {
    // An exact tuple or list of length 2 is taken item by item; anything else is unpacked through
    // iter(). Passing (1, 2, 3) raises "too many values to unpack (expected 2, got 3)" on 3.14 and
    // later, and "(expected 2)" on earlier versions.
    auto [a, b] = unpack<2>(pair);
    return tuple({b, a});
}

const fn_spec swapped_def = {.name = "swapped", .params = {"pair"}};

ref inverted(const scope&, handle mapping) {
    ref result = new_dict();
    for (ref& item : iterate(mapping.method("items"_n)())) {
        // Moving the item drops it once it is unpacked, so the items() iterator can reuse its
        // pair. Values become keys, so {"a": 1, "b": 1} gives {1: "b"}: the later key wins.
        auto [key, value] = unpack<2>(std::move(item));
        set_item(result, value, key);
    }
    return result;
}

const fn_spec inverted_def = {.name = "inverted", .params = {"mapping"}};

// ---------------------------------------------------------------------------
// Constants, operators, a typed parameter

ref constants(const scope&) { return tuple({"text"_n, 400_i, -1_i, 0.3_f, bytes("\r"), true, false, none()}); }

const fn_spec constants_def = {.name = "constants"};

ref compare(const scope&, handle a, handle b) {
    // The first two entries are the rich-comparison results themselves. The last three are "ne",
    // "gt" and "ge", or an empty string where the test is false.
    return tuple({a.compare(b, Py_EQ), a.compare(b, Py_LT), a.ne(b) ? "ne"_n : ""_n, a.gt(b) ? "gt"_n : ""_n,
                  a.ge(b) ? "ge"_n : ""_n});
}

const fn_spec compare_def = {.name = "compare", .params = {"a", "b"}};

ref arithmetic(const scope&, handle a, handle b) {
    // plus makes a new object, so iadd changes only total and never a. For 3 and 2 the result is
    // (7, 1.5); for lists, a stays unchanged.
    ref total = a.plus(b);
    total = total.iadd(b);
    return tuple({total, a.truediv(b)});
}

const fn_spec arithmetic_def = {.name = "arithmetic", .params = {"a", "b"}};

ref subscript(const scope&, handle obj, handle key) { return tuple({obj[key], obj[slice(none(), -1_i)]}); }

const fn_spec subscript_def = {.name = "subscript", .params = {"obj", "key"}};

// cell 0: the tuple (1, 2, 3), folded into a constant as Python folds it
ref truth(const scope& g, handle x, handle container) {
    // g.cell(0) is the constant tuple (1, 2, 3). For x=2 and container [2], the result is (False,
    // False, True, True, "yes").
    return tuple({boolean(!x.truthy()), boolean(x.is_none()), boolean(container.contains(x)),
                  boolean(g.cell(0).contains(x)), x.truthy() ? "yes"_n : "no"_n});
}

const fn_spec truth_def = {
    .name = "truth",
    .params = {"x", "container"},
    .cells = [](module_builder&) { return tuple({tuple({1_i, 2_i, 3_i})}); },
};

ref typed(const scope&, handle text) {
    require_exact(text, &PyUnicode_Type, "text", "str");
    return ref::borrow(text);
}

const fn_spec typed_def = {.name = "typed", .params = {"text"}, .annotations = {{"text", "str"}}};

void exec(module_builder& m) {
    // Module-level statements run in this order. ProbeError is made with ValueError as its base,
    // which is why parse_or's `except ValueError` also catches it.
    m.doc("The binding core's constructs, one function each, for its tests.");
    m.import("sys");
    m.from("os", {"sep"});
    m.set("LIMIT", 10_i);
    m.set("GREETING", "Hello"_n);
    m.exception("ProbeError", PyExc_ValueError, "An error the probe raises.");
    // Each def binds the function under its spec's name. greet's default reads GREETING, which is
    // set above.
    m.def<lookup>(lookup_def);
    m.def<size>(size_def);
    m.def<kind>(kind_def);
    m.def<has_upper>(has_upper_def);
    m.def<show>(show_def);
    m.def<attribute>(attribute_def);
    m.def<starts>(starts_def);
    m.def<stripped>(stripped_def);
    m.def<appended>(appended_def);
    m.def<split_once>(split_once_def);
    m.def<module_call>(module_call_def);
    m.def<ordered>(ordered_def);
    m.def<displays>(displays_def);
    m.def<formatted>(formatted_def);
    m.def<fail>(fail_def);
    m.def<parse_or>(parse_or_def);
    m.def<guarded>(guarded_def);
    m.def<clauses>(clauses_def);
    m.def<cleaned>(cleaned_def);
    m.def<undone>(undone_def);
    m.def<within>(within_def);
    m.def<recurse>(recurse_def);
    m.def<greet>(greet_def);
    m.def<rebind>(rebind_def);
    m.def<make_adder>(make_adder_def);
    m.def<imported>(imported_def);
    m.def<converted>(converted_def);
    m.def<distinct>(distinct_def);
    m.def<swapped>(swapped_def);
    m.def<inverted>(inverted_def);
    m.def<constants>(constants_def);
    m.def<compare>(compare_def);
    m.def<arithmetic>(arithmetic_def);
    m.def<subscript>(subscript_def);
    m.def<truth>(truth_def);
    m.def<typed>(typed_def);
}

}  // namespace

KX_MODULE(kxprobe, exec)

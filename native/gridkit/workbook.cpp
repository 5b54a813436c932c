// Entry points for a whole workbook: the table keys of a workbook file, and
// every table of a set of sheets tidied and cleaned, up to eight at a time.
//
// Table keys are "<sanitised sheet>_table<n>". Two sheets whose names sanitise
// alike would share keys; a repeated key takes the first free "_<k>" suffix
// (k = 2, 3, ...), in table order, so every table keeps an entry of its own.
// Both entry points give the same keys for the same workbook.
#include "gridkit.hpp"

#include <cstdarg>
#include <vector>

namespace vantorel::gridkit {
namespace {

// pandas.ExcelFile, which workbook_keys opens over an already loaded openpyxl workbook.
LazyAttr excel_file{"pandas", "ExcelFile"};

// position is the 0-based index of the table in find_tables' result; the key uses position + 1, so
// position 0 gives "<sanitised name>_table1". The %S format calls str() on the sanitised name and
// the number.
nb::object table_key(nb::handle sheet_name, nb::handle position) {
    nb::object safe = module_attr(module_name, "_sanitize_name")(sheet_name);
    nb::object number = steal_or_throw(PyNumber_Add(position.ptr(), nb::int_(1).ptr()));
    return steal_or_throw(PyUnicode_FromFormat("%S_table%S", safe.ptr(), number.ptr()));
}

// Returns key itself when unused, otherwise tries key_2, key_3, and so on: with "X_table1" and
// "X_table1_2" already taken, a third "X_table1" becomes "X_table1_3". The chosen key is added to
// used, so the order of calls decides which table gets the suffix.
nb::object unique_key(nb::handle key, nb::set& used) {
    nb::object candidate = nb::borrow(key);
    for (long long k = 2; used.contains(candidate); ++k)
        candidate = steal_or_throw(PyUnicode_FromFormat("%U_%lld", key.ptr(), k));
    used.add(candidate);
    return candidate;
}

// A frame counts as having no rows when pandas calls it empty (no rows or no columns) or its
// length, its row count, is below one.
bool has_no_rows(nb::handle table) {
    return truthy(table.attr("empty")) || length(table) < 1;
}

// printf-style text through PyUnicode_FromFormatV: %U takes a str, %S calls str(), %zd takes a
// Py_ssize_t. A failure to format becomes a Python exception.
nb::object format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    PyObject* text = PyUnicode_FromFormatV(fmt, args);
    va_end(args);
    return steal_or_throw(text);
}

// The keys of every table of an open workbook, its sheets in workbook order.
nb::list workbook_keys(nb::handle workbook) {
    nb::tuple sheet_names = snapshot(workbook.attr("sheetnames"));
    // pandas reads each sheet from the workbook already open, with the reader
    // it would choose for the file itself: the file is not parsed again
    // (shared strings, styles) for every sheet.
    nb::object excel = excel_file(workbook, nb::arg("engine") = "openpyxl");
    nb::list keys;
    nb::set used;
    for (nb::handle name : sheet_names) {
        // header=None keeps the first row as data, so it is not turned into column labels and
        // stays inside the cells find_tables searches.
        nb::object sheet = excel.attr("parse")(nb::arg("sheet_name") = name, nb::arg("header") = nb::none());
        nb::tuple tables = snapshot(find_tables(sheet));
        for (Py_ssize_t t = 0; t < (Py_ssize_t)tables.size(); ++t) {
            // Skipped tables still use up their position: if table 0 is empty and table 1 is not,
            // the key ends in "_table2", the same number tidy_excel_data gives it.
            if (has_no_rows(PyTuple_GET_ITEM(tables.ptr(), t))) continue;
            keys.append(unique_key(table_key(name, nb::int_(t)), used));
        }
    }
    return keys;
}

nb::object analyze_excel_structure(nb::handle file_path) {
    nb::object openpyxl = import_module("openpyxl");
    try {
        // read_only streams the sheets, and data_only gives the cached values of formula cells
        // rather than the formulas.
        nb::object workbook = openpyxl.attr("load_workbook")(
            file_path, nb::arg("read_only") = true, nb::arg("data_only") = true);
        nb::list keys = closing(workbook, [&] { return workbook_keys(workbook); });
        // A workbook with no non-empty table still yields one key, "table1", the same fallback key
        // tidy_excel_data uses.
        if (PyList_GET_SIZE(keys.ptr()) == 0) keys.append("table1");
        return std::move(keys);
    } catch (nb::python_error& e) {
        // Only Exception subclasses give the fallback list; KeyboardInterrupt and SystemExit
        // propagate.
        if (!e.matches(PyExc_Exception)) throw;
        nb::object text = error_text(e);
        print_text(format("analyze_excel_structure failed: %U", text.ptr()));
        nb::list fallback;
        fallback.append("table1");
        return std::move(fallback);
    }
}

// One table: tidied when asked, then cleaned for Parquet. Every Exception is
// this table's own: it prints and yields no frame. The key is None when the
// failure came before the key existed.
nb::object process_single_table(nb::handle table_info, nb::handle apply_tidying) {
    nb::object key = nb::none();
    try {
        // table_info may be any sequence of exactly three items; a wrong count raises ValueError,
        // which the handler below turns into this table's failure.
        nb::object fields = steal_or_throw(PySequence_Tuple(table_info.ptr()));
        if (PyTuple_GET_SIZE(fields.ptr()) != 3)
            raise_error(PyExc_ValueError, "expected 3 values to unpack, got %zd",
                        PyTuple_GET_SIZE(fields.ptr()));
        nb::object sheet_name = nb::borrow(PyTuple_GET_ITEM(fields.ptr(), 0));
        nb::object position = nb::borrow(PyTuple_GET_ITEM(fields.ptr(), 1));
        nb::object table = nb::borrow(PyTuple_GET_ITEM(fields.ptr(), 2));
        // This key is built without unique_key, so for duplicate names it can differ from the key
        // tidy_excel_data stores; the caller uses only the frame of the returned pair and keeps
        // its own keys.
        key = table_key(sheet_name, position);

        nb::object shape = str_of(table.attr("shape"));
        print_text(format("Processing table '%U' (shape: %U)", key.ptr(), shape.ptr()));
        if (truthy(apply_tidying)) {
            print_text(format("Applying tidying to '%U'...", key.ptr()));
            // _clean_excel_df_with_tidying is looked up at call time, so a replaced module
            // function is used; it must return a two-item sequence (table, feedback).
            nb::object outcome = module_attr(module_name, "_clean_excel_df_with_tidying")(table);
            nb::object pair = steal_or_throw(PySequence_Tuple(outcome.ptr()));
            if (PyTuple_GET_SIZE(pair.ptr()) != 2)
                raise_error(PyExc_ValueError, "tidying must give (table, feedback)");
            table = nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 0));
            nb::object feedback = nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 1));
            if (truthy(feedback))
                print_text(format("Tidying feedback for '%U': %S", key.ptr(), feedback.ptr()));
        }
        // Tidying may leave no rows; the pair then carries None, which tidy_excel_data replaces
        // with an empty DataFrame.
        if (has_no_rows(table)) {
            print_text(format("Table '%U' is empty after tidying/processing", key.ptr()));
            return nb::make_tuple(key, nb::none());
        }
        // _clean_dataframe_for_parquet is also looked up at call time.
        return nb::make_tuple(key, module_attr(module_name, "_clean_dataframe_for_parquet")(table));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        nb::object text = error_text(e);
        // The message reads table_info again, which may be what failed; if it cannot be indexed or
        // the position cannot have 1 added, a shorter message is printed instead. The number
        // printed is 1-based, as in the key.
        try {
            nb::object position = nb::handle(table_info)[1];
            nb::object number = steal_or_throw(PyNumber_Add(position.ptr(), nb::int_(1).ptr()));
            nb::object sheet_name = nb::handle(table_info)[0];
            print_text(format("Critical error processing table %S in sheet '%S': %U", number.ptr(),
                              sheet_name.ptr(), text.ptr()));
        } catch (nb::python_error& inner) {
            if (!inner.matches(PyExc_Exception)) throw;
            print_text(format("Critical error processing table: %U", text.ptr()));
        }
        // key is still None here when the failure came before the key was built.
        return nb::make_tuple(key, nb::none());
    }
}

// The nested per-table function is one object for every call: it keeps no
// state of a call, and a node function's description lives for the process.
nb::object per_table_function() {
    // Built once and held for the life of the process; the stored reference is never released.
    static PyObject* function = nullptr;
    if (!function) {
        nb::object f = make_function(nb::str("vantorel.collection.gridkit"), "process_single_table",
                                     process_single_table,
                                     {{"table_info", "tuple"}, {"apply_tidying", "bool"}}, "tuple",
                                     "One table tidied (when asked) and cleaned for Parquet: "
                                     "(table key, DataFrame or None).",
                                     "tidy_excel_data.<locals>.process_single_table");
        // Checked again because make_function can run Python code, during which another thread may
        // store a function first; the first stored one is kept and the extra object is dropped.
        if (!function) function = f.release().ptr();
    }
    return nb::borrow(function);
}

struct TableEntry {
    nb::object info;  // (sheet name, position, table)
    nb::object key;
};

// Runs the per-table function over the entries on up to eight threads. Executor.map yields results
// in input order, so outcome i belongs to entry i whatever order the threads finish in; reading
// the iterator re-raises an exception that escaped a worker.
nb::object run_pool(nb::handle entries, nb::handle apply_tidying) {
    nb::object futures = import_module("concurrent.futures");
    nb::object partial = import_module("functools").attr("partial");
    nb::object process = partial(per_table_function(), nb::arg("apply_tidying") = apply_tidying);
    nb::object pool = futures.attr("ThreadPoolExecutor")(nb::arg("max_workers") = 8);
    // __enter__ and __exit__ are called by hand, mirroring a with block around map.
    pool.attr("__enter__")();
    nb::object results;
    try {
        results = steal_or_throw(PySequence_List(pool.attr("map")(process, entries).ptr()));
    } catch (nb::python_error& e) {
        // Leaving the block waits for every worker, also on the way out.
        nb::object type = nb::borrow(e.type()), value = nb::borrow(e.value()),
                   traceback = nb::borrow(e.traceback());
        // The executor's exit waits for the running workers before the original error is rethrown.
        pool.attr("__exit__")(type, value, traceback);
        throw;
    }
    // A normal exit also waits for every worker, so all outcomes are complete when this returns.
    pool.attr("__exit__")(nb::none(), nb::none(), nb::none());
    return results;
}

nb::object tidy_excel_data(nb::handle data, nb::handle apply_tidying) {
    // Both imports happen before any sheet is read, even when the pool is not used, so a failed
    // import raises before any work.
    import_module("concurrent.futures");
    import_module("functools");
    nb::list all_tables;

    nb::object flag = str_of(apply_tidying);
    print_text(format("tidy_excel_data starting. Apply tidying: %U", flag.ptr()));
    nb::object sheets = nb::borrow(data);
    // A single DataFrame is treated as the mapping {"sheet1": data}.
    if (is_dataframe(data)) {
        print_text(nb::str("tidy_excel_data received a single DataFrame. Converting to dict."));
        nb::dict single;
        single["sheet1"] = data;
        sheets = single;
    }
    nb::object names = steal_or_throw(PySequence_List(sheets.attr("keys")().ptr()));
    nb::object names_text = nb::repr(names);
    print_text(format("tidy_excel_data received data with sheets: %U", names_text.ptr()));

    for (nb::handle pair : snapshot(sheets.attr("items")())) {
        // Each item must be a (name, sheet) pair; anything else raises ValueError for the whole
        // call, not for one table.
        nb::tuple item = snapshot(pair);
        if (PyTuple_GET_SIZE(item.ptr()) != 2)
            raise_error(PyExc_ValueError, "a sheet mapping's items must be (name, DataFrame) pairs");
        nb::object name = nb::borrow(PyTuple_GET_ITEM(item.ptr(), 0));
        nb::object sheet = nb::borrow(PyTuple_GET_ITEM(item.ptr(), 1));
        nb::object shape = str_of(sheet.attr("shape"));
        print_text(format("Processing sheet '%S' with shape %U", name.ptr(), shape.ptr()));
        nb::tuple tables = snapshot(find_tables(sheet));
        const Py_ssize_t count = (Py_ssize_t)tables.size();
        print_text(format("Found %zd tables in sheet '%S'", count, name.ptr()));
        for (Py_ssize_t t = 0; t < count; ++t) {
            nb::handle table = PyTuple_GET_ITEM(tables.ptr(), t);
            if (has_no_rows(table)) {
                // t + 1 is the same 1-based number that table_key puts in the key.
                print_text(format("Skipping empty/small table %zd in sheet '%S'", t + 1, name.ptr()));
                continue;
            }
            // The 0-based position t is stored, and table_key adds 1 when it builds the key.
            all_tables.append(nb::make_tuple(name, t, table));
        }
    }
    nb::tuple found = snapshot(all_tables);
    const Py_ssize_t n = (Py_ssize_t)found.size();
    print_text(format("Total tables found: %zd", n));

    // Keys are settled here, in table order, so that each table has its own.
    std::vector<nb::object> keys;
    nb::set used;
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle info = PyTuple_GET_ITEM(found.ptr(), i);
        // Keys are built in the same order as found, so keys[i] pairs with outcome i however the
        // outcomes were produced.
        keys.push_back(unique_key(table_key(info[0], info[1]), used));
    }

    nb::dict result;
    nb::object outcomes;
    // The pool is used only for two or more tables; one table runs on this thread, and none gives
    // an empty list.
    if (n >= 2) {
        print_text(format("Using ThreadPoolExecutor for %zd tables", n));
        outcomes = run_pool(found, apply_tidying);
    } else {
        print_text(nb::str("Using sequential processing for single table"));
        nb::list sequential;
        for (Py_ssize_t i = 0; i < n; ++i)
            sequential.append(process_single_table(PyTuple_GET_ITEM(found.ptr(), i), apply_tidying));
        outcomes = sequential;
    }
    // Guards the indexing below: exactly one outcome per table, in order.
    if (!PyList_Check(outcomes.ptr()) || PyList_GET_SIZE(outcomes.ptr()) != n)
        raise_error(PyExc_RuntimeError, "the pool did not give one outcome per table");
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object outcome = nb::borrow(PyList_GET_ITEM(outcomes.ptr(), i));
        if (!PyTuple_Check(outcome.ptr()) || PyTuple_GET_SIZE(outcome.ptr()) != 2)
            raise_error(PyExc_TypeError, "a table's outcome must be a (key, DataFrame) pair");
        nb::object frame = nb::borrow(PyTuple_GET_ITEM(outcome.ptr(), 1));
        // A None frame is left out here and given an empty frame in the next loop.
        if (!frame.is_none()) result[keys[i]] = frame;
    }

    // Called with no arguments, the DataFrame type gives a new empty frame for each missing key.
    nb::handle empty_frame_type = dataframe_type();
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (result.contains(keys[i])) continue;
        print_text(format("Key '%U' missing from result, providing empty fallback", keys[i].ptr()));
        result[keys[i]] = empty_frame_type();
    }
    // Each of the n unique keys was filled above, so the result is empty only when no table was
    // found, and then the single key "table1" is used.
    if (result.size() == 0) {
        print_text(nb::str("No tables found at all, returning fallback 'table1'"));
        result["table1"] = empty_frame_type();
    }
    // list(result) gives the keys in insertion order, which is table order.
    nb::object keys_text = nb::repr(steal_or_throw(PySequence_List(result.ptr())));
    print_text(format("tidy_excel_data finished. Returning keys: %U", keys_text.ptr()));
    return std::move(result);
}

}  // namespace

void register_workbook(nb::module_& m) {
    def(m, "analyze_excel_structure", analyze_excel_structure, {{"file_path", "str"}}, "List[str]",
        "The table keys of a workbook file, or [\"table1\"] when it cannot be read or holds no table.");
    def(m, "tidy_excel_data", tidy_excel_data,
        {{"data", "Dict[str, pd.DataFrame]"}, {"apply_tidying", "bool", true}}, "Dict[str, pd.DataFrame]",
        "Every table of the sheets, tidied (when asked) and cleaned for Parquet, by table key; an "
        "empty DataFrame for a table that produced nothing, {\"table1\": empty} when none was found.");
}

}  // namespace vantorel::gridkit

// Runs a compiled pipeline on one engine and answers with the tidy table or a
// boxed failure report meant to be handed back to the language model.
#include "sheetflow.hpp"

#include <string>

namespace vantorel::sheetflow {
namespace {

// Builds a TidyEngine over the given frame, calls each pipeline step's named operation with the
// step's arguments as keywords, then validates the result. run writes the index and step about to
// execute into variables owned by execute_pipeline. When an Exception subclass escapes,
// failure_report can then name that step, describe the engine's frame at that moment and list the
// logged steps. A completed run returns a dict with status success, the frame and its warnings; an
// empty result or a caught error returns status retry with one text report, the failed step and
// the current columns and shape.
LazyAttr format_exception{"traceback", "format_exception"};

constexpr const char* empty_result_text = "Result DataFrame is empty (0 rows) — pipeline produced no data";

// One horizontal rule: the two corner characters around 66 double-line characters, ending in a
// newline.
std::string border(const char* left, const char* right) {
    std::string line = left;
    for (int i = 0; i < 66; ++i) line += "═";
    line += right;
    line += "\n";
    return line;
}

std::string text(nb::handle value) { return utf8_of(value); }

// Steps may only call the engine's operations: never its constructor, its
// logging hook or any other attribute.
nb::object operation_of(nb::handle engine, nb::handle name) {
    if (PyUnicode_Check(name.ptr())) {
        for (const char* op : operation_names)
            if (equals_text(name, op)) return engine.attr(name);
        // A listed name returns the bound method. An unlisted string the engine does have raises
        // AttributeError naming it, while an unlisted name it lacks, or a non-string, falls
        // through to the lookup below.
        int exists = PyObject_HasAttr(engine.ptr(), name.ptr());
        if (exists)
            raise_error(PyExc_AttributeError, "'%U' is not an operation of TidyEngine", name.ptr());
    }
    // Anything else fails as the interpreter's own attribute lookup does.
    return steal_or_throw(PyObject_GetAttr(engine.ptr(), name.ptr()));
}

void call_step(nb::handle engine, nb::handle step) {
    nb::object func = operation_of(engine, step.attr("function_name"));
    nb::object arguments = step.attr("arguments");
    nb::dict kwargs;
    // Merging into a fresh dict leaves step.arguments untouched. A non-mapping makes PyDict_Merge
    // raise AttributeError, which becomes the TypeError the interpreter gives for f(**x); any
    // other error propagates.
    if (PyDict_Merge(kwargs.ptr(), arguments.ptr(), 1) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error_already_set();
        PyErr_Clear();
        nb::object qualname = getattr_or(func, "__qualname__", nb::str("function"));
        raise_error(PyExc_TypeError, "%S() argument after ** must be a mapping, not %s", qualname.ptr(),
                    Py_TYPE(arguments.ptr())->tp_name);
    }
    // Non-string keys are refused before the call, as a call with ** would refuse them.
    for (nb::handle key : kwargs.keys())
        if (!PyUnicode_Check(key.ptr())) raise_error(PyExc_TypeError, "keywords must be strings");
    steal_or_throw(PyObject_Call(func.ptr(), nb::tuple().ptr(), kwargs.ptr()));
}

nb::dict retry_form(nb::handle report, nb::handle failed_step, nb::handle failed_function, nb::handle df) {
    nb::dict result;
    nb::list errors;
    errors.append(report);
    result["errors"] = errors;
    result["status"] = "retry";
    result["failed_step"] = failed_step;
    result["failed_function"] = failed_function;
    result["current_columns"] = new_list(df.attr("columns"));
    result["current_shape"] = df.attr("shape");
    return result;
}

// Runs every step, then checks the result; errors leave through exceptions.
nb::dict run(nb::handle pipeline, nb::handle engine, Py_ssize_t& current_idx, nb::object& current_step) {
    Py_ssize_t idx = 0;
    for (nb::handle step : pipeline.attr("steps")) {
        // Set before the call, so if the step raises, execute_pipeline still knows which step and
        // zero-based index failed.
        current_idx = idx++;
        current_step = nb::borrow(step);
        call_step(engine, step);
    }
    nb::object result_df = engine.attr("get_result")();
    nb::list warnings;
    if (truthy(result_df.attr("empty"))) {
        logger.warning("Post-validation: %s", nb::str(empty_result_text));
        // failed_step here equals the step count, one past the last index, and failed_function is
        // post_validation.
        return retry_form(nb::str(empty_result_text), nb::int_(length(pipeline.attr("steps"))),
                          nb::str("post_validation"), result_df);
    }
    nb::tuple labels = snapshot(result_df.attr("columns"));
    nb::list unnamed;
    for (nb::handle label : labels)
        if (starts_with_text(str_of(label), "Unnamed:") || starts_with_text(str_of(label), "__col_"))
            unnamed.append(label);
    if (nb::len(unnamed) > 0) warnings.append(nb::str("Unnamed columns remain: ") + str_of(unnamed));

    // keep=False marks every copy of a repeated label, and all such columns are skipped by the
    // all-NaN check below.
    nb::object repeated = result_df.attr("columns").attr("duplicated")(nb::arg("keep") = false).attr("tolist")();
    nb::list all_nan_cols;
    Py_ssize_t n = (Py_ssize_t)nb::len(labels);
    // Columns are read by position against the label snapshot, so a count mismatch stops
    // validation with ValueError.
    if ((Py_ssize_t)length(repeated) != n) raise_error(PyExc_ValueError, "result columns changed during validation");
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (truthy(repeated[nb::int_(i)])) continue;
        // A value among the first rows settles most columns without a full scan.
        nb::object column = result_df.attr("iloc")[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), nb::int_(i))];
        // Example: a column with a value at row 10 is settled here; only when the first 1024 cells
        // are all missing is the whole column scanned.
        if (truthy(column.attr("iloc")[nb::slice(nb::none(), nb::int_(1024), nb::none())].attr("notna")().attr("any")())) continue;
        if (truthy(column.attr("isna")().attr("all")())) all_nan_cols.append(nb::handle(PyTuple_GET_ITEM(labels.ptr(), i)));
    }
    if (nb::len(all_nan_cols) > 0) warnings.append(nb::str("All-NaN columns: ") + str_of(all_nan_cols));

    // Logged from a tuple and handed out as a list made afterwards: a logging
    // handler runs Python code, which may reach a list and empty it.
    nb::tuple logged = snapshot(warnings);
    for (nb::handle w : logged) logger.warning("Post-validation: %s", w);
    nb::dict success;
    success["final_df"] = result_df;
    success["status"] = "success";
    success["warnings"] = new_list(logged);
    return success;
}

std::string failure_report(nb::handle pipeline, nb::handle engine, nb::handle error, Py_ssize_t current_idx,
                           nb::handle current_step) {
    nb::object tb_lines = format_exception(error);
    std::string tb = text(nb::str("").attr("join")(tb_lines));
    nb::object df = engine.attr("df");
    nb::tuple labels = snapshot(df.attr("columns"));
    nb::list current_columns = new_list(labels);
    nb::object shape = df.attr("shape");

    nb::dict samples;
    Py_ssize_t shown = 0;
    for (nb::handle col : labels) {
        // At most the first five columns are sampled, each with up to three non-missing values. A
        // column that fails to read gets a placeholder list instead of aborting the report.
        if (shown++ == 5) break;
        nb::object sample;
        try {
            sample = df[col].attr("dropna")().attr("head")(3).attr("tolist")();
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            nb::list fallback;
            fallback.append(nb::str("<error reading>"));
            sample = fallback;
        }
        samples[str_of(col)] = sample;
    }

    bool has_step = !current_step.is_none();
    std::string r = "\n";
    r += border("╔", "╗");
    r += "║" + std::string(20, ' ') + "PIPELINE EXECUTION ERROR" + std::string(23, ' ') + "║\n";
    r += border("╠", "╣");
    // The step is shown one-based: a failure at index 0 reads STEP 1/n.
    r += "║ FAILED AT STEP " + std::to_string(current_idx + 1) + "/" +
         std::to_string(length(pipeline.attr("steps"))) + "\n";
    // N/A appears when no step was recorded, as when a pipeline with no steps fails during
    // validation.
    r += "║ Function: " + (has_step ? text(current_step.attr("function_name")) : std::string("N/A")) + "\n";
    r += "║ Arguments: " + (has_step ? text(current_step.attr("arguments")) : std::string("N/A")) + "\n";
    r += border("╠", "╣");
    r += "║ ERROR TYPE: " + text(nb::handle((PyObject*)Py_TYPE(error.ptr())).attr("__name__")) + "\n";
    r += "║ ERROR MESSAGE: " + text(error) + "\n";
    r += border("╠", "╣");
    r += "║ DATAFRAME STATE AT FAILURE:\n";
    r += "║   Shape: " + text(shape[0]) + " rows × " + text(shape[1]) + " columns\n";
    r += "║   Columns: " + text(current_columns) + "\n";
    r += "║   Column samples: " + text(samples) + "\n";
    r += border("╠", "╣");
    r += "║ SUCCESSFULLY EXECUTED STEPS:\n";
    for (nb::handle entry : engine.attr("get_execution_log")()) {
        nb::object after = entry["columns_after"];
        nb::object first_five = nb::object(new_list(after))[nb::slice(nb::none(), nb::int_(5), nb::none())];
        // Each logged step shows at most the first five column labels it left, with ... when there
        // were more.
        r += "║   Step " + text(entry["step"]) + ": " + text(entry["function"]) + " → cols=" + text(first_five) +
             (length(after) > 5 ? "..." : "") + "\n";
    }
    if (length(engine.attr("get_execution_log")()) == 0) r += "║   (No steps completed successfully)\n";
    r += border("╠", "╣");
    r += "║ TRACEBACK:\n";
    r += tb + "\n";
    r += border("╚", "╝");
    return r;
}

nb::object execute_pipeline(nb::handle pipeline, nb::handle df) {
    // The engine is built outside the try, so an error from its constructor reaches the caller
    // rather than a retry dict.
    nb::object engine = module_attr(module_name, "TidyEngine")(df);
    Py_ssize_t current_idx = 0;
    nb::object current_step = nb::none();
    try {
        return run(pipeline, engine, current_idx, current_step);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        nb::object error = nb::borrow(e.value());
        // Columns and shape are read before the report is built, from the frame as the failing
        // step left it.
        nb::object columns = new_list(engine.attr("df").attr("columns"));
        nb::object shape = engine.attr("df").attr("shape");
        std::string report_text = failure_report(pipeline, engine, error, current_idx, current_step);
        nb::str report(report_text.data(), report_text.size());
        logger.error("Pipeline execution failed:\n%s", report);
        nb::dict result;
        nb::list errors;
        errors.append(report);
        result["errors"] = errors;
        result["status"] = "retry";
        // failed_step holds the zero-based index, while the report text shows it one-based.
        result["failed_step"] = nb::int_(current_idx);
        result["failed_function"] =
            truthy(current_step) ? nb::object(current_step.attr("function_name")) : nb::object(nb::none());
        result["current_columns"] = columns;
        result["current_shape"] = shape;
        return result;
    }
}

}  // namespace

void register_executor(nb::module_& m) {
    def(m, "execute_pipeline", execute_pipeline, {{"pipeline", "TransformationPipeline"}, {"df", "pd.DataFrame"}},
        "Dict[str, Any]");
}

}  // namespace vantorel::sheetflow

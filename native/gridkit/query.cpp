// The structure query: a table sample rendered as Markdown, sent to the hosted
// Gemini chat model through LangChain with structured output.
#include "gridkit.hpp"
#include "prompt.hpp"

namespace vantorel::gridkit {
namespace {

LazyAttr os_getenv{"os", "getenv"};
LazyStr bar("|"), escaped("\\|"), separator(" | ");

// Each "|" inside a cell's text becomes "\|" so that the cell cannot split into extra Markdown
// columns; the count -1 replaces every occurrence, not only the first.
nb::object escape_bars(nb::handle text) {
    return steal_or_throw(PyUnicode_Replace(text.ptr(), bar.get().ptr(), escaped.get().ptr(), -1));
}

// Joins already stringified cells into one Markdown line; for cells ["a", "b"] it gives "| a | b
// |\n". PyUnicode_Join raises TypeError on a non-str cell, which is why callers pass only str_of
// results or the empty string.
nb::object markdown_line(nb::handle cells) {
    nb::object joined = steal_or_throw(PyUnicode_Join(separator.get().ptr(), cells.ptr()));
    return steal_or_throw(PyUnicode_FromFormat("| %U |\n", joined.ptr()));
}

// A row of cells that pandas made, as a tuple: the cells' str() runs Python
// code while they are read, and that code may reach any list that holds them.
nb::tuple row_items(nb::handle value) {
    // Both the object values and the notna mask come back as lists per row; any other type means
    // the frame's data was not the expected two-dimensional array.
    if (!PyList_Check(value.ptr()))
        raise_error(PyExc_TypeError, "expected a list, got '%s'", Py_TYPE(value.ptr())->tp_name);
    return snapshot(value);
}

nb::object markdown_of(nb::handle df) {
    if (!is_dataframe(df))
        raise_error(PyExc_TypeError, "expected a pandas DataFrame, got '%s'", Py_TYPE(df.ptr())->tp_name);
    nb::list lines;
    nb::list header;
    for (nb::handle label : values_of(df.attr("columns")))
        header.append(escape_bars(str_of(label)));
    lines.append(markdown_line(header));

    // Row-major values as Python objects, and pandas' own missing-value test.
    nb::tuple rows = values_of(df.attr("to_numpy")(nb::arg("dtype") = "object"));
    // notna gives a boolean frame of the same shape, so present[i][j] says whether cell (i, j)
    // holds a value by pandas' rule (NaN, None and NaT count as missing). The lengths are checked
    // against each other before PyTuple_GET_ITEM indexes both by the same i and j.
    nb::tuple present = values_of(df.attr("notna")().attr("to_numpy")());
    const Py_ssize_t n_rows = (Py_ssize_t)rows.size();
    if ((Py_ssize_t)present.size() != n_rows) raise_error(PyExc_ValueError, "ragged DataFrame values");
    nb::str empty("");
    for (Py_ssize_t i = 0; i < n_rows; ++i) {
        nb::tuple values = row_items(PyTuple_GET_ITEM(rows.ptr(), i));
        nb::tuple filled = row_items(PyTuple_GET_ITEM(present.ptr(), i));
        nb::list cells;
        const Py_ssize_t n = (Py_ssize_t)values.size();
        if ((Py_ssize_t)filled.size() != n) raise_error(PyExc_ValueError, "ragged DataFrame values");
        for (Py_ssize_t j = 0; j < n; ++j) {
            nb::handle value = PyTuple_GET_ITEM(values.ptr(), j);
            nb::handle is_present = PyTuple_GET_ITEM(filled.ptr(), j);
            // A missing cell prints as an empty cell rather than as "nan" or "None"; a present
            // cell is stringified and has its bars escaped.
            cells.append(truthy(is_present) ? escape_bars(str_of(value)) : nb::object(empty));
        }
        lines.append(markdown_line(cells));
    }
    // Each line already ends with "\n", so the lines are joined with no separator.
    return steal_or_throw(PyUnicode_Join(empty.ptr(), lines.ptr()));
}

nb::object get_table_structure(nb::handle df) {
    nb::object chat_model_type = import_module("langchain_google_genai").attr("ChatGoogleGenerativeAI");
    nb::object usage_handler_type = import_module("langchain_core.callbacks").attr("UsageMetadataCallbackHandler");
    nb::object messages = import_module("langchain_core.messages");

    // The key goes to the client only; it is never printed.
    nb::object api_key = os_getenv("GOOGLE_API_KEY");
    nb::object llm = chat_model_type(nb::arg("model") = "gemini-2.5-flash",
                                     nb::arg("google_api_key") = api_key);
    // LLMTableStructure is read from the module at each call, so a schema class replaced on the
    // module is the one the answer is parsed into.
    nb::object structured = llm.attr("with_structured_output")(module_attr(module_name, "LLMTableStructure"));
    nb::object usage = usage_handler_type();

    auto [sample_rows, sample_cols] = dim_sample();
    // iloc slices are clipped at the frame's edges: with DIM_SAMPLE (25, 50) and a 100 x 10 frame
    // the sample is 25 rows by all 10 columns; a smaller frame is sent whole.
    nb::object sample = df.attr("iloc")[nb::make_tuple(
        steal_or_throw(PySlice_New(nullptr, nb::int_(sample_rows).ptr(), nullptr)),
        steal_or_throw(PySlice_New(nullptr, nb::int_(sample_cols).ptr(), nullptr)))];
    nb::object markdown = markdown_of(sample);
    nb::object user_prompt = steal_or_throw(
        PyUnicode_FromFormat("%s%U%s", user_prompt_head, markdown.ptr(), user_prompt_tail));

    nb::list conversation;
    conversation.append(messages.attr("SystemMessage")(nb::arg("content") = system_prompt));
    conversation.append(messages.attr("HumanMessage")(nb::arg("content") = user_prompt));
    nb::dict config;
    nb::list callbacks;
    callbacks.append(usage);
    config["callbacks"] = callbacks;
    // The usage handler is passed through the run config, so it collects token counts for this
    // invoke only; the result is an instance of the module's LLMTableStructure.
    nb::object answer = structured.attr("invoke")(conversation, nb::arg("config") = config);

    // Printed after the call returns; when invoke raises, the exception propagates and no usage is
    // printed.
    nb::object usage_text = str_of(usage.attr("usage_metadata"));
    print_prefixed("INFO", steal_or_throw(PyUnicode_FromFormat("Usage metadata: %U", usage_text.ptr())));
    return answer;
}

}  // namespace

void register_query(nb::module_& m) {
    def(m, "df_to_markdown", markdown_of, {{"df"}}, nullptr,
        "The whole frame as Markdown text: a header line of column labels, then one line "
        "per row; \"|\" is escaped and missing values are empty.");
    def(m, "get_table_structure", get_table_structure, {{"df"}}, nullptr,
        "Asks the Gemini chat model for the tidy structure of a table, shown its first "
        "DIM_SAMPLE rows and columns; returns an LLMTableStructure.");
}

}  // namespace vantorel::gridkit

// Hinted labels: every distinct token takes the caller's label that it matches
// best (fuzzy score of at least 80), or else its cleaned form.
#include "nlp.hpp"

#include "vantorel/optional_import.hpp"

namespace vantorel::nlp {
namespace {

struct Packages {
    nb::object unidecode, process;
};

// unidecode, lower-cased, trimmed.
nb::object cleaned(const Packages& pk, nb::handle value) {
    return pk.unidecode(value).attr("lower")().attr("strip")();
}

nb::object nlp_binarize_labels_hinted(nb::handle df, nb::handle column, nb::handle hints,
                                      nb::handle max_labels) {
    Packages pk = with_optional_dep([] {
        Packages p;
        p.unidecode = import_name("unidecode", "unidecode");
        p.process = import_name("rapidfuzz", "process");
        return p;
    });
    if (!has_column(df, column))
        raise_error(PyExc_ValueError, "Column '%S' not found in DataFrame", column.ptr());
    if (!truthy(hints)) return dataframe_type()(nb::arg("index") = df.attr("index"));

    nb::object series;
    LabelColumn col = read_label_column(df, column, series);
    std::vector<std::string> clean_sample;
    for (const std::string& t : sample(col, 1000)) clean_sample.push_back(utf8_exact(cleaned(pk, str_from_utf8(t))));
    char sep = infer_separator(clean_sample);
    std::vector<std::string> tokens = unique_tokens(col, sep);

    // The hints as given, read once, and their cleaned forms.
    // A tuple: cleaning a hint runs its own methods, which could reach a list and shorten it.
    nb::tuple given = snapshot(hints);
    nb::list clean_hints;
    for (nb::handle h : given) clean_hints.append(cleaned(pk, h));

    std::unordered_map<std::string, nb::object> mapping;
    nb::object extract_one = pk.process.attr("extractOne");
    for (const std::string& token : tokens) {
        nb::object token_clean = cleaned(pk, str_from_utf8(token));
        nb::object match = extract_one(token_clean, clean_hints, nb::arg("score_cutoff") = 80);
        if (truthy(match)) {
            nb::object position = match[nb::int_(2)];
            Py_ssize_t at = PyNumber_AsSsize_t(position.ptr(), PyExc_IndexError);
            if (at == -1 && PyErr_Occurred()) throw_error_already_set();
            if (at < 0 || (std::size_t)at >= given.size())
                raise_error(PyExc_IndexError, "list index out of range");
            mapping.emplace(token, given[(std::size_t)at]);
        } else {
            mapping.emplace(token, token_clean);
        }
    }
    // A piece that is no token takes its cleaned form.
    auto fallback = [&pk](const std::string& piece) { return cleaned(pk, str_from_utf8(piece)); };
    return long_table(df, column, col, sep, mapping, fallback, max_labels);
}

}  // namespace

void register_hinted(nb::module_& m) {
    def(m, "nlp_binarize_labels_hinted", nlp_binarize_labels_hinted,
        {{"df", "pd.DataFrame"}, {"column", "str"}, {"hints", "List[str]"}, {"max_labels", "int", 30}},
        "pd.DataFrame",
        "Turns a column of delimited free-text labels into a long table of label indicators; "
        "each token takes the caller's hint it matches best, or its cleaned form.");
}

}  // namespace vantorel::nlp

// Automatic labels: the column's language is detected, every distinct token is
// reduced to its lemma and transliterated to ASCII.
#include "nlp.hpp"

#include "vantorel/optional_import.hpp"

namespace vantorel::nlp {
namespace {

struct Packages {
    nb::object unidecode, simplemma, detect, detector_factory;
};

// `detect(sample)`, or "en" for a blank sample or any failure to detect.
nb::object detect_language(const Packages& pk, const LabelColumn& col) {
    std::string joined;
    bool first = true;
    for (const std::string& t : sample(col, 50)) {
        if (!first) joined += ' ';
        joined += t;
        first = false;
    }
    nb::object sample_text = str_from_utf8(joined);
    if (!truthy(sample_text.attr("strip")())) return nb::str("en");
    try {
        return pk.detect(sample_text);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return nb::str("en");
    }
}

nb::object lemma_label(const Packages& pk, nb::handle lang, const std::string& token) {
    nb::object word = str_from_utf8(token).attr("lower")().attr("strip")();
    nb::object lemma;
    try {
        lemma = pk.simplemma.attr("lemmatize")(word, nb::arg("lang") = lang);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        lemma = word;
    }
    return pk.unidecode(lemma).attr("replace")(",", ".");
}

nb::object nlp_binarize_labels_auto(nb::handle df, nb::handle column, nb::handle max_labels) {
    Packages pk = with_optional_dep([] {
        Packages p;
        p.unidecode = import_name("unidecode", "unidecode");
        p.simplemma = import_module("simplemma");
        p.detect = import_name("langdetect", "detect");
        p.detector_factory = import_name("langdetect", "DetectorFactory");
        return p;
    });
    // Detection draws from a random generator; a fixed seed makes it repeatable.
    pk.detector_factory.attr("seed") = 0;

    nb::object series;
    LabelColumn col = read_label_column(df, column, series);
    nb::object lang = detect_language(pk, col);
    char sep = infer_separator(sample(col, 1000));

    std::unordered_map<std::string, nb::object> mapping;
    for (const std::string& token : unique_tokens(col, sep))
        mapping.emplace(token, lemma_label(pk, lang, token));
    // A piece that is no token is its own label.
    auto fallback = [](const std::string& piece) { return str_from_utf8(piece); };
    return long_table(df, column, col, sep, mapping, fallback, max_labels);
}

}  // namespace

void register_auto(nb::module_& m) {
    def(m, "nlp_binarize_labels_auto", nlp_binarize_labels_auto,
        {{"df", "pd.DataFrame"}, {"column", "str"}, {"max_labels", "int", 30}}, "pd.DataFrame",
        "Turns a column of delimited free-text labels into a long table of label indicators; "
        "labels are the ASCII lemmas of the tokens in the column's detected language.");
}

}  // namespace vantorel::nlp

// Internal declarations of vantorel.collection.nlp, shared by its source files.
#pragma once

#include "vantorel/common.hpp"

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vantorel::nlp {

void register_auto(nb::module_& m);
void register_hinted(nb::module_& m);

// The cells of the label column as UTF-8 text. `token_text` is the form pandas'
// astype(str) gives (it feeds the samples and the tokens), `cell_text` the str()
// of each value (it is cut into the pieces that are labelled); for a column of
// str both are the same and only `cell_text` is filled.
struct LabelColumn {
    std::size_t rows = 0;
    std::vector<char> missing;
    std::vector<std::string> cell_text;
    std::vector<std::string> token_text;
    const std::string& token(std::size_t row) const {
        return token_text.empty() ? cell_text[row] : token_text[row];
    }
};

// Reads `df[column]`; raises the missing-column error first.
LabelColumn read_label_column(nb::handle df, nb::handle column, nb::object& series);

// The texts of the first `limit` cells that are not missing, in row order.
std::vector<std::string> sample(const LabelColumn& col, std::size_t limit);

// The most frequent of ",", ";" and "|" in the joined texts, the earliest on a
// tie; 0 when none occurs.
char infer_separator(const std::vector<std::string>& texts);

// The distinct non-empty trimmed tokens of every non-missing cell, ascending.
std::vector<std::string> unique_tokens(const LabelColumn& col, char sep);

// The long indicator table: one block per kept label, each holding every input
// row with 1 where the row carries the label. `mapping` gives the label of a
// token; a piece it lacks is labelled by `fallback`.
nb::object long_table(nb::handle df, nb::handle column, const LabelColumn& col, char sep,
                      const std::unordered_map<std::string, nb::object>& mapping,
                      const std::function<nb::object(const std::string&)>& fallback,
                      nb::handle max_labels);

}  // namespace vantorel::nlp

// From the labels of each cell to the long indicator table. Rows are matched by
// position, so rows that share an index label keep their own labels, and the
// input's columns stay apart from the label columns whatever their names.
#include "nlp.hpp"

#include "text.hpp"
#include "vantorel/unlocked.hpp"

#include <algorithm>
#include <cstdint>
#include <numeric>

namespace vantorel::nlp {
namespace {

LazyAttr np_arange{"numpy", "arange"};
LazyAttr np_tile{"numpy", "tile"};
LazyAttr np_repeat{"numpy", "repeat"};
LazyAttr np_array{"numpy", "array"};

// The distinct pieces of the cells that carry labels, and each such row's pieces.
struct Pieces {
    std::vector<std::string> distinct;
    std::vector<std::vector<int>> rows;
};

Pieces cut_cells(const LabelColumn& col, char sep) {
    Pieces out;
    out.rows.resize(col.rows);
    std::unordered_map<std::string, int> ids;
    Unlocked release;
    for (std::size_t i = 0; i < col.rows; ++i) {
        if (col.missing[i]) continue;
        std::string_view cell = col.cell_text[i];
        if (is_nan_text(cell) || strip(cell).empty()) continue;
        for_each_piece(cell, sep, [&](std::string_view piece) {
            if (piece.empty()) return;
            auto [it, inserted] = ids.emplace(std::string(piece), (int)out.distinct.size());
            if (inserted) out.distinct.emplace_back(piece);
            out.rows[i].push_back(it->second);
        });
    }
    return out;
}

// `frame[name] = value`, holding the reference a Python caller would hold so
// that pandas does not take the assignment for a chained one.

}  // namespace

nb::object long_table(nb::handle df, nb::handle column, const LabelColumn& col, char sep,
                      const std::unordered_map<std::string, nb::object>& mapping,
                      const std::function<nb::object(const std::string&)>& fallback,
                      nb::handle max_labels) {
    Pieces pieces = cut_cells(col, sep);
    if (col.rows == 0) return dataframe_type()(nb::arg("index") = df.attr("index"));

    // Labels of the pieces; equal label texts are one label.
    std::vector<nb::object> label_objects;
    std::vector<std::string> label_keys;
    std::unordered_map<std::string, int> label_ids;
    std::vector<int> piece_label(pieces.distinct.size());
    for (std::size_t p = 0; p < pieces.distinct.size(); ++p) {
        auto found = mapping.find(pieces.distinct[p]);
        nb::object label = found != mapping.end() ? found->second : fallback(pieces.distinct[p]);
        if (!PyUnicode_Check(label.ptr())) label = str_of(label);
        std::string key = utf8_exact(label);
        auto [it, inserted] = label_ids.emplace(key, (int)label_objects.size());
        if (inserted) {
            label_objects.push_back(label);
            label_keys.push_back(key);
        }
        piece_label[p] = it->second;
    }

    // Labels in ascending order of their text, and how many rows carry each.
    std::size_t n_labels = label_objects.size();
    std::vector<int> order(n_labels);
    std::vector<int> rank(n_labels);
    std::vector<std::vector<int>> row_labels(col.rows);
    std::vector<std::int64_t> counts(n_labels, 0);
    {
        Unlocked release;
        std::iota(order.begin(), order.end(), 0);
        std::sort(order.begin(), order.end(), [&](int a, int b) { return label_keys[a] < label_keys[b]; });
        for (std::size_t r = 0; r < n_labels; ++r) rank[order[r]] = (int)r;
        for (std::size_t i = 0; i < col.rows; ++i) {
            std::vector<int>& labels = row_labels[i];
            for (int p : pieces.rows[i]) labels.push_back(rank[piece_label[p]]);
            std::sort(labels.begin(), labels.end());
            labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
            for (int l : labels) ++counts[l];
        }
    }

    // The labels kept: all in ascending order, or the most frequent first.
    nb::list sorted_labels;
    for (int id : order) sorted_labels.append(label_objects[id]);
    std::vector<int> kept(n_labels);
    std::iota(kept.begin(), kept.end(), 0);
    nb::object n_labels_obj = nb::int_(n_labels);
    if (rich_compare(n_labels_obj, max_labels, Py_GT)) {
        nb::list count_list;
        for (std::int64_t c : counts) count_list.append(nb::int_(c));
        nb::object sums = series_type()(count_list, nb::arg("index") = sorted_labels, nb::arg("dtype") = "int64");
        nb::object top = sums.attr("reset_index")(nb::arg("drop") = true).attr("nlargest")(max_labels).attr("index");
        kept.clear();
        for (nb::handle position : top) kept.push_back(nb::cast<int>(position));
    }

    nb::list dropped;
    dropped.append(column);
    nb::object base = df.attr("drop")(nb::arg("columns") = dropped);
    if (has_column(base, nb::str("value")))
        raise_error(PyExc_ValueError,
                    "value_name (value) cannot match an element in the DataFrame columns.");

    std::size_t rows = col.rows, blocks = kept.size();
    nb::object values = empty_array(rows * blocks, "int64");
    {
        ArrayView view(values, ArrayView::Access::write);
        std::int64_t* out = view.data<std::int64_t>();
        Unlocked release;
        for (std::size_t b = 0; b < blocks; ++b) {
            int label = kept[b];
            std::int64_t* block = out + b * rows;
            for (std::size_t i = 0; i < rows; ++i)
                block[i] = std::binary_search(row_labels[i].begin(), row_labels[i].end(), label);
        }
    }

    nb::list kept_labels;
    for (int r : kept) kept_labels.append(sorted_labels[r]);
    nb::object positions = np_tile(np_arange(rows), blocks);
    nb::object result = base.attr("take")(positions).attr("reset_index")(nb::arg("drop") = true);
    assign_column(result, column, np_repeat(np_array(kept_labels, nb::arg("dtype") = "object"), rows));
    assign_column(result, nb::str("value"), values);
    return result;
}

}  // namespace vantorel::nlp

// Splits a sheet into its tables: every group of filled cells that touch along
// an edge is one table, cut out by its bounding box, its first row the header.
//
// The filled-cell mask is computed by pandas in one vectorised pass and copied
// into a native grid; the labelling runs without the GIL over an explicit
// first-in first-out queue, so a table's size is bounded by memory, not by
// call depth.
#include "gridkit.hpp"

#include <cstring>
#include <vector>

namespace vantorel::gridkit {
namespace {

LazyAttr pd_index{"pandas", "Index"};

struct Box {
    std::size_t rmin, rmax, cmin, cmax;
};

// A cell is filled when notna(v) and v != "".
std::vector<unsigned char> filled_mask(nb::handle df, std::size_t rows, std::size_t cols) {
    nb::object numpy = import_module("numpy");
    nb::object notna = df.attr("notna")();
    nb::object not_blank = df.attr("ne")("");
    // Kleene logic: a missing comparison result (nullable dtypes) meets False here.
    nb::object both = steal_or_throw(PyNumber_And(notna.ptr(), not_blank.ptr()));
    nb::object values = both.attr("to_numpy")(nb::arg("dtype") = numpy.attr("bool_"));
    nb::object grid = numpy.attr("ascontiguousarray")(values);

    std::vector<unsigned char> mask(rows * cols);
    Py_buffer view;
    if (PyObject_GetBuffer(grid.ptr(), &view, PyBUF_C_CONTIGUOUS) < 0) throw_error_already_set();
    bool fits = view.len == (Py_ssize_t)(rows * cols) && view.itemsize == 1;
    if (fits) std::memcpy(mask.data(), view.buf, mask.size());
    PyBuffer_Release(&view);
    if (!fits) raise_error(PyExc_ValueError, "filled-cell mask does not match the sheet's shape");
    return mask;
}

// Labels the groups in row-major order of their seed cells. Visited cells are
// cleared in `mask`, which the caller owns.
std::vector<Box> label_groups(std::vector<unsigned char>& mask, std::size_t rows, std::size_t cols) {
    std::vector<Box> boxes;
    std::vector<std::size_t> queue;
    for (std::size_t seed = 0; seed < rows * cols; ++seed) {
        if (!mask[seed]) continue;
        mask[seed] = 0;
        queue.clear();
        queue.push_back(seed);
        Box box{seed / cols, seed / cols, seed % cols, seed % cols};
        for (std::size_t head = 0; head < queue.size(); ++head) {
            const std::size_t cell = queue[head];
            const std::size_t r = cell / cols, c = cell % cols;
            if (r < box.rmin) box.rmin = r;
            if (r > box.rmax) box.rmax = r;
            if (c < box.cmin) box.cmin = c;
            if (c > box.cmax) box.cmax = c;
            // Below, above, right, left.
            if (r + 1 < rows && mask[cell + cols]) { mask[cell + cols] = 0; queue.push_back(cell + cols); }
            if (r > 0 && mask[cell - cols]) { mask[cell - cols] = 0; queue.push_back(cell - cols); }
            if (c + 1 < cols && mask[cell + 1]) { mask[cell + 1] = 0; queue.push_back(cell + 1); }
            if (c > 0 && mask[cell - 1]) { mask[cell - 1] = 0; queue.push_back(cell - 1); }
        }
        boxes.push_back(box);
    }
    return boxes;
}

nb::object slice(std::size_t start, std::size_t stop) {
    return steal_or_throw(PySlice_New(nb::int_(start).ptr(), nb::int_(stop).ptr(), nullptr));
}

// The block under the box's first row, with that row's values as labels and a
// fresh 0-based index. Every column of a box holds a filled cell, so no column
// of it is entirely missing.
nb::object table_of(nb::handle iloc, const Box& box) {
    nb::object columns = slice(box.cmin, box.cmax + 1);
    nb::object header = iloc[nb::make_tuple(nb::int_(box.rmin), columns)];
    nb::object body = iloc[nb::make_tuple(slice(box.rmin + 1, box.rmax + 1), columns)];
    nb::object table = body.attr("reset_index")(nb::arg("drop") = true);
    table.attr("columns") = pd_index(header.attr("to_numpy")());
    return table;
}

nb::object find_tables_flood_fill(nb::handle df) { return find_tables(df); }

}  // namespace

nb::object find_tables(nb::handle df) {
    import_module("numpy");
    if (!is_dataframe(df))
        raise_error(PyExc_TypeError, "expected a pandas DataFrame, got '%s'", Py_TYPE(df.ptr())->tp_name);
    auto [n_rows, n_cols] = frame_shape(df);
    nb::list tables;
    if (n_rows <= 0 || n_cols <= 0) return std::move(tables);
    const std::size_t rows = (std::size_t)n_rows, cols = (std::size_t)n_cols;

    std::vector<unsigned char> mask = filled_mask(df, rows, cols);
    std::vector<Box> boxes;
    {
        nb::gil_scoped_release release;
        boxes = label_groups(mask, rows, cols);
    }

    nb::object iloc = df.attr("iloc");
    for (const Box& box : boxes) {
        if (box.rmax - box.rmin + 1 < 2) continue;  // a one-row group has no data under its header
        tables.append(table_of(iloc, box));
    }
    return std::move(tables);
}

void register_flood_fill(nb::module_& m) {
    def(m, "_find_tables_flood_fill", find_tables_flood_fill, {{"df", "pd.DataFrame"}},
        "List[pd.DataFrame]",
        "The tables of a sheet: groups of edge-connected filled cells, each cut out by its "
        "bounding box with its first row as column labels, in row-major order of their "
        "top-left cells.");
}

}  // namespace vantorel::gridkit

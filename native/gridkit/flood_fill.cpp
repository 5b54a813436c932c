// Splits a sheet into its tables: every group of filled cells that touch along
// an edge is one table, cut out by its bounding box, its first row the header.
//
// The filled-cell mask is computed by pandas in one vectorised pass and copied
// into a native grid; the labelling runs without the GIL over an explicit
// first-in first-out queue, so a table's size is bounded by memory, not by
// call depth.
#include "gridkit.hpp"
#include "vantorel/unlocked.hpp"

#include <cmath>
#include <vector>

namespace vantorel::gridkit {
namespace {

LazyAttr numpy_object_dtype{"numpy", "object_"};

struct Box {
    std::size_t rmin, rmax, cmin, cmax;
};


// A cell is filled when notna(v) and v != "". The common cell types of a read
// workbook are decided here; anything else asks pandas and compares with "".
bool object_filled(PyObject* v, nb::handle blank) {
    if (v == Py_None) return false;
    if (PyUnicode_CheckExact(v)) return PyUnicode_GET_LENGTH(v) != 0;
    if (PyFloat_CheckExact(v)) return !std::isnan(PyFloat_AS_DOUBLE(v));
    if (PyLong_CheckExact(v) || PyBool_Check(v)) return true;
    nb::object value = nb::borrow(v);  // held across the calls below
    if (truthy(pd::isna(value))) return false;
    return rich_compare(value, blank, Py_NE);
}

bool all_object_columns(nb::handle dtypes) {
    nb::handle object_dtype = numpy_object_dtype.get();
    for (nb::handle d : dtypes)
        if (!equal(d, object_dtype)) return false;
    return true;
}

void copy_bool_column(nb::handle values, std::vector<unsigned char>& mask, std::size_t rows,
                      std::size_t cols, std::size_t j) {
    ArrayView view(values);
    if (view.ndim() != 1 || view.shape(0) != (Py_ssize_t)rows)
        raise_error(PyExc_ValueError, "filled-cell mask does not match the sheet's shape");
    view.check<bool>();
    for (std::size_t i = 0; i < rows; ++i) mask[i * cols + j] = view.at<bool>((Py_ssize_t)i) ? 1 : 0;
}

std::vector<unsigned char> filled_mask(nb::handle df, std::size_t rows, std::size_t cols) {
    std::vector<unsigned char> mask(rows * cols);
    nb::str blank("");
    nb::object dtypes = df.attr("dtypes").attr("tolist")();
    if (all_object_columns(dtypes)) {
        nb::object values = df.attr("to_numpy")();
        ArrayView grid(values);
        grid.check<PyObject*>();
        if (grid.ndim() != 2 || grid.shape(0) != (Py_ssize_t)rows || grid.shape(1) != (Py_ssize_t)cols)
            raise_error(PyExc_ValueError, "sheet values do not match the sheet's shape");
        for (std::size_t i = 0; i < rows; ++i) {
            unsigned char* out = mask.data() + i * cols;
            for (std::size_t j = 0; j < cols; ++j) {
                PyObject* v = grid.at<PyObject*>((Py_ssize_t)i, (Py_ssize_t)j);
                out[j] = v != Py_None && object_filled(v, blank);
            }
        }
        return mask;
    }
    nb::object iloc = df.attr("iloc");
    nb::object all_rows = nb::slice(nb::none(), nb::none(), nb::none());
    nb::handle object_dtype = numpy_object_dtype.get();
    for (std::size_t j = 0; j < cols; ++j) {
        nb::object column = iloc[nb::make_tuple(all_rows, nb::int_(j))];
        nb::object dtype = column.attr("dtype");
        if (equal(dtype, object_dtype)) {
            nb::object values = column.attr("to_numpy")();
            ArrayView cells(values);
            cells.check<PyObject*>();
            if (cells.ndim() != 1 || cells.shape(0) != (Py_ssize_t)rows)
                raise_error(PyExc_ValueError, "column values do not match the sheet's shape");
            for (std::size_t i = 0; i < rows; ++i)
                mask[i * cols + j] = object_filled(cells.at<PyObject*>((Py_ssize_t)i), blank);
            continue;
        }
        // Kleene logic: a missing comparison result (nullable dtypes) meets False here.
        nb::object both = steal_or_throw(
            PyNumber_And(column.attr("notna")().ptr(), column.attr("ne")(blank).ptr()));
        copy_bool_column(both.attr("to_numpy")(nb::arg("dtype") = "bool"), mask, rows, cols, j);
    }
    return mask;
}

// Labels the groups in row-major order of their seed cells. Visited cells are
// cleared in `mask`, which the caller owns.
std::vector<Box> label_groups(std::vector<unsigned char>& mask, std::size_t rows, std::size_t cols) {
    struct Cell {
        std::size_t r, c;
    };
    std::vector<Box> boxes;
    std::vector<Cell> queue;
    for (std::size_t seed_r = 0; seed_r < rows; ++seed_r) {
        unsigned char* row = mask.data() + seed_r * cols;
        for (std::size_t seed_c = 0; seed_c < cols; ++seed_c) {
            if (!row[seed_c]) continue;
            row[seed_c] = 0;
            queue.clear();
            queue.push_back({seed_r, seed_c});
            Box box{seed_r, seed_r, seed_c, seed_c};
            for (std::size_t head = 0; head < queue.size(); ++head) {
                const auto [r, c] = queue[head];
                unsigned char* here = mask.data() + r * cols + c;
                if (r < box.rmin) box.rmin = r;
                if (r > box.rmax) box.rmax = r;
                if (c < box.cmin) box.cmin = c;
                if (c > box.cmax) box.cmax = c;
                // Below, above, right, left.
                if (r + 1 < rows && here[cols]) { here[cols] = 0; queue.push_back({r + 1, c}); }
                if (r > 0 && *(here - cols)) { *(here - cols) = 0; queue.push_back({r - 1, c}); }
                if (c + 1 < cols && here[1]) { here[1] = 0; queue.push_back({r, c + 1}); }
                if (c > 0 && *(here - 1)) { *(here - 1) = 0; queue.push_back({r, c - 1}); }
            }
            boxes.push_back(box);
        }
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
    table.attr("columns") = pd::Index(header.attr("to_numpy")());
    return table;
}

// The same from a sheet whose cells share one numpy dtype: one copied slice
// of its values per table.
nb::object table_of_values(nb::handle values, const Box& box) {
    nb::object columns = slice(box.cmin, box.cmax + 1);
    nb::object header = values[nb::make_tuple(nb::int_(box.rmin), columns)];
    nb::object body = values[nb::make_tuple(slice(box.rmin + 1, box.rmax + 1), columns)].attr("copy")();
    // The dtype is given so that object cells stay as they are, as a slice of the sheet keeps them.
    nb::object labels = pd::Index(header.attr("copy")(), nb::arg("dtype") = header.attr("dtype"));
    return pd::DataFrame(body, nb::arg("columns") = labels,
                        nb::arg("dtype") = body.attr("dtype"), nb::arg("copy") = false);
}

// The sheet's values as one array when every column has the same numpy dtype
// (extension dtypes such as nullable integers or zoned datetimes excluded).
nb::object single_dtype_values(nb::handle df) {
    nb::object numpy = import_module("numpy");
    nb::object dtypes = df.attr("dtypes").attr("tolist")();
    nb::handle dtype_type = numpy.attr("dtype");
    nb::object first;
    for (nb::handle d : dtypes) {
        int is_numpy = PyObject_IsInstance(d.ptr(), dtype_type.ptr());
        if (is_numpy < 0) throw_error_already_set();
        if (!is_numpy) return nb::none();
        if (!first.is_valid()) first = nb::borrow(d);
        else if (!equal(d, first)) return nb::none();
    }
    return df.attr("to_numpy")();
}

}  // namespace

nb::object find_tables(nb::handle df) {
    import_module("numpy");
    if (!is_dataframe(df))
        raise_error(PyExc_TypeError, "expected a pandas DataFrame, got '%s'", Py_TYPE(df.ptr())->tp_name);
    auto [n_rows, n_cols] = frame_shape(df);
    nb::list tables;
    if (n_rows <= 0 || n_cols <= 0) return std::move(tables);
    const std::size_t rows = (std::size_t)n_rows, cols = (std::size_t)n_cols;
    // The mask holds one byte per cell: a shape whose cell count does not fit
    // could never be allocated, and would make every offset wrap.
    std::size_t cells = 0;
    if (__builtin_mul_overflow(rows, cols, &cells))
        raise_error(PyExc_MemoryError, "a sheet of %lld x %lld cells is too large", n_rows, n_cols);

    std::vector<unsigned char> mask = filled_mask(df, rows, cols);
    std::vector<Box> boxes;
    {
        Unlocked release;
        boxes = label_groups(mask, rows, cols);
    }

    nb::object iloc = df.attr("iloc");
    nb::object values = single_dtype_values(df);
    for (const Box& box : boxes) {
        if (box.rmax - box.rmin + 1 < 2) continue;  // a one-row group has no data under its header
        tables.append(values.is_none() ? table_of(iloc, box) : table_of_values(values, box));
    }
    return std::move(tables);
}

void register_flood_fill(nb::module_& m) {
    def(m, "_find_tables_flood_fill", find_tables, {{"df", "pd.DataFrame"}},
        "List[pd.DataFrame]",
        "The tables of a sheet: groups of edge-connected filled cells, each cut out by its "
        "bounding box with its first row as column labels, in row-major order of their "
        "top-left cells.");
}

}  // namespace vantorel::gridkit

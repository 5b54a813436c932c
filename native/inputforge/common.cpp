// What the module's files share: its logger, the path guard from its namespace,
// and stable input IDs from CRC-32.
#include "inputforge.hpp"
#include "vantorel/unlocked.hpp"

#include <array>

namespace vantorel::inputforge {

Logger log{module_name};

nb::object guard(nb::handle path) { return module_attr(module_name, "safe_path")(path); }

nb::object spec_file(nb::handle workspace_path) {
    nb::object os_path = import_module("os.path");
    return import_module("pathlib").attr("Path")(
        os_path.attr("abspath")(os_path.attr("join")(workspace_path, "vantorel.xml")));
}


namespace {

std::array<std::uint32_t, 256> make_crc_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}

}  // namespace

// The zlib checksum (CRC-32, reflected polynomial 0xEDB88320).
std::uint32_t crc32(const char* data, std::size_t size) {
    static const std::array<std::uint32_t, 256> table = make_crc_table();
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i)
        c = table[(c ^ (unsigned char)data[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

nb::object stable_input_id(nb::handle stem) {
    if (!PyUnicode_Check(stem.ptr()))
        raise_error(PyExc_TypeError, "stem must be str, not %s", Py_TYPE(stem.ptr())->tp_name);
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(stem.ptr(), &size);
    if (!text) throw_error_already_set();
    std::uint32_t sum;
    if (size > 65536) {  // only long texts repay the hand-over of the lock
        Unlocked unlocked;
        sum = crc32(text, (std::size_t)size);
    } else {
        sum = crc32(text, (std::size_t)size);
    }
    return nb::str(std::to_string(sum % 9000u + 1000u).c_str());
}

void register_ids(nb::module_& m) {
    def(m, "_stable_input_id", stable_input_id, {{"stem", "str"}}, "str",
        "Stable ID of a file stem: CRC-32 of its UTF-8 bytes modulo 9000, plus 1000, as text.");
}

}  // namespace vantorel::inputforge

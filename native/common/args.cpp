#include "vantorel/args.hpp"

namespace vantorel {

nb::list split_commas(nb::handle text) {
    // Whatever `split` returns is iterated, as a list comprehension would.
    nb::object parts = text.attr("split")(",");
    nb::list stripped;
    for (nb::handle part : parts) stripped.append(part.attr("strip")());
    return stripped;
}

}  // namespace vantorel

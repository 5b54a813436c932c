// vantorel.collection.nlp: label binarisation of free-text label columns.
#include "nlp.hpp"

NB_MODULE(nlp, m) {
    using namespace vantorel::nlp;
    m.doc() = "Label binarisation: a column of delimited free-text labels becomes a long "
              "table of label indicators.";
    register_auto(m);
    register_hinted(m);
}

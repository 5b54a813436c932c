// vantorel.collection.nlp: label binarisation of free-text label columns.
#include "vantorel/unlocked.hpp"
#include "nlp.hpp"

NB_MODULE(nlp, m) {
    vantorel::watch_exit();  // first: see unlocked.hpp
    using namespace vantorel::nlp;
    m.doc() = "Label binarisation: a column of delimited free-text labels becomes a long "
              "table of label indicators.";
    register_auto(m);
    register_hinted(m);
}

// The Kedro-Viz UI theme held per server object.
#include "viz.hpp"

namespace vantorel::viz {

const char* const default_css = R"css(/* Left rail */
.pipeline-global-toolbar { width: 50px; background: #0f0f11a8; }
.pipeline-menu-button--large { width: 50px; height: 50px; display: flex; flex-direction: column; align-items: center; justify-content: center; }
.pipeline-sidebar { left: 50px; background: #1e1f2100; }
.pipeline-toolbar { background: #1c1c1c17; backdrop-filter: blur(10px); }
.pipeline-global-routes-toolbar, .pipeline-global-control-toolbar { padding: 0; }
.pipeline-global-routes-toolbar a { text-decoration: none; }

/* Route buttons with vertical captions */
button[aria-label="View your pipeline"], button[aria-label="View your workflow"] { height: 170px; }
button[aria-label="View your pipeline"]::before, button[aria-label="View your workflow"]::before {
  writing-mode: vertical-rl; color: #ffffff; font-size: 1.4em; margin-bottom: 20px; text-align: center;
}
button[aria-label="View your pipeline"]::before { content: "FlowChart"; }
button[aria-label="View your workflow"]::before { content: "Workflow"; }
.kui-theme--light button[aria-label="View your pipeline"]::before,
.kui-theme--light button[aria-label="View your workflow"]::before { color: #000000; }

/* Hidden elements */
.pipeline-menu-button--settings, .pipeline-menu-button--logo, .pipeline-menu-button--deploy,
.pipeline-menu-button--theme, .pipeline-warning, .pipeline-minimap, .pipeline-minimap-toolbar .pipeline-icon-toolbar__button--minimap,
.update-reminder-version-tag, .feature-hints, .feature-hints__highlight-dot, .shareable-url-timestamp,
.pipeline-metadata__label[data-label="Run Command:"], .pipeline-metadata__row[data-label="Run Command:"],
.pipeline-metadata__label[data-label="Type:"], .pipeline-metadata__row[data-label="Type:"],
.pipeline-metadata__label[data-label="Dataset Type:"], .pipeline-metadata__row[data-label="Dataset Type:"],
.pipeline-metadata__label[data-label="File Path:"], .pipeline-metadata__row[data-label="File Path:"],
.pipeline-metadata__label[data-label="Error Log:"], .pipeline-metadata__row[data-label="Error Log:"] { display: none; }

/* Metadata panel */
.pipeline-metadata { max-width: 40%; background: linear-gradient(180deg, #1f84ba21 0%, transparent 100%); backdrop-filter: blur(14px); }
.pipeline-metadata__preview .scrollable-container { overflow: hidden; }
.pipeline-metadata-modal { left: 30px; }
.pipeline-metadata-modal__preview::-webkit-scrollbar { width: 4px; }
.pipeline-metadata-modal__preview::-webkit-scrollbar-track { background: transparent; }
.pipeline-metadata-modal__preview::-webkit-scrollbar-thumb { background: rgba(255, 255, 255, 0.12); border-radius: 2px; }
.pipeline-metadata-modal__preview::-webkit-scrollbar-thumb:hover { background: rgba(255, 255, 255, 0.25); }

/* Run status */
.run-status-notification { left: 50%; }
.run-status-notification__dot { top: 155px; }

/* Flowchart */
.pipeline-node--task .pipeline-node__bg { fill: #34343421; stroke: none; }
.pipeline-layer { fill: #0103078c; }
.pipeline-node--data .pipeline-node__icon { content: "// data"; }

/* Page */
#root { background-image: url("/gradient_bg_light.webp"); background-size: cover; }
.kedro-pipeline { background: #09090940; backdrop-filter: blur(40px); }
)css";

namespace {

nb::object get_custom_css(nb::handle self) { return self.attr("_custom_css"); }

nb::object set_custom_css(nb::handle self, nb::handle css) {
    self.attr("_custom_css") = css;
    return nb::none();
}

}  // namespace

void register_theme(nb::module_& m, nb::dict& ns) {
    nb::object name = m.attr("__name__");
    ns["get_custom_css"] = make_function(name, "get_custom_css", get_custom_css, {{"self"}}, "str",
                                         "The object's Kedro-Viz UI theme (CSS text).", "KedroVizServer.get_custom_css");
    ns["set_custom_css"] = make_function(name, "set_custom_css", set_custom_css, {{"self"}, {"css", "str"}}, nullptr,
                                         "Replace the object's UI theme, an empty text included.",
                                         "KedroVizServer.set_custom_css");
}

}  // namespace vantorel::viz

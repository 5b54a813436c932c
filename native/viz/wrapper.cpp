// The project a server shows and the wrapper folder the server runs in. A
// server shows only a project that vantorel generated from a workspace's spec,
// made so again right before it is mirrored: a received workspace's pipeline/
// may hold anything, and the server imports its settings and reads its catalog.
// The wrapper holds links to the project's "cache" and ".viz" folders and the
// project files as the build generated them in this process, written from
// memory: another process may have renamed other files over the project's
// own since they were written. It is private to this user and to one server
// object (a fresh owner-only folder per object), and is checked to be so before
// anything is written into it.
#include "viz.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace vantorel::viz {
namespace {

LazyAttr path_type{"pathlib", "Path"};
LazyAttr mkdtemp{"tempfile", "mkdtemp"};
LazyAttr copy_file{"shutil", "copy"};
LazyAttr rmtree{"shutil", "rmtree"};
LazyAttr os_lstat{"os", "lstat"};
LazyAttr os_fspath{"os", "fspath"};
LazyAttr os_fsdecode{"os", "fsdecode"};
LazyAttr abspath{"os.path", "abspath"};
LazyAttr expanduser{"os.path", "expanduser"};

constexpr const char* wrapper_files[] = {
    "pyproject.toml",
    "conf/base/catalog.yml",
    "conf/base/parameters.yml",
    "src/viz_wrapper/__init__.py",
    "src/viz_wrapper/settings.py",
    "src/viz_wrapper/pipeline_registry.py",
    "src/viz_wrapper/main_settings.py",
    "src/viz_wrapper/global_settings.py",
    "label_mapping.json",
};

nb::object mkdirs(nb::handle path) {
    path.attr("mkdir")(nb::arg("parents") = true, nb::arg("exist_ok") = true);
    return nb::borrow(path);
}

// A folder that another user, or a link, could stand in for is refused.
void require_private(nb::handle wrapper) {
    nb::object info = os_lstat(wrapper);
    long mode = nb::cast<long>(info.attr("st_mode"));
    long uid = nb::cast<long>(info.attr("st_uid"));
    if (!S_ISDIR(mode) || uid != static_cast<long>(geteuid()) || (mode & 077) != 0)
        raise_error(PyExc_PermissionError, "The Kedro-Viz wrapper folder %S is not a private folder of this user.",
                    wrapper.ptr());
}

nb::object ensure_stable_wrapper(nb::handle self) {
    if (self.attr("_stable_wrapper").is_none()) {
        nb::str prefix = nb::str("brasko_kedro_viz_{}_").format(nb::int_(checked_port(self.attr("port"))));
        self.attr("_stable_wrapper") = path_type(mkdtemp(nb::arg("prefix") = prefix));
    }
    return self.attr("_stable_wrapper");
}

// Points wrapper/<name> at the source's folder of that name, keeping a link
// that already does. The source and its folder are real folders below the
// folder that holds the source (the workspace): a link planted in place of
// either is refused, never followed, and nothing is created through it.
void link_folder(nb::handle wrapper, nb::handle source, nb::handle root, const char* name) {
    nb::object target = checked_folder(source.attr("joinpath")(name), root);
    nb::object entry = wrapper.attr("joinpath")(name);
    bool keep = false;
    if (truthy(entry.attr("is_symlink")())) {
        try {
            keep = entry.attr("resolve")().equal(target.attr("resolve")());
            if (!keep) entry.attr("unlink")();
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError)) throw;
            entry.attr("unlink")(nb::arg("missing_ok") = true);
        }
    } else if (truthy(entry.attr("exists")())) {
        rmtree(entry);
    }
    if (!keep) entry.attr("symlink_to")(target.attr("resolve")(), nb::arg("target_is_directory") = true);
}

nb::object sync_wrapper(nb::handle self, nb::handle source_wrapper, nb::handle files) {
    nb::object source = path_type(abspath(os_fspath(source_wrapper)));
    nb::object root = source.attr("parent");
    nb::object wrapper = self.attr("_ensure_stable_wrapper")();
    if (!nb::isinstance(wrapper, path_type.get())) wrapper = path_type(wrapper);
    wrapper.attr("mkdir")(nb::arg("mode") = 0700, nb::arg("parents") = true, nb::arg("exist_ok") = true);
    require_private(wrapper);
    for (const char* folder : {"conf/base", "conf/local", "src/viz_wrapper"}) mkdirs(wrapper.attr("joinpath")(folder));
    // The server's session asks git about the wrapper, which lies in the
    // temporary folder: the same stop as the generated project's own.
    wrapper.attr("joinpath")(module_attr("vantorel.wrapper.layout", "GIT_STOP_FILE"))
        .attr("write_text")(module_attr("vantorel.wrapper.layout", "GIT_STOP_TEXT"));
    link_folder(wrapper, source, root, "cache");
    link_folder(wrapper, source, root, ".viz");
    for (const char* file : wrapper_files) {
        nb::object from = source.attr("joinpath")(file);
        nb::object to = wrapper.attr("joinpath")(file);
        if (!files.is_none()) {
            // What the build generated, from memory; a file it lacks is dropped.
            nb::object text = files.attr("get")(file);
            if (text.is_none()) {
                to.attr("unlink")(nb::arg("missing_ok") = true);
            } else {
                if (PyUnicode_Check(text.ptr())) text = text.attr("encode")("utf-8");
                to.attr("write_bytes")(text);
            }
            continue;
        }
        // Only the project's own files are copied: a link in place of one, or
        // on the way to one, is not followed and counts as a missing file.
        if (is_plain_file(from, root)) {
            copy_file(from, to);
            to.attr("touch")();
        } else {
            // A file the shown project lacks must not be served from the last one.
            to.attr("unlink")(nb::arg("missing_ok") = true);
        }
    }
    // Bytecode of the previous project's modules could outlive a same-second,
    // same-size rewrite of their sources.
    rmtree(wrapper.attr("joinpath")("src/viz_wrapper/__pycache__"), nb::arg("ignore_errors") = true);
    return nb::none();
}

nb::object switch_project(nb::handle self, nb::handle new_wrapper_path) {
    nb::object generated;
    nb::object source = generated_project(new_wrapper_path, generated);
    self.attr("_sync_wrapper")(source, generated.attr("files"));
    self.attr("_ready") = false;
    return nb::none();
}

nb::object trigger_reload(nb::handle self) {
    nb::object wrapper = self.attr("_stable_wrapper");
    if (wrapper.is_none()) return nb::none();
    if (!nb::isinstance(wrapper, path_type.get())) wrapper = path_type(wrapper);
    if (!truthy(wrapper.attr("exists")())) return nb::none();
    nb::object catalog = wrapper.attr("joinpath")("conf/base/catalog.yml");
    if (truthy(catalog.attr("exists")())) catalog.attr("touch")();
    return nb::none();
}

}  // namespace

nb::object generated_project(nb::handle project_path, nb::object& generated) {
    // The path checks of every path the host passes (a NUL, allowed roots);
    // the result resolves links, so the project is named as given instead.
    module_attr(module_name, "safe_path")(project_path);
    nb::object project = path_type(abspath(expanduser(os_fsdecode(os_fspath(project_path)))));
    nb::object workspace = project.attr("parent");
    if (!project.attr("name").equal(nb::str("pipeline")) || workspace.equal(project))
        raise_error(PyExc_ValueError,
                    "Kedro-Viz shows only a project that vantorel generated from a spec: %S is not the "
                    "'pipeline' folder of a workspace.",
                    project.ptr());
    nb::object spec = workspace.attr("joinpath")("vantorel.xml");
    if (!is_plain_file(spec, workspace))
        raise_error(PyExc_ValueError,
                    "Kedro-Viz shows only a project that vantorel generated from a spec: the workspace %S has no "
                    "spec file vantorel.xml.",
                    workspace.ptr());
    // Opening the workspace makes pipeline/ what the builder writes from the
    // spec, whatever lies there or in its place (a link included); the files
    // the server takes are those the build returns.
    nb::object opened = import_name("vantorel.vantorel", "Vantorel")(nb::arg("workspace_path") = workspace);
    generated = opened.attr("_ensure_wrapper")();
    return project;
}

void register_wrapper(nb::module_& m, nb::dict& ns) {
    nb::object name = m.attr("__name__");
    ns["_ensure_stable_wrapper"] = make_function(
        name, "_ensure_stable_wrapper", ensure_stable_wrapper, {{"self"}}, "Path",
        "The object's wrapper folder, a new owner-only folder in the temporary directory on first use.",
        "KedroVizServer._ensure_stable_wrapper");
    nb::list files;
    for (const char* file : wrapper_files) files.append(nb::str(file));
    ns["_WRAPPER_FILES"] = files;
    ns["_sync_wrapper"] = make_function(
        name, "_sync_wrapper", sync_wrapper,
        {{"self"}, {"source_wrapper", "Path"}, {"files", "Optional[dict[str, Union[str, bytes]]]", nullptr}},
        nullptr,
        "Mirror the source project into the wrapper folder: link its cache and .viz folders, write its "
        "project files from `files` (relative path to text, as the build generated them), or else copy and "
        "touch them, and drop copies of files it lacks.",
        "KedroVizServer._sync_wrapper");
    ns["switch_project"] = make_function(
        name, "switch_project", switch_project, {{"self"}, {"new_wrapper_path", "Union[str, Path]"}}, nullptr,
        "Show another project: make the workspace's generated project what its spec generates, mirror it "
        "into the wrapper folder and mark the server as not ready.",
        "KedroVizServer.switch_project");
    ns["trigger_reload"] = make_function(name, "trigger_reload", trigger_reload, {{"self"}}, nullptr,
                                         "Touch the wrapper's catalog copy so that the server reloads.",
                                         "KedroVizServer.trigger_reload");
}

}  // namespace vantorel::viz

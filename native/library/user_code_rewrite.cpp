/*
 * Rewrites a parsed Python syntax tree so that attribute reads, calls and attribute stores become
 * calls to helper functions named in helper_names, and each def or lambda first calls the enter
 * helper. Rewriter::visit walks the tree depth-first and picks a case by the node's exact type. A
 * visit either edits the node in place and returns it, or returns a new node, which the parent's
 * visit_fields or visit_list stores in place of the old one. rewrite_for_guard starts the walk at
 * depth 0, then gives source locations to the new nodes that lack them.
 */
#include "user_code_rewrite.hpp"

#include "user_code_runtime.hpp"

namespace vantorel::library {
namespace {

// Node classes and functions of Python's ast module: the node classes are compared with a node's
// exact type, and they are also called to build new nodes.
LazyAttr ast_node{"ast", "AST"};
LazyAttr ast_call{"ast", "Call"};
LazyAttr ast_attribute{"ast", "Attribute"};
LazyAttr ast_name{"ast", "Name"};
LazyAttr ast_constant{"ast", "Constant"};
LazyAttr ast_expr{"ast", "Expr"};
LazyAttr ast_bool_op{"ast", "BoolOp"};
LazyAttr ast_or{"ast", "Or"};
LazyAttr ast_load{"ast", "Load"};
LazyAttr ast_function_def{"ast", "FunctionDef"};
LazyAttr ast_async_function_def{"ast", "AsyncFunctionDef"};
LazyAttr ast_lambda{"ast", "Lambda"};
LazyAttr ast_match_case{"ast", "match_case"};
LazyAttr ast_copy_location{"ast", "copy_location"};
LazyAttr ast_fix_missing_locations{"ast", "fix_missing_locations"};

// The parser nests far less deeply than this; a tree built otherwise is refused.
constexpr int max_depth = 20000;

// Exact type comparison: an instance of a subclass of a node class does not match, so it falls
// through to the generic field walk.
bool is(nb::handle node, LazyAttr& type) { return (PyObject*)Py_TYPE(node.ptr()) == type.get().ptr(); }

// Unlike is, this accepts subclasses of ast.AST. A negative result from PyObject_IsInstance means
// a Python error is pending, and it is rethrown.
bool is_node(nb::handle value) {
    int r = PyObject_IsInstance(value.ptr(), ast_node.get().ptr());
    if (r < 0) throw_error_already_set();
    return r == 1;
}

class Rewriter {
public:
    // Each step into a child adds one to depth, so a tree nested more than max_depth levels raises
    // ValueError instead of recursing further.
    nb::object visit(nb::handle node, int depth) {
        if (depth > max_depth) raise_error(PyExc_ValueError, "Code is nested too deeply to be checked");
        if (is(node, ast_call)) return visit_call(node, depth);
        if (is(node, ast_attribute)) {
            nb::object value = visit(node.attr("value"), depth + 1);
            nb::object name = node.attr("attr");
            // A read such as a.b (ctx Load) becomes get(a, 'b'), where a is already rewritten. A
            // store or delete target a.b keeps its Attribute node, and only its object is wrapped.
            if (is(node.attr("ctx"), ast_load)) return helper(helper_names::get, {value, constant(name)}, node);
            // target(a, 'b') checks the object and returns it unchanged, so the assignment still
            // lands on the original object.
            node.attr("value") = helper(helper_names::target, {value, constant(name)}, node);
            return nb::borrow(node);
        }
        if (is(node, ast_function_def) || is(node, ast_async_function_def)) {
            // Annotations are cleared before the fields are visited, so they are neither rewritten
            // nor left for the compiled function.
            drop_annotations(node);
            visit_fields(node, depth);
            nb::object body = node.attr("body");
            // The enter call goes after a docstring, so the string stays the first statement and
            // still counts as the docstring.
            Py_ssize_t at = has_docstring(body) ? 1 : 0;
            nb::object enter = ast_expr(nb::arg("value") = helper(helper_names::enter, {}, node));
            // The new Expr statement takes the def's location. The body list is changed in place,
            // so nothing needs to be stored back.
            if (PyList_Insert(body.ptr(), at, ast_copy_location(enter, node).ptr()) < 0) throw_error_already_set();
            return nb::borrow(node);
        }
        if (is(node, ast_lambda)) {
            visit_fields(node, depth);
            nb::list values;
            values.append(helper(helper_names::enter, {}, node));
            values.append(node.attr("body"));
            // A lambda body is one expression, so the enter call is joined to it as enter() or
            // body. Enter returns None, which is falsy, so the or yields the original body's
            // value.
            node.attr("body") = ast_copy_location(ast_bool_op(nb::arg("op") = ast_or(), nb::arg("values") = values), node);
            return nb::borrow(node);
        }
        if (is(node, ast_match_case)) {
            // Patterns are left as written: they read attributes to compare, and may not call.
            nb::object guard = node.attr("guard");
            // Only the guard and the body statements are rewritten. A missing guard (None) stays
            // None.
            if (!guard.is_none()) node.attr("guard") = visit(guard, depth + 1);
            visit_list(node.attr("body"), depth);
            return nb::borrow(node);
        }
        visit_fields(node, depth);
        return nb::borrow(node);
    }

private:
    // Wraps a value (here an attribute name) as an ast.Constant, so that the helper receives it as
    // a string at run time.
    nb::object constant(nb::handle value) { return ast_constant(nb::arg("value") = value); }

    // Builds name(args...) as an ast.Call whose function is a bare Name. That name is resolved at
    // run time in the namespace that bind_runtime fills.
    nb::object helper(const char* name, std::initializer_list<nb::handle> args, nb::handle like,
                      nb::handle keywords = nb::handle()) {
        nb::list list;
        for (nb::handle arg : args) list.append(arg);
        return helper_with(name, list, like, keywords);
    }

    // When keywords are given, the original call's keyword list is passed through; otherwise the
    // list is empty. The new call copies the location of like.
    nb::object helper_with(const char* name, nb::list args, nb::handle like, nb::handle keywords) {
        nb::object func = ast_name(nb::arg("id") = name, nb::arg("ctx") = ast_load());
        nb::object call = ast_call(nb::arg("func") = func, nb::arg("args") = args,
                                   nb::arg("keywords") = keywords.is_valid() ? nb::borrow(keywords) : nb::object(nb::list()));
        return ast_copy_location(call, like);
    }

    // f(x, k=v) becomes call(f, x, k=v), and o.m(x) becomes method(o, 'm', x), so the method's
    // attribute is read and checked by the method helper together with the call, not by get.
    nb::object visit_call(nb::handle node, int depth) {
        nb::object func = node.attr("func");
        nb::object args = node.attr("args");
        nb::object keywords = node.attr("keywords");
        // super() without arguments finds its class through the calling frame: it stays a direct call.
        if (is(func, ast_name) && nb::str("super").equal(func.attr("id")) && length(args) == 0 && length(keywords) == 0)
            return nb::borrow(node);
        // visit_list rewrites the args list in place, so the later loop over args appends the
        // items that are already rewritten.
        visit_list(args, depth);
        for (nb::handle keyword : keywords) keyword.attr("value") = visit(keyword.attr("value"), depth + 1);
        nb::list all;
        const char* name = helper_names::call;
        if (is(func, ast_attribute)) {
            name = helper_names::method;
            all.append(visit(func.attr("value"), depth + 1));
            all.append(constant(func.attr("attr")));
        } else {
            all.append(visit(func, depth + 1));
        }
        for (nb::handle arg : args) all.append(arg);
        return helper_with(name, all, node, keywords);
    }

    void visit_fields(nb::handle node, int depth) {
        // The child fields come from the node's class, so node kinds without a case of their own
        // are still walked in full.
        nb::object fields = nb::handle((PyObject*)Py_TYPE(node.ptr())).attr("_fields");
        for (nb::handle field : snapshot(fields)) {
            nb::object value = getattr_or(node, field, nb::handle());
            if (!value.is_valid()) continue;  // an optional field left unset
            // A list field such as body or args is rewritten in place. A single child node is set
            // back on its parent only when its visit returned a different object.
            if (PyList_Check(value.ptr())) {
                visit_list(value, depth);
            } else if (is_node(value)) {
                nb::object replaced = visit(value, depth + 1);
                if (!replaced.is(value) && PyObject_SetAttr(node.ptr(), field.ptr(), replaced.ptr()) < 0)
                    throw_error_already_set();
            }
        }
    }

    void visit_list(nb::handle list, int depth) {
        // Values that are not lists are skipped. So are list items that are not nodes, such as the
        // identifier strings of a global statement.
        if (!PyList_Check(list.ptr())) return;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
            nb::object item = nb::borrow(PyList_GET_ITEM(list.ptr(), i));
            if (!is_node(item)) continue;
            nb::object replaced = visit(item, depth + 1);
            // PyList_SetItem takes over the reference, hence release(). It also drops the old
            // item, which item still holds.
            if (!replaced.is(item) && PyList_SetItem(list.ptr(), i, replaced.release().ptr()) < 0)
                throw_error_already_set();
        }
    }

    // True only when the first statement is an expression statement holding a str constant. A
    // bytes constant or an f-string does not count.
    static bool has_docstring(nb::handle body) {
        if (!PyList_Check(body.ptr()) || PyList_GET_SIZE(body.ptr()) == 0) return false;
        nb::handle first = PyList_GET_ITEM(body.ptr(), 0);
        if (!is(first, ast_expr)) return false;
        nb::object value = first.attr("value");
        return is(value, ast_constant) && PyUnicode_Check(value.attr("value").ptr());
    }

    // Sets the return annotation and each argument's annotation to None, including *args and
    // **kwargs when they are present.
    static void drop_annotations(nb::handle function) {
        function.attr("returns") = nb::none();
        nb::object arguments = function.attr("args");
        for (const char* group : {"posonlyargs", "args", "kwonlyargs"})
            for (nb::handle arg : arguments.attr(group)) arg.attr("annotation") = nb::none();
        for (const char* single : {"vararg", "kwarg"}) {
            nb::object arg = arguments.attr(single);
            if (!arg.is_none()) arg.attr("annotation") = nb::none();
        }
    }
};

}  // namespace

// A Module is edited in place by visit_fields, so out is the same tree that was given.
nb::object rewrite_for_guard(nb::handle tree) {
    Rewriter rewriter;
    nb::object out = rewriter.visit(tree, 0);
    // copy_location placed only the new Call and Expr nodes. The Name, Constant, Or and Load nodes
    // inside them get their line and column here.
    return ast_fix_missing_locations(out);
}

}  // namespace vantorel::library

#include "runtime_utils/colors.hpp"

#include "support/ref.hpp"
#include "support/state.hpp"
#include "support/submodule.hpp"

namespace ts {

py::str colorize(py::handle text, py::handle color) {
    py::object red = color[py::int_(0)];
    py::object green = color[py::int_(1)];
    py::object blue = color[py::int_(2)];
    // str.format's "{}" is format(value, ""), the default formatting, and
    // converts the arguments in order: the components first, then the text.
    return py::str("\x1b[38;2;{};{};{}m{}\x1b[0m").format(red, green, blue, text);
}

// Colour used to be written whatever the stream was, so log files and pipes
// (CI logs, `| less`, an IDE's output pane) got raw escapes. NO_COLOR is read
// from os.environ at each write, as the convention asks: set to any
// non-empty value, it turns colour off even on a terminal.
bool wants_color(py::handle stream) {
    if (stream.is_none()) return false;
    bool terminal = false;
    try {
        py::object no_color = cached_import("os").attr("environ").attr("get")("NO_COLOR", "");
        if (check(PyObject_IsTrue(no_color.ptr())) == 1) return false;
        py::object isatty = py::getattr(stream, "isatty", py::none());
        if (isatty.is_none()) return false;
        terminal = check(PyObject_IsTrue(isatty().ptr())) == 1;
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        return false;
    }
    return terminal;
}

py::str colorize_for(py::handle stream, py::handle text, py::handle color) {
    if (wants_color(stream)) return colorize(text, color);
    return py::str(text);
}

void register_colors(py::module_& package) {
    py::module_ module = make_submodule(package, "colors", "24-bit ANSI colours for console text.");
    module.def(
        "colorize", [](py::object text, py::object color) { return colorize(text, color); },
        py::arg("text"), py::arg("color"),
        "Wraps text in the 24-bit foreground colour (red, green, blue) and a reset.");
    module.def(
        "wants_color", [](py::object stream) { return wants_color(stream); }, py::arg("stream"),
        "Whether text written to the stream is coloured: a terminal, and NO_COLOR unset or empty.");
    module.def(
        "colorize_for",
        [](py::object stream, py::object text, py::object color) {
            return colorize_for(stream, text, color);
        },
        py::arg("stream"), py::arg("text"), py::arg("color"),
        "The text coloured when it goes to a stream that wants colour, else the text as it is.");
    set_all(module, {"colorize"});
}

}  // namespace ts

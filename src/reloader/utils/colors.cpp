#include "utils/colors.hpp"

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

void register_colors(py::module_& package) {
    py::module_ module = make_submodule(package, "colors", "24-bit ANSI colours for console text.");
    module.def(
        "colorize", [](py::object text, py::object color) { return colorize(text, color); },
        py::arg("text"), py::arg("color"),
        "Wraps text in the 24-bit foreground colour (red, green, blue) and a reset.");
    set_all(module, {"colorize"});
}

}  // namespace ts

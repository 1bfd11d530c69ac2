// Masking of known folders in free text (tracebacks, log data), without
// Python: the anonymiser hands in UTF-8 text and gets UTF-8 text back.
#pragma once

#include <string>
#include <string_view>

namespace ts::folder_mask {

// True for a folder that is a file-system root ("/", "//", "C:\", "\"):
// replacing it would turn every separator of the text into the marker.
bool is_root(std::string_view folder) noexcept;

// Replaces every occurrence of `folder` in `text` by `marker`, but only where
// the occurrence is the folder itself: it must start a path (the character
// before it cannot belong to a longer path) and end at a path boundary (a
// separator, a quote, whitespace, or the end of the text). So with the folder
// /home/ann/proj neither /home/ann/proj2/x nor /mnt/home/ann/proj is touched.
// An empty or root folder leaves the text unchanged.
std::string mask(std::string_view text, std::string_view folder, std::string_view marker);

}  // namespace ts::folder_mask

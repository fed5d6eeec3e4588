#pragma once
// Checks JSON texts with Python's json module, a reader independent of ours, for tests of the
// texts the core writes and of their golden copies.
#include <string>
#include <vector>

namespace xqtest {

// Reads every text of |texts| with Python's json and writes it out again compactly (",", ":"
// without spaces, member order kept, non-ASCII kept, 640.0 staying 640.0). Returns an empty
// string when every text parses and comes out byte for byte the same, else a report naming
// each text that did not (or Python's error).
std::string pythonCompactJsonMismatches(const std::vector<std::string>& texts);

}  // namespace xqtest

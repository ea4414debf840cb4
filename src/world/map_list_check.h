// The maps of the map list, checked at start: a map that a later world reset
// could not use stops the start instead, named by its file.
#pragma once

#include <string>
#include <vector>

// Opens and checks every map of the list but the one in place (`loaded`, the
// entry the first world reset chose), each once, as a world reset would load
// it: its settings file, then its size and spawn ranges, then its .vxl file
// read and decoded. What would stop that reset is an ERROR line: a map file
// that cannot be read, one larger than its size allows, a size this machine
// cannot hold, spawn ranges outside the map. What the reset would only fall
// back from is a WARNING line: a settings file that cannot be read, a
// malformed map file. False when there was an ERROR.
bool check_map_list(const std::vector<std::string>& entries, const std::string& loaded);

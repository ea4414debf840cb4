#include "world/map.h"

// placeholder: replaced by the map store and codec
int map_top_z(const Map&, int, int) { return 0; }
bool map_is_surface(const Map&, int, int, int) { return false; }
bool map_load_vxl(Map&, const std::string&, const std::string&, uint16_t, uint16_t, uint16_t) { return false; }
std::vector<uint8_t> map_write_vxl(Map&) { return {}; }
